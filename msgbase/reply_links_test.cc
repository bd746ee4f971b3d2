// The serial file of MSGID lines and the reply links of headers.
#include "msgbase/reply_links.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "linelist/linelist.h"
#include "msgbase/base_state.h"
#include "msgbase/open_base.h"
#include "msgbase/post.h"
#include "testing/base_builder.h"
#include "testing/fake_host.h"
#include "testing/forked_child.h"
#include "testing/program_state.h"

namespace kivran {
namespace {

// A view made from a C string ends at its NUL, so the decoder is given only the characters written
// in a case.
std::vector<std::uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(ReplyLinksTest, SerialFileBytes) {
  struct Case {
    const char* bytes;
    std::optional<std::uint32_t> serial;
  };
  // Eight digits alone are enough, and whatever follows them is ignored, line end or not. Seven
  // digits are too few, and a leading space counts as a character that is no digit, so " 1234567"
  // is refused rather than read as 0x1234567.
  const Case cases[] = {
      {"0badcafe\r\n", 0x0badcafe},
      {"FFFFFFFF\r\n", 0xffffffff},
      {"00000000", 0},
      {"12345678 and more", 0x12345678},
      {"1234567", std::nullopt},
      {"", std::nullopt},
      {"1234567g\r\n", std::nullopt},
      {" 1234567\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(DecodeSerialFile(Bytes(c.bytes)), c.serial);
  }
  // The value has two leading zeros, which must be kept to fill the eight digits.
  const std::array<std::uint8_t, kSerialFileSize> encoded =
      EncodeSerialFile(0x00abcdef);
  EXPECT_EQ(std::string(encoded.begin(), encoded.end()), "00abcdef\r\n");
}

TEST(ReplyLinksTest, NextSerialIsTheLargerOfTheClockAndTheLastPlusOne) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> last;
    std::int64_t now;
    std::uint32_t next;
  };
  // Each result is the maximum of the clamped clock and last + 1 in 32 bits. With last 1798102030
  // and the clock at 1798102020 that gives 1798102031. After 0xffffffff the sum wraps to 0, so the
  // clock wins again; -5 becomes 0 instead of wrapping to a huge serial.
  const Case cases[] = {
      {"first serial: the clock", std::nullopt, 1798102020, 1798102020},
      {"a later second", 1798102020, 1798102025, 1798102025},
      {"the same second", 1798102020, 1798102020, 1798102021},
      {"runs ahead of the clock", 1798102030, 1798102020, 1798102031},
      {"the clock went back", 1798102020, 1000, 1798102021},
      {"before 1970", std::nullopt, -5, 0},
      {"after the last serial there is", 0xffffffff, 1798102020, 1798102020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NextSerial(c.last, c.now), c.next);
  }
}

TEST(ReplyLinksTest, HeaderLinksLieAtOffsetsTwoAndFour) {
  MsgHdr hdr;
  // As an int16, -2 is 0xFFFE, so the low byte FE comes first in the record. A negative value also
  // shows that the sign survives the round trip.
  SetReplyTo(&hdr, -2);
  // Reserved1 starts at record offset 2, so its elements 2 and 3 are the record's bytes 4 and 5,
  // the first-reply link.
  hdr.Reserved1[2] = 0x34;
  hdr.Reserved1[3] = 0x12;
  const std::array<std::uint8_t, kMsgHdrSize> raw = EncodeMsgHdr(hdr);
  EXPECT_EQ(raw[2], 0xFE);
  EXPECT_EQ(raw[3], 0xFF);
  EXPECT_EQ(GetInt16(raw, kHdrFirstReplyAt), 0x1234);
  MsgHdr back = DecodeMsgHdr(raw);
  EXPECT_EQ(ReplyToOf(back), -2);
  EXPECT_EQ(FirstReplyOf(back), 0x1234);
}

TEST(ReplyLinksTest, TheSerialGoesIntoTheTextAtItsPlace) {
  std::string text =
      "\x01MSGID: 2:240/5 0000"
      "0000\r\nHi\r\n";
  // The serial starts at byte 16: the \x01 is byte 0, "MSGID:" fills 1 to 6, a space is 7, the
  // address fills 8 to 14 and another space is 15.
  PutSerial(&text, 16, 0x0badcafe);
  EXPECT_EQ(text, "\x01MSGID: 2:240/5 0badcafe\r\nHi\r\n");
  // Digits past the end of the text are left out; the length stays.
  std::string cut = "\x01MSGID: 2:240/5 0000";
  // This text is 20 bytes long, so only bytes 16 to 19 can take digits: the first four, "0bad".
  PutSerial(&cut, 16, 0x0badcafe);
  EXPECT_EQ(cut, "\x01MSGID: 2:240/5 0bad");
}

// On a base: 10 and 12 on board 5, 12 with a first reply 99 already.
class PlanLinksTest : public ::testing::Test {
 protected:
  // Message 10 gets index position 0 and message 12 position 1, so the byte set to 99 is the low
  // byte of the second header's link. The files are prepared before the base is opened. The clock
  // stands at 5000, hex 1388, which is the first serial the tests expect.
  PlanLinksTest() {
    ResetProgramState();
    b_.AddMessage({.num = 10, .board = 5, .from = "Joe", .to = "Sysop"});
    b_.AddMessage({.num = 12, .board = 5, .from = "Ann", .to = "Sysop"});
    b_.CorruptByte("msghdr.bbs", kMsgHdrSize + kHdrFirstReplyAt, 99);
    SetDataPath(b_.Dir());
    SetUser("", false, false);
    EXPECT_EQ(OpenMsgBase(), 0);
    host_->SetNow({.year = 2026, .month = 12, .day = 24, .unix_time = 5000});
  }
  // A destructor's body runs before the members are destroyed, so the program state is reset while
  // host_ and b_ still exist.
  ~PlanLinksTest() override { ResetProgramState(); }

