// What an answering robot adds to a reply: the routing lines of netmail, the
// macros of personal replies (/M), and, on whole runs on a FakeHost, the
// once-per-sender memory (/R).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "msgbase/base_state.h"
#include "msgbase/config.h"
#include "responder/reply.h"
#include "responder/run.h"
#include "testing/fake_host.h"

namespace kivran {
namespace {

using Lines = std::vector<std::string>;

constexpr std::uint8_t kNet = 1;
constexpr std::uint8_t kEcho = 5;
constexpr std::uint8_t kLocal = 9;

QuickCfg MakeConfig(std::int16_t zone, std::int16_t net, std::int16_t node,
                    std::int16_t point) {
  QuickCfg cfg;
  const std::string origin = "Night Owl BBS";
  cfg.Raw[kCfgOriginTextAt] = static_cast<std::uint8_t>(origin.size());
  for (std::size_t i = 0; i < origin.size(); ++i) {
    cfg.Raw[kCfgOriginTextAt + 1 + i] = static_cast<std::uint8_t>(origin[i]);
  }
  PutInt16(cfg.Raw, kCfgAddrZoneAt, zone);
  PutInt16(cfg.Raw, kCfgAddrNetAt, net);
  PutInt16(cfg.Raw, kCfgAddrNodeAt, node);
  PutInt16(cfg.Raw, kCfgAddrPointAt, point);
  return cfg;
}

ReplyTemplate MakeTemplate(const Lines& lines) {
  ReplyTemplate tpl;
  for (const std::string& l : lines) {
    tpl.TemplateLines[tpl.TemplateCount] = l;
    tpl.RawLines[tpl.TemplateCount] = l;
    ++tpl.TemplateCount;
  }
  return tpl;
}

class ComposeTest : public ::testing::Test {
 protected:
  ComposeTest() {
    ResetBaseState();
    Boards() = {};
    Boards()[kNet - 1].Raw[BoardRec::kBoardTypeAt] = kBoardTypeNetmail;
    Boards()[kEcho - 1].Raw[BoardRec::kBoardTypeAt] = kBoardTypeEchomail;
    Boards()[kLocal - 1].Raw[BoardRec::kBoardTypeAt] = 2;
    run_.SenderName = "CoSysop";
    run_.Config = MakeConfig(2, 240, 5, 0);
    answered_.MsgNum = 10;
    answered_.Hdr.WhoFrom = "Joe Bloggs";
    answered_.Hdr.WhoTo = "Sysop";
    answered_.Hdr.Subject = "Re: hours";
    answered_.Hdr.PostDate = "12-20-26";
    answered_.Hdr.OrigZone = 2;
    answered_.Hdr.OrigNet = 240;
    answered_.Hdr.OrigNode = 9;
  }
  ~ComposeTest() override {
    Boards() = {};
    ResetBaseState();
  }

  void OnBoard(std::uint8_t board) {
    run_.BoardNum = board;
    run_.BoardText = std::to_string(board);
  }

