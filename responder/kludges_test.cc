// The kludge lines of replies, and reading them from an answered text.
#include "responder/kludges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kivran {
namespace {

// Writes the address straight into the raw configuration record. The parameters are signed 16-bit,
// so a test can store -1 and expect it back as 65535.
QuickCfg Address(std::int16_t zone, std::int16_t net, std::int16_t node,
                 std::int16_t point) {
  QuickCfg cfg;
  PutInt16(cfg.Raw, kCfgAddrZoneAt, zone);
  PutInt16(cfg.Raw, kCfgAddrNetAt, net);
  PutInt16(cfg.Raw, kCfgAddrNodeAt, node);
  PutInt16(cfg.Raw, kCfgAddrPointAt, point);
  return cfg;
}

TEST(KludgesTest, ReadsTheFirstLineOfEachKeyword) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<FtnAddress> intl;
    std::optional<std::uint16_t> point;
    std::optional<std::string> msgid;
  };
  // Point stays 0 here, and equality compares all four parts, so the cases also check that an INTL
  // origin never carries a point.
  const FtnAddress a{.Zone = 1, .Net = 123, .Node = 45};
  // In the damaged INTL case the first line ends after "2:240/5" with no origin, yet it counts as
  // the one INTL line, so the good line after it is passed over. "FMPT 5x" fails differently: 5 is
  // read, but the left-over "x" refuses the value.
  const Case cases[] = {
      {"no kludges", "Hello\r\nINTL 2:2/2 1:123/45\r", {}, {}, {}},
      {"all three, CR ends lines",
       "\x01INTL 2:240/5 1:123/45\r\x01"
       "FMPT 7\r\x01MSGID: 1:123/45.7 "
       "0badcafe\rHi\r",
       a, 7, "1:123/45.7 0badcafe"},
      {"LF and CR LF end lines too",
       "\x01INTL 2:240/5 1:123/45\n\x01"
       "FMPT 7\r\n\x01MSGID: x y",
       a, 7, "x y"},
      {"the first of each counts",
       "\x01INTL 2:240/5 1:123/45\r\x01INTL 2:240/5 3:3/3\r\x01"
       "FMPT 7\r"
       "\x01"
       "FMPT 8\r\x01MSGID: one\r\x01MSGID: two\r",
       a, 7, "one"},
      {"a damaged first INTL is no INTL, the next one is not used",
       "\x01INTL 2:240/5\r\x01INTL 2:240/5 1:123/45\r",
       {},
       {},
       {}},
      {"blanks between and after",
       "\x01INTL 2:240/5   1:123/45  \r\x01"
       "FMPT 7 \r",
       a,
       7,
       {}},
      {"largest numbers",
       "\x01INTL 1:1/1 65535:65535/65535\r\x01"
       "FMPT 65535\r",
       FtnAddress{.Zone = 65535, .Net = 65535, .Node = 65535},
       65535,
       {}},
      {"numbers past 16 bits are no numbers",
       "\x01INTL 1:1/1 65536:1/1\r\x01"
       "FMPT 65536\r",
       {},
       {},
       {}},
      {"FMPT not followed by a number",
       "\x01"
       "FMPT x\r\x01"
       "FMPT 5\r",
       {},
       {},
       {}},
      {"FMPT 5x is no number",
       "\x01"
       "FMPT 5x\r",
       {},
       {},
       {}},
      {"FMPT without its blank",
       "\x01"
       "FMPT5\r",
       {},
       {},
       {}},
      {"points in INTL are not its form",
       "\x01INTL 2:2/2.1 1:1/1.4\r",
       {},
       {},
       {}},
      {"a kludge must start its line",
       "x\x01INTL 2:240/5 1:123/45\r \x01MSGID: z\r",
       {},
       {},
       {}},
      {"keywords are exact", "\x01intl 2:2/2 1:1/1\r\x01MSGID:z\r", {}, {}, {}},
      {"MSGID rest kept as it stands, empty too", "\x01MSGID: \r", {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnsweredKludges k = ReadKludges(c.text);
    EXPECT_EQ(k.IntlOrigin, c.intl);
    EXPECT_EQ(k.FromPoint, c.point);
    // Compares optionals, so a missing MSGID and an empty one differ: the last case expects a
    // present, empty string, the others without a MSGID expect none.
    EXPECT_EQ(k.MsgId, c.msgid);
  }
}

TEST(KludgesTest, RoutingLinesOfANetmailReply) {
  struct Case {
    const char* name;
    QuickCfg cfg;
    MsgHdr hdr;  // origin fields only
    std::string text;
    std::vector<std::string> lines;
    FtnAddress dest;
  };
  // Builds a header with only the origin set, the part ReplyDestination reads. The zone is an
  // unsigned byte, so 255 is its largest value, while net and node are signed.
  auto from = [](std::uint8_t zone, std::int16_t net, std::int16_t node) {
    MsgHdr h;
    h.OrigZone = zone;
    h.OrigNet = net;
    h.OrigNode = node;
    return h;
  };
  // In the point to point case the INTL value stops at ".3" and is refused, so the destination
  // falls back to the header's 9:9/9. FMPT then carries the system's point 3, and TOPT the 12 read
  // from the answered text. In the unsigned case -32768 becomes 32768 and -4 becomes 65532.
  const Case cases[] = {
      {"a node in our zone",
       Address(2, 240, 5, 0),
       from(2, 240, 9),
       "Hi\r",
       {"\x01INTL 2:240/9 2:240/5"},
       {.Zone = 2, .Net = 240, .Node = 9}},
      {"another zone, from the answered INTL line",
       Address(2, 240, 5, 0),
       from(2, 240, 1),
       "\x01INTL 2:240/5 1:123/45\rHi\r",
       {"\x01INTL 1:123/45 2:240/5"},
       {.Zone = 1, .Net = 123, .Node = 45}},
      {"a header with zone 0 is our zone",
       Address(2, 240, 5, 0),
       from(0, 241, 7),
       "",
       {"\x01INTL 2:241/7 2:240/5"},
       {.Zone = 2, .Net = 241, .Node = 7}},
      {"an INTL origin with zone 0 is our zone too",
       Address(2, 240, 5, 0),
       from(3, 3, 3),
       "\x01INTL 2:240/5 0:50/60\r",
       {"\x01INTL 2:50/60 2:240/5"},
       {.Zone = 2, .Net = 50, .Node = 60}},
      {"to a point",
       Address(2, 240, 5, 0),
       from(2, 240, 9),
       "\x01"
       "FMPT 5\rHi\r",
       {"\x01INTL 2:240/9 2:240/5", "\x01TOPT 5"},
       {.Zone = 2, .Net = 240, .Node = 9}},
      {"from our point",
       Address(2, 240, 5, 3),
       from(2, 240, 9),
       "",
       {"\x01INTL 2:240/9 2:240/5",
        "\x01"
        "FMPT 3"},
       {.Zone = 2, .Net = 240, .Node = 9}},
      {"point to point; an INTL with points is not its form",
       Address(2, 240, 5, 3),
       from(9, 9, 9),
       "\x01"
       "FMPT 12\r\x01INTL 2:240/5.3 1:10/20\r",
       {"\x01INTL 9:9/9 2:240/5",
        "\x01"
        "FMPT 3",
        "\x01TOPT 12"},
       {.Zone = 9, .Net = 9, .Node = 9}},
      {"numbers are unsigned",
       Address(-1, -2, -3, -4),
       from(255, -1, -32768),
       "",
       {"\x01INTL 255:65535/32768 65535:65534/65533",
        "\x01"
        "FMPT 65532"},
       {.Zone = 255, .Net = 65535, .Node = 32768}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnsweredKludges k = ReadKludges(c.text);
    // Same order as for a real reply: the destination is settled first, with zone 0 already
    // replaced, because RoutingKludges writes it as given.
    FtnAddress dest = ReplyDestination(k, c.hdr, c.cfg);
    std::vector<std::string> got;
    for (const Str255& l : RoutingKludges(dest, k, c.cfg))
      got.push_back(l.str());
    // Compared as whole lists, so a missing line, an extra one or a changed order of INTL, FMPT
    // and TOPT fails the case.
    EXPECT_EQ(got, c.lines);
    // Checked apart from the lines because the INTL line leaves out the destination's point; only
    // this comparison shows that it stays 0.
    EXPECT_EQ(dest, c.dest);
  }
}

TEST(KludgesTest, MsgIdAndReplyLines) {
  // The serial's top digit is 0, so this fails if leading zeros are dropped. With point 0 the
  // address has no ".0" after the node.
  EXPECT_EQ(MsgIdLine(Address(2, 240, 5, 0), 0x0badcafe).str(),
            "\x01MSGID: 2:240/5 0badcafe");
  // A point of 7 is added as ".7", and a serial of 0 still takes all eight digits.
  EXPECT_EQ(MsgIdLine(Address(2, 240, 5, 7), 0).str(),
            "\x01MSGID: 2:240/5.7 00000000");
  EXPECT_EQ(MsgIdLine(Address(1, 1, 1, 0), 0xFFFFFFFF).str(),
            "\x01MSGID: 1:1/1 ffffffff");
  // Without a MSGID to refer to there is no REPLY line at all, not one with an empty value.
  EXPECT_EQ(ReplyLine(ReadKludges("Hi\r")), std::nullopt);
  // The value is copied whole up to the CR, with the extra " x" too: unlike INTL and FMPT, a MSGID
  // is not checked for its form.
  EXPECT_EQ(ReplyLine(ReadKludges("\x01MSGID: 1:123/45 12345678 x\r"))->str(),
            "\x01REPLY: 1:123/45 12345678 x");
}

}  // namespace
}  // namespace kivran
