// Reading a message's text from msgtxt.bbs, on bases laid out on disk.
#include "msgbase/msgtext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "msgbase/base_state.h"
#include "msgbase/index.h"
#include "msgbase/open_base.h"
#include "testing/base_builder.h"
#include "testing/fake_host.h"
#include "testing/program_state.h"

namespace kivran {
namespace {

// Checks ReadMsgText against real msgtxt.bbs files: joined blocks, headers that name too much, a
// file cut short and a failing read. Each test lays out messages with the builder, opens the base,
// then reads through a header taken from the index or made by hand. The open base is program-wide
// state, so it is reset before and after each test.
class MsgTextTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetProgramState(); }
  void TearDown() override { ResetProgramState(); }

  void Open() {
    SetDataPath(b_.Dir());
    // With both flags false, OpenMsgBase leaves lastread.bbs and current.bbs unopened.
    SetUser("", false, false);
    ASSERT_EQ(OpenMsgBase(), 0);
  }

  MsgHdr Header(std::int16_t num) {
    MsgHdr hdr;
    // EXPECT, as ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(ReadHeader(num, &hdr), 0);
    return hdr;
  }

  ScopedFakeHost host_;
  BaseBuilder b_;
};

TEST_F(MsgTextTest, JoinsTheBlocksOfEachMessage) {
  // 255 characters fill one block exactly; the 256 of the next text spill one into a second block.
  const std::string one(255, 'a');
  const std::string two = std::string(255, 'b') + "c";
  const std::string three =
      "\x01MSGID: 2:240/1 1234abcd\rHi\r" + std::string(600, 'x') + "\r\n";
  b_.AddMessage({.num = 1, .text = ""});
  b_.AddMessage({.num = 2, .text = one});
  b_.AddMessage({.num = 3, .text = two});
  b_.AddMessage({.num = 4, .text = three});
  Open();
  const std::pair<std::int16_t, std::string> cases[] = {
      {1, ""}, {2, one}, {3, two}, {4, three}};
  for (const auto& [num, want] : cases) {
    SCOPED_TRACE(num);
    // Old content must go even for message 1, where ReadMsgText returns before any read.
    std::string text = "stale";
    EXPECT_EQ(ReadMsgText(Header(num), &text), kDosOk);
    EXPECT_EQ(text, want);
  }
}

TEST_F(MsgTextTest, BlocksPastTheEndOfTheFileAreAShortRead) {
  b_.AddMessage({.num = 1, .text = "first"});
  b_.AddMessage({.num = 2, .text = std::string(300, 'y')});
  Open();
  struct Case {
    const char* name;
    std::uint16_t start;
    std::int16_t blocks;
    std::int16_t code;
    std::string text;
  };
  // The file holds three blocks: 0 for "first", 1 and 2 for the 300 characters. Start 1 with count
  // 3 thus finds min(3, 3 - 1) = 2 blocks.
  const Case cases[] = {
      {"none", 0, 0, kDosOk, ""},
      {"negative count", 0, -3, kDosOk, ""},
      {"one more than there is", 1, 3, kDosReadShort, std::string(300, 'y')},
      {"starts at the end", 3, 1, kDosReadShort, ""},
      {"starts far beyond", 65535, 32767, kDosReadShort, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgHdr hdr;
    hdr.StartBlock = c.start;
    hdr.NumBlocks = c.blocks;
    std::string text;
    EXPECT_EQ(ReadMsgText(hdr, &text), c.code);
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(MsgTextTest, AFileCutAtEveryLengthGivesItsWholeBlocks) {
  const std::string text = std::string(255, 'p') + std::string(10, 'q');
  b_.AddMessage({.num = 7, .text = text});
  Open();
  MsgHdr hdr = Header(7);
  const std::vector<std::uint8_t> whole_file = b_.ReadFile("msgtxt.bbs");
  for (std::size_t len = 0; len <= whole_file.size(); ++len) {
    SCOPED_TRACE(len);
    b_.WriteFile("msgtxt.bbs",
                 std::vector<std::uint8_t>(whole_file.begin(),
                                           whole_file.begin() + len));
    std::string got;
    // A partial block counts for nothing: at 511 bytes, 511 / 256 = 1, so only the 255 'p' come
    // back.
    std::size_t whole = len / kTextBlockSize;
    EXPECT_EQ(ReadMsgText(hdr, &got), whole == 2 ? kDosOk : kDosReadShort);
    EXPECT_EQ(got, text.substr(0, 255 * whole));
  }
}

TEST_F(MsgTextTest, AFailingReadIsItsCode) {
  b_.AddMessage({.num = 1, .text = "abc"});
  Open();
  MsgHdr hdr = Header(1);
  // Set after the header is read, so that the first read to fail is the text's.
  host_->FailNth(FileOp::kRead, 1, kDosHardwareFailure);
  std::string text;
  EXPECT_EQ(ReadMsgText(hdr, &text), kDosHardwareFailure);
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace kivran