  // Posts a reply on board 5 whose text is a MSGID line and "Hi".
  std::int16_t Post(std::int16_t answered, bool link, bool serial) {
    // The answered number goes in twice: into the header's own link and into the extras. The zeros
    // after the address hold the place of the serial, and serial_at is set to their offset, 16,
    // only when a serial is wanted.
    MsgHdr hdr;
    InitHeader(&hdr, "CoSysop", "Joe", "Re", 5, kEchomailBoard);
    SetReplyTo(&hdr, answered);
    LineList lines;
    AddLine(lines, "\x01MSGID: 2:240/5 00000000\r\n");
    AddLine(lines, "Hi\r\n");
    PostExtras extras{.answered = answered, .link = link};
    if (serial) extras.serial_at = 16;
    return PostMsg(&hdr, lines, extras);
  }

  std::string SerialFile() const {
    std::vector<std::uint8_t> b = b_.ReadFile(kSerialFileName);
    return {b.begin(), b.end()};
  }

  // Members are built in the order declared and destroyed in reverse, so the fake host is there
  // before the base builder and outlives it.
  ScopedFakeHost host_;
  BaseBuilder b_;
};

TEST_F(PlanLinksTest, TheAnsweredHeaderIsCheckedBeforeItIsLinked) {
  struct Case {
    const char* name;
    std::int16_t answered;
    std::int16_t reply_to;
    std::int16_t back_pos;
  };
  // back_pos is an index position, not a message number: message 10 lies at 0. For 12 it is -1
  // because the 99 already stored must not be replaced.
  const Case cases[] = {
      {"found, no reply yet: both links", 10, 10, 0},
      {"found with a first reply: the reply's link only", 12, 12, -1},
      {"not in the base: no link", 11, 0, -1},
      {"no answered message", 0, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MsgHdr reply;
    // The link is filled in beforehand, so the 0 expected for message 11 shows that PlanLinks
    // cleared it.
    SetReplyTo(&reply, c.answered);
    LinkPlan plan;
    ASSERT_EQ(PlanLinks(c.answered, false, &reply, &plan), kDosOk);
    EXPECT_EQ(ReplyToOf(reply), c.reply_to);
    EXPECT_EQ(plan.BackLinkPos, c.back_pos);
    EXPECT_FALSE(plan.Serial);
  }
  // The header at 10's position no longer holds 10 (renumbered since).
  b_.CorruptByte("msghdr.bbs", 0, 11);
  // The index still lists 10 at position 0, so the lookup finds it; only comparing the header's
  // number, now 11, with 10 refuses the link.
  MsgHdr reply;
  SetReplyTo(&reply, 10);
  LinkPlan plan;
  ASSERT_EQ(PlanLinks(10, false, &reply, &plan), kDosOk);
  EXPECT_EQ(ReplyToOf(reply), 0);
  EXPECT_EQ(plan.BackLinkPos, -1);
}

TEST_F(PlanLinksTest, TheBackLinkIsTwoBytesAtOffsetFour) {
  const std::vector<std::uint8_t> before = b_.ReadFile("msghdr.bbs");
  ASSERT_EQ(Post(10, true, false), kDosOk) << LastBaseFailure();
  std::vector<std::uint8_t> hdrs = b_.ReadFile("msghdr.bbs");
  ASSERT_EQ(hdrs.size(), 3 * kMsgHdrSize);
  EXPECT_EQ(GetInt16(hdrs, 2 * kMsgHdrSize + kHdrReplyToAt), 10);
  // Cutting off the new third record leaves the two old headers, which must match byte for byte
  // except for the link at bytes 4 and 5 of the first.
  hdrs.resize(before.size());
  std::vector<std::uint8_t> want = before;
  want[4] = 13;  // the reply's number, little-endian
  want[5] = 0;
  EXPECT_EQ(hdrs, want);
  EXPECT_FALSE(b_.Exists(kSerialFileName));
}

TEST_F(PlanLinksTest, SerialsAreUniqueOverPostsInOneSecond) {
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b_.Exists(kSerialFileName), i > 0);
    ASSERT_EQ(Post(0, false, true), kDosOk) << LastBaseFailure();
    files.push_back(SerialFile());
  }
  // The clock stays at 5000, so the first serial is 0x1388 and each later one is the stored serial
  // plus 1.
  EXPECT_EQ(files, (std::vector<std::string>{"00001388\r\n", "00001389\r\n",
                                             "0000138a\r\n"}));
  EXPECT_EQ(b_.ReadText(4), "\x01MSGID: 2:240/5 0000138a\r\nHi\r\n");
  // A later second: the clock again.
  host_->SetNow({.unix_time = 7000});
  // The clock, 7000 or 0x1b58, is now above the last serial plus 1, 0x138b, and so is taken.
  ASSERT_EQ(Post(0, false, true), kDosOk);
  EXPECT_EQ(SerialFile(), "00001b58\r\n");
}

