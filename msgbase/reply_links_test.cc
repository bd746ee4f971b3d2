// The serial file of MSGID lines and the reply links of headers.
#include "msgbase/reply_links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivran {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(ReplyLinksTest, SerialFileBytes) {
  struct Case {
    const char* bytes;
    std::optional<std::uint32_t> serial;
  };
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
  SetReplyTo(&hdr, -2);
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
  LineList lines;
  AddLine(lines, "\x01MSGID: 2:240/5 0000");
  AddLine(lines, "0000\r\n");
  AddLine(lines, "Hi\r\n");
  LineList with = WithSerial(lines, 16, 0x0badcafe);
  std::vector<std::string> got;
  for (const LineNode* n = with.Head; n != nullptr; n = n->Next) {
    got.emplace_back(n->TextView());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"\x01MSGID: 2:240/5 0bad",
                                           "cafe\r\n", "Hi\r\n"}));
}

}  // namespace
}  // namespace kivran