  ScopedFakeHost host_;
  RunState run_;
  AnsweredMsg answered_;
};

TEST_F(ComposeTest, NetmailRepliesBeginWithTheirRoutingLines) {
  struct Case {
    const char* name;
    QuickCfg cfg;
    std::uint8_t orig_zone;
    std::string text;  // of the answered message
    Lines lines;
    std::array<int, 3> dest;  // of the reply's header
  };
  const Case cases[] = {
      {"a node in our zone",
       MakeConfig(2, 240, 5, 0),
       2,
       "Hello\r",
       {"\x01INTL 2:240/9 2:240/5\r\n", "Hi\r\n"},
       {2, 240, 9}},
      {"another zone, from the answered INTL line",
       MakeConfig(2, 240, 5, 0),
       2,
       "\x01INTL 2:240/5 1:123/45\r\x01MSGID: 1:123/45 0badcafe\rHello\r",
       {"\x01INTL 1:123/45 2:240/5\r\n", "Hi\r\n"},
       {1, 123, 45}},
      {"a header with zone 0",
       MakeConfig(3, 240, 5, 0),
       0,
       "Hello\r",
       {"\x01INTL 3:240/9 3:240/5\r\n", "Hi\r\n"},
       {3, 240, 9}},
      {"to a point",
       MakeConfig(2, 240, 5, 0),
       2,
       "\x01"
       "FMPT 5\rHello\r",
       {"\x01INTL 2:240/9 2:240/5\r\n", "\x01TOPT 5\r\n", "Hi\r\n"},
       {2, 240, 9}},
      {"from our point",
       MakeConfig(2, 240, 5, 7),
       2,
       "Hello\r",
       {"\x01INTL 2:240/9 2:240/5\r\n",
        "\x01"
        "FMPT 7\r\n",
        "Hi\r\n"},
       {2, 240, 9}},
  };
  OnBoard(kNet);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_.Config = c.cfg;
    answered_.Hdr.OrigZone = c.orig_zone;
    answered_.Text = c.text;
    ComposedReply reply = ComposeReply(run_, answered_, MakeTemplate({"Hi"}));
    EXPECT_EQ(reply.Lines, c.lines);
    EXPECT_EQ(reply.Header.MsgAttr, 0x4E);
    EXPECT_EQ(reply.Header.DestZone, c.dest[0]);
    EXPECT_EQ(reply.Header.DestNet, c.dest[1]);
    EXPECT_EQ(reply.Header.DestNode, c.dest[2]);
    EXPECT_EQ(reply.Header.OrigZone, c.cfg.AddrZone());
    EXPECT_EQ(reply.Header.OrigNet, 240);
    EXPECT_EQ(reply.Header.OrigNode, 5);
  }
}

TEST_F(ComposeTest, EchomailAndLocalRepliesCarryNoRoutingLines) {
  answered_.Text =
      "\x01INTL 2:240/5 1:123/45\r\x01"
      "FMPT 5\r";
  OnBoard(kLocal);
  ComposedReply reply = ComposeReply(run_, answered_, MakeTemplate({"Hi"}));
  EXPECT_EQ(reply.Lines, Lines{"Hi\r\n"});
  EXPECT_EQ(reply.Header.DestZone, 0);
  EXPECT_EQ(reply.Header.DestNet, 0);
  OnBoard(kEcho);
  reply = ComposeReply(run_, answered_, MakeTemplate({"Hi"}));
  EXPECT_EQ(reply.Lines[0], "Hi\r\n");
  EXPECT_EQ(reply.Header.DestNode, 0);
}

TEST_F(ComposeTest, PersonalRepliesExpandTheTemplateBeforeTheCutAndTests) {
  const std::string x62(62, 'x');
  struct Case {
    const char* name;
    std::uint8_t board;
    Lines tpl;
    Lines lines;
  };
  const Case cases[] = {
      {"each macro",
       kLocal,
       {"Dear @FROM@,", "about @SUBJECT@ of @DATE@ on board @BOARD@"},
       {"Dear Joe Bloggs,\r\n", "about Re: hours of 12-20-26 on board 9\r\n"}},
      {"a line that grows past 70 is cut after",
       kLocal,
       {x62 + "@FROM@"},
       {x62 + "Joe Blog\r\n"}},
      {"characters beyond 70 come in when @@ shrinks the line",
       kLocal,
       {"@@" + std::string(69, 'y') + "z"},
       {"@" + std::string(69, 'y') + "\r\n"}},
      {"unknown macro, @@ and @@FROM@",
       kLocal,
       {"@NAME@ and a@@b and @@FROM@"},
       {"@NAME@ and a@b and @FROM@\r\n"}},
      {"a sender that makes an origin line: none is added",
       kEcho,
       {" @FROM@"},
       {" * Origin: Elsewhere (1:1/1)\r\n", "---   / Kivran/   \r\n"}},
      {"a tear line made by a macro counts",
       kEcho,
       {"@SUBJECT@"},
       {"--- x\r\n", " * Origin: Night Owl BBS (2:240/5.0)\r\n"}},
  };
  run_.Personal = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnBoard(c.board);
    answered_.Hdr.WhoFrom = std::string(c.name).starts_with("a sender")
                                ? "* Origin: Elsewhere (1:1/1)"
                                : "Joe Bloggs";
    answered_.Hdr.Subject =
        std::string(c.name).starts_with("a tear") ? "--- x" : "Re: hours";
    ComposedReply reply = ComposeReply(run_, answered_, MakeTemplate(c.tpl));
    EXPECT_EQ(reply.Lines, c.lines);
  }
}

TEST_F(ComposeTest, ControlCharactersOfTheSubjectBecomeBlanks) {
  OnBoard(kNet);
  run_.Personal = true;
  answered_.Hdr.Subject = "Line\rtwo\x01MSGID: 1:1/1 1";
  ComposedReply reply =
      ComposeReply(run_, answered_, MakeTemplate({"Re: @SUBJECT@"}));
  EXPECT_EQ(reply.Lines, (Lines{"\x01INTL 2:240/9 2:240/5\r\n",
                                "Re: Line two MSGID: 1:1/1 1\r\n"}));
}

TEST_F(ComposeTest, WithoutPersonalRepliesMacrosStayAsWritten) {
  OnBoard(kLocal);
  ComposedReply reply = ComposeReply(
      run_, answered_,
      MakeTemplate({"Dear @FROM@ @@", std::string(70, 'a') + "@FROM@"}));
  EXPECT_EQ(reply.Lines,
            (Lines{"Dear @FROM@ @@\r\n", std::string(70, 'a') + "\r\n"}));
}

}  // namespace
}  // namespace kivran