TEST_F(PlanLinksTest, ADamagedSerialFileCountsAsNone) {
  b_.WriteTextFile(kSerialFileName, "xyz that was not a serial\r\n");
  ASSERT_EQ(Post(0, false, true), kDosOk);
  // The serial is all it holds: what was there is cut off.
  EXPECT_EQ(SerialFile(), "00001388\r\n");
  // Taken back, the post puts the file back as it was.
  b_.WriteTextFile(kSerialFileName, "65e6e0b9 \r\n");
  // The stored line has an extra space and is 11 bytes, one more than a serial file, so it has to
  // be cut as well as overwritten. Its serial lies far above the clock, so the post that succeeds
  // uses 65e6e0b9 + 1.
  host_->FailNth(FileOp::kTruncate, 1, kDosHardwareFailure);
  ASSERT_NE(Post(0, false, true), kDosOk);
  EXPECT_EQ(SerialFile(), "65e6e0b9 \r\n");
  ASSERT_EQ(Post(0, false, true), kDosOk);
  EXPECT_EQ(SerialFile(), "65e6e0ba\r\n");
}

TEST_F(PlanLinksTest, APostThatFailsAtAnyWriteTakesTheLinksBackToo) {
  // Every failed round must restore this snapshot, so each new n starts from the same base. The
  // loop ends at the first n beyond the post's last write, where the post succeeds.
  const FileSnapshot before = b_.Snapshot();
  std::vector<std::string> failures;
  std::int16_t r = -1;
  for (int n = 1; r != kDosOk && n < 40; ++n) {
    SCOPED_TRACE(n);
    // The n-th write of this post fails.
    host_->FailNth(FileOp::kWrite, n, kDosWriteShort);
    r = Post(10, true, true);
    if (r != kDosOk) {
      EXPECT_EQ(b_.Snapshot(), before);
      failures.emplace_back(LastBaseFailure());
    }
  }
  ASSERT_EQ(r, kDosOk);
  // The last two failures are the answered header's link and KIVRAN.SEQ.
  ASSERT_GE(failures.size(), 2u);
  EXPECT_EQ(failures[failures.size() - 2],
            "writing msghdr.bbs: disk full or write failed (101)")
      << ::testing::PrintToString(failures);
  EXPECT_EQ(failures.back(),
            "writing KIVRAN.SEQ: disk full or write failed (101)");
  // Then it went through, links and serial and all.
  const std::vector<std::uint8_t> hdrs = b_.ReadFile("msghdr.bbs");
  EXPECT_EQ(GetInt16(hdrs, kHdrFirstReplyAt), 13);
  EXPECT_EQ(GetInt16(hdrs, 2 * kMsgHdrSize + kHdrReplyToAt), 10);
  EXPECT_EQ(SerialFile(), "00001388\r\n");
  // Position 2 comes right after the two original messages, so the failed rounds left no entries
  // behind.
  EXPECT_EQ(b_.ReadText(2), "\x01MSGID: 2:240/5 00001388\r\nHi\r\n");
}

TEST_F(PlanLinksTest, APostKilledAtAnyWriteIsRolledBackLinksAndAll) {
  // The journal is left out on both sides: the comparison is about the base and the files beside
  // it.
  auto without_journal = [](FileSnapshot files) {
    files.erase("KIVRAN.JNL");
    return files;
  };
  const FileSnapshot before = b_.Snapshot();
  // The loop leaves n one above the number of writes in a post, so the nine writes listed at the
  // end give 10.
  int n = 1;
  for (;; ++n) {
    SCOPED_TRACE(testing::Message() << "killed at write " << n);
    ASSERT_LE(n, 40);
    // The post runs in a child process, so its death leaves the test running and only the files
    // show how far it got.
    const int code = RunInForkedChild([&] {
      MsgHdr hdr;
      InitHeader(&hdr, "CoSysop", "Joe", "Re", 5, kEchomailBoard);
      SetReplyTo(&hdr, 10);
      LineList lines;
      AddLine(lines, "\x01MSGID: 2:240/5 00000000\r\nHi\r\n");
      host_->DieAtNth(FileOp::kWrite, n);
      // _exit hands the post's result to the parent without destroying the child's copies of host_
      // and b_.
      _exit(PostMsg(&hdr, lines,
                    {.answered = 10, .link = true, .serial_at = 16}));
    });
    if (code == 0) break;  // fewer writes than n: the post went through
    // A child that ends with an ordinary error code instead of dying at the write fails the test
    // here.
    ASSERT_EQ(code, FakeHost::kDiedExitCode);
    // The next open rolls the post back, the answered header included; the
    // base stays open for the next child.
    ResetProgramState();
    SetDataPath(b_.Dir());
    SetUser("", false, false);
    ASSERT_EQ(OpenMsgBase(), 0);
    EXPECT_EQ(without_journal(b_.Snapshot()), without_journal(before));
  }
  // Journal, five records, the outbound list, the link and the serial.
  EXPECT_GE(n, 10);
}

}  // namespace
}  // namespace kivran
