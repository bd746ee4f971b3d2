// The real kivran binary on BaseBuilder bases: whole standard output, exit
// code, KIVRAN.LOG and every base file, at the fixed time of kFakeNow
// (12-24-26, 09:07).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "msgbase/records.h"
#include "testing/base_builder.h"
#include "testing/kivran_process.h"
#include "testing/lock_holder.h"
#include "testing/sample_bbs.h"

namespace kivran {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The tests also write these boards out as text: /B 5 and KIVRAN5.Txt for the echomail board, /B 3
// and KIVRAN3.Txt for netmail, kivran7.TXT for the local one. The sample values have to stay 3, 5
// and 7, or those literals no longer match.
constexpr std::uint8_t kNetBoardNum = kSampleNetBoard;
constexpr std::uint8_t kEchoBoardNum = kSampleEchoBoard;
constexpr std::uint8_t kLocalBoardNum = kSampleLocalBoard;
constexpr int kCoSysopRec = kSampleCoSysopRec;

const std::string kToday = "12-24-26";
const std::string& kTear = kSampleTear;
const std::string& kOrigin = kSampleOrigin;
const std::string kTemplate =
    "Thanks for your message.\r\nI am away until January.\r\n";
// What the template turns into on an echomail board when it has neither tear nor origin: a blank
// line, then both. It is built during static initialization, so it must stay below the strings it
// joins.
const std::string kTemplateBody = kTemplate + "\r\n" + kTear + kOrigin;

// Holds only while the middle line fits in 255 characters; the program cuts longer ones, so the
// long-sender case in ExitFour builds its own line instead.
std::string Banner(const std::string& sender, const std::string& watched) {
  return "\r\n\r\n" + kToday + "\r\n" + sender +
         " will Answer Messages Addressed To " + watched + "\r\n\r\n";
}

// Unlike the banner, the log names the board and has no blank lines around the text. It comes
// before any outcome, so runs that fail later still log it.
std::string StartLog(const std::string& sender, const std::string& board,
                     const std::string& watched) {
  return kToday + "\r\n" + sender + " will Answer Board " + board +
         " Messages Addressed To " + watched + "\r\n";
}

// The board is text so that callers can pass the same string they gave to /B. The pointer is the
// value after it was brought into range at open, not necessarily the stored one.
std::string LastReadLine(const std::string& board, int ptr) {
  return "KIVRan`s Last Read Msg on Board " + board + " Was " +
         std::to_string(ptr) + "\r\n";
}

// The number is the board's top as the scan began, without the replies: the road run ends with
// 1234 although it posted 1235. An empty board gives 0.
std::string ClosingLine(int high) {
  return "Last Msg checked by KIVRan was " + std::to_string(high) + "\r\n";
}

// The two lines stand for a message handled to the end. Runs that fail at the template or the post
// print only the first, so those tests spell it out. The odd spelling and the double blank are
// part of the compared output.
std::string Handled(const std::string& from) {
  return "Responding to " + from + "\r\nUpdateing  KIVRan.Log\r\n";
}

// Turns the fixed-size array of an encoded record into a vector, so that records of different
// sizes can be joined and compared with file contents.
template <std::size_t N>
Bytes ToBytes(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// The first argument is taken by value, so the caller's bytes stay as they were; the road test
// relies on that when it builds on its earlier snapshot.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The text cut into 255-character blocks, each a zero-filled record.
Bytes TextBlocks(std::string_view text) {
  Bytes out;
  // The step is 255 while substr hands over the whole rest, so TextBlock has to keep just the
  // first 255 characters. A text of 300 gives blocks from 0 and 255; an empty text gives none.
  for (std::size_t at = 0; at < text.size(); at += 255) {
    out = Concat(out, ToBytes(EncodeTextBlock(TextBlock(text.substr(at)))));
  }
  return out;
}

// The sample BBS, whose user name (the default watched name) is Sysop, and
// beside it the current directory of the run.
class KivranE2eTest : public ::testing::Test {
 protected:
  // The base files are made here so that tests can take a snapshot or run on a base without adding
  // a message first.
  KivranE2eTest() {
    LayOutSampleBbs(base_);
    base_.CreateBaseFiles();
  }

  // The messages of the road of one message: on echomail board 5, 1230 to
  // All and 1234 to Sysop, with 1231 on the netmail board between them;
  // CoSysop's pointer of board 5 at 1230.
  void AddRoadMessages() {
    // This text and that of 1234 take one block each, while 1231 has none. The road test counts on
    // it when it expects the reply's text at block 2.
    base_.AddMessage({.num = 1230,
                      .board = kEchoBoardNum,
                      .from = "Ann",
                      .to = "All",
                      .subject = "Hello",
                      .text = "Hello all\r\n"});
    // Also addressed to Sysop, but on another board: a scan of board 5 must pass it by, and it
    // shows up in no expected output.
    base_.AddMessage({.num = 1231,
                      .board = kNetBoardNum,
                      .from = "Bob",
                      .to = "Sysop",
                      .subject = "Net"});
    base_.AddMessage({.num = 1234,
                      .board = kEchoBoardNum,
                      .from = "Joe Bloggs",
                      .to = "Sysop",
                      .subject = "Question",
                      .date = "12-20-26",
                      .time = "18:30",
                      .attr = 0x20,
                      .text = "Can you help?\r\n"});
    // With the pointer at 1230, message 1234 is the only new one on the board, so a run answers
    // exactly one message.
    base_.SetLastRead(kCoSysopRec, kEchoBoardNum, 1230);
  }

  // Runs in cwd_ and passes the words on unchanged; /D is not added here, so callers wrap their
  // words in Args.
  KivranResult Kivran(const std::vector<std::string>& args) {
    return RunKivranProcess(cwd_.Dir(), args);
  }
  // Puts /D and the base directory in front, which keeps the words under test last on the line.
  // Some cases depend on that, such as a switch with its value missing.
  std::vector<std::string> Args(std::vector<std::string> more) {
    std::vector<std::string> args = {"/D", base_.Dir()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // The marker text makes a log that was never created differ from one that is empty.
  std::string Log() const {
    if (!cwd_.Exists("KIVRAN.LOG")) return "<no log>";
    Bytes b = cwd_.ReadFile("KIVRAN.LOG");
    return std::string(b.begin(), b.end());
  }

  // Templates and KIVRAN.LOG belong in cwd_, so a comparison of base_ snapshots is not disturbed
  // by the log that a run writes.
  BaseBuilder base_;
  BaseBuilder cwd_;  // only its directory and file helpers
};

TEST_F(KivranE2eTest, RoadOfOneMessageOnAnEchomailBoard) {
  AddRoadMessages();
  cwd_.WriteTextFile("KIVRAN5.Txt", kTemplate);
  // Text from before the run must still be in front afterwards, which shows that the log is
  // appended to and not replaced.
  cwd_.WriteTextFile("KIVRAN.LOG", "an earlier run\r\n");
  // Both the snapshot and the counters have to be read before the run, since the expected state is
  // worked out from them.
  FileSnapshot before = base_.Snapshot();
  MsgInfo info = base_.ReadMsgInfo();

  KivranResult r = Kivran(Args({"/B", "5"}));

  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, Banner("CoSysop", "Sysop") + LastReadLine("5", 1230) +
                       Handled("Joe Bloggs") + ClosingLine(1234));
  EXPECT_EQ(Log(), "an earlier run\r\n" + StartLog("CoSysop", "5", "Sysop") +
                       "Bd 5 12-20-26 Joe Bloggs  Question\r\n");

  // The reply: number 1235 at index position 3, its text after the two
  // blocks already in msgtxt.bbs.
  MsgHdr hdr;
  // The reply takes the next number after the base's highest, 1234 + 1. Fields not set here keep
  // their defaults and are compared too, because the encoded header is matched byte for byte.
  hdr.MsgNum = 1235;
  hdr.StartBlock = 2;
  // One block is right only as long as kTemplateBody stays within 255 characters.
  hdr.NumBlocks = 1;
  hdr.MsgAttr = 0x68;
  hdr.Board = kEchoBoardNum;
  hdr.PostTime = "09:07";
  hdr.PostDate = kToday;
  // Sender and subject come from message 1234: its WhoFrom becomes the reply's WhoTo, and the
  // subject is taken over without a prefix.
  hdr.WhoTo = "Joe Bloggs";
  hdr.WhoFrom = "CoSysop";
  hdr.Subject = "Question";
  info.HighMsg = 1235;
  // The addition is done in int, so the cast brings it back to the 16 bits of the field.
  info.TotalMsgs = static_cast<std::int16_t>(info.TotalMsgs + 1);
  // Board numbers start at 1 and the arrays at 0, so board 5 is counted at index 4; the pointers
  // below use the same rule.
  ++info.ActiveMsgs[kEchoBoardNum - 1];
  // The pointer of board 5 moves to the answered message; the others were
  // brought into range at open (board 3 to its only message).
  LastReadRec ptrs{};
  ptrs[kEchoBoardNum - 1] = 1234;
  ptrs[kNetBoardNum - 1] = 1231;

  // Expected starts as a copy of the old state and gets just the changes a reply should make. The
  // single comparison at the end therefore also proves that the other files were left alone.
  FileSnapshot expected = before;
  // Builds on the old bytes, so these four files must keep their former content and grow only at
  // the end.
  auto append = [&](std::string_view name, const Bytes& b) {
    expected[std::string(name)] = Concat(before[std::string(name)], b);
  };
  append("msgidx.bbs", ToBytes(EncodeMsgIdx({1235, kEchoBoardNum})));
  append("msghdr.bbs", ToBytes(EncodeMsgHdr(hdr)));
  append("msgtoidx.bbs", ToBytes(EncodeMsgToIdx(MsgToIdx("Joe Bloggs"))));
  append("msgtxt.bbs", TextBlocks(kTemplateBody));
  expected["msginfo.bbs"] = ToBytes(EncodeMsgInfo(info));
  // The reply's index position, 3, as a 16-bit number with the low byte first. The positions
  // before it hold 1230, 1231 and 1234.
  expected["echomail.bbs"] = {3, 0};
  // The file is one record per user. CoSysop's is the second, and the record in front of it must
  // stay all zero.
  expected["lastread.bbs"] =
      Concat(Bytes(kLastReadRecSize, 0), ToBytes(EncodeLastReadRec(ptrs)));
  EXPECT_EQ(base_.Snapshot(), expected);
  EXPECT_EQ(base_.ReadText(3), kTemplateBody);
}

// One message to Sysop on the case's board, from 1:234/56, answered with the
// case's template.
TEST_F(KivranE2eTest, ReplyTextAndHeaderPerTemplateAndBoardKind) {
  // One row gives a template and what the reply should look like. An address left as {} means
  // zeros, which is what replies outside netmail carry. Without a tpl_name the file name is made
  // from the board number.
  struct Case {
    const char* name;
    std::uint8_t board;
    std::string tpl;
    std::string text;  // of the reply
    std::uint8_t attr;
    std::array<int, 3> dest;  // zone, net, node
    std::array<int, 3> orig;
    int list;  // the outbound list that gets the reply, or -1
    std::string tpl_name = "";
  };
  const std::string line71(71, 'x');
  // The template has 31 lines and the expected text the first 30, so the last one must be dropped
  // without an error.
  std::string lines31;
  std::string lines30_out;
  for (int i = 1; i <= 31; ++i) {
    lines31 += "line " + std::to_string(i) + "\r\n";
    if (i <= 30) lines30_out += "line " + std::to_string(i) + "\r\n";
  }
  // The blank line is expected only where tear and origin are both added. INTL names the addressee
  // first, then the sender. Template lines are cut at 70 characters and their ends become CR LF;
  // ^Z ends the text, and an unfinished last line gets its end. The ^Z literal is split because
  // \x1a followed by the a of "after" would be read as a longer hex escape.
  const Case cases[] = {
      {"echomail, neither tear nor origin",
       kEchoBoardNum,
       kTemplate,
       kTemplateBody,
       0x68,
       {},
       {},
       kEchomailList},
      {"echomail, tear first",
       kEchoBoardNum,
       "--- mine\r\nHi\r\n",
       "--- mine\r\nHi\r\n" + kOrigin,
       0x68,
       {},
       {},
       kEchomailList},
      {"echomail, origin but no tear",
       kEchoBoardNum,
       "Hi\r\n * Origin: Home (1:1/1)\r\n",
       "Hi\r\n * Origin: Home (1:1/1)\r\n" + kTear,
       0x68,
       {},
       {},
       kEchomailList},
      {"echomail, both",
       kEchoBoardNum,
       "Hi\r\n--- x\r\n * Origin: y\r\n",
       "Hi\r\n--- x\r\n * Origin: y\r\n",
       0x68,
       {},
       {},
       kEchomailList},
      {"echomail, empty template",
       kEchoBoardNum,
       "",
       "\r\n" + kTear + kOrigin,
       0x68,
       {},
       {},
       kEchomailList},
      {"netmail: the routing line and the template, addressed back",
       kNetBoardNum,
       kTemplate,
       "\x01INTL 1:234/56 2:240/5\r\n" + kTemplate,
       0x4E,
       {1, 234, 56},
       {2, 240, 5},
       kNetmailList},
      {"netmail, empty template: the routing line alone",
       kNetBoardNum,
       "",
       "\x01INTL 1:234/56 2:240/5\r\n",
       0x4E,
       {1, 234, 56},
       {2, 240, 5},
       kNetmailList},
      {"local: template alone",
       kLocalBoardNum,
       kTemplate,
       kTemplate,
       0x48,
       {},
       {},
       -1},
      {"71-character line",
       kLocalBoardNum,
       line71 + "\r\n",
       line71.substr(0, 70) + "\r\n",
       0x48,
       {},
       {},
       -1},
      {"31-line template",
       kLocalBoardNum,
       lines31,
       lines30_out,
       0x48,
       {},
       {},
       -1},
      {"LF and CR line ends, ^Z, last line without end",
       kLocalBoardNum,
       "a\nb\rc\r\nd\x1a"
       "after",
       "a\r\nb\r\nc\r\nd\r\n",
       0x48,
       {},
       {},
       -1},
      {"template name in another case",
       kLocalBoardNum,
       "Hi\r\n",
       "Hi\r\n",
       0x48,
       {},
       {},
       -1,
       "kivran7.TXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new base and directory per row: a run posts a reply and moves the pointer, which would
    // shift the positions and numbers the next row expects.
    BaseBuilder base;
    LayOutSampleBbs(base);
    // The lowest message of a board counts as read: the pointer is brought
    // up to it at open.
    base.AddMessage({.num = 9, .board = c.board, .from = "Ann", .to = "All"});
    // The netmail rows expect 1:234/56 as the reply's destination, so the origin here is what they
    // are addressed back to. The other rows carry the same addresses and must not copy them.
    base.AddMessage({.num = 10,
                     .board = c.board,
                     .from = "Joe Bloggs",
                     .to = "Sysop",
                     .subject = "Re: hours",
                     .orig_zone = 1,
                     .orig_net = 234,
                     .orig_node = 56,
                     .dest_zone = 2,
                     .dest_net = 240,
                     .dest_node = 5});
    BaseBuilder cwd;
    std::string board_text = std::to_string(c.board);
    cwd.WriteTextFile(
        c.tpl_name.empty() ? "KIVRAN" + board_text + ".Txt" : c.tpl_name,
        c.tpl);

    KivranResult r =
        RunKivranProcess(cwd.Dir(), {"/D", base.Dir(), "/B", board_text});

    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, Banner("CoSysop", "Sysop") + LastReadLine(board_text, 9) +
                         Handled("Joe Bloggs") + ClosingLine(10));
    // Two messages and the reply. This must be an ASSERT, because what follows reads position 2,
    // which does not exist if nothing was posted.
    ASSERT_EQ(base.ReadIndex().size(), 3u);
    MsgHdr hdr = base.ReadHeader(2);
    EXPECT_EQ(hdr.MsgNum, 11);
    // The expected value depends on the board kind: 0x48 on the local board, with 0x20 more on
    // echomail (0x68) and 0x06 more on netmail (0x4E).
    EXPECT_EQ(hdr.MsgAttr, c.attr);
    EXPECT_EQ(hdr.NetAttr, 0);
    EXPECT_EQ(hdr.WhoTo.str(), "Joe Bloggs");
    EXPECT_EQ(hdr.WhoFrom.str(), "CoSysop");
    EXPECT_EQ(hdr.Subject.str(), "Re: hours");
    EXPECT_EQ((std::array<int, 3>{hdr.DestZone, hdr.DestNet, hdr.DestNode}),
              c.dest);
    EXPECT_EQ((std::array<int, 3>{hdr.OrigZone, hdr.OrigNet, hdr.OrigNode}),
              c.orig);
    EXPECT_EQ(base.ReadText(2), c.text);
    // Both lists are checked in each row, so a reply entered in the wrong list fails as well as a
    // missing one. The local board's reply must be in neither.
    EXPECT_EQ(base.ReadMailList(kNetmailList),
              c.list == kNetmailList ? MailList{2} : MailList{});
    EXPECT_EQ(base.ReadMailList(kEchomailList),
              c.list == kEchomailList ? MailList{2} : MailList{});
  }
}

// A zone the header's byte cannot hold (above 255, ours or the answered
// message's INTL origin) is written there as 0, "unknown": its low byte
// would name another zone. The INTL line carries the whole zone.
TEST_F(KivranE2eTest, NetmailZoneAbove255IsZeroInTheHeader) {
  const struct {
    const char* name;
    std::int16_t our_zone;
    std::string text;  // of the answered message
    std::uint8_t orig_zone, dest_zone;
    const char* intl;
  } cases[] = {
      {"our zone 258", 0x0102, "", 0, 3, "\x01INTL 3:65534/7 258:240/5\r"},
      {"their zone 300, from their INTL line", 2,
       "\x01INTL 2:240/5 300:12/34\rHi\r", 2, 0,
       "\x01INTL 300:12/34 2:240/5\r"},
      {"zone 255 fits", 255, "", 255, 3, "\x01INTL 3:65534/7 255:240/5\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder base;
    LayOutSampleBbs(base);
    base.CreateBaseFiles();
    base.SetConfig("Night Owl BBS", c.our_zone, 240, 5, 0, "Sysop");
    base.AddMessage({.num = 1, .board = kNetBoardNum, .to = "All"});
    base.AddMessage({.num = 2,
                     .board = kNetBoardNum,
                     .from = "Joe",
                     .to = "Sysop",
                     .text = c.text,
                     .orig_zone = 3,
                     .orig_net = -2,
                     .orig_node = 7});
    BaseBuilder cwd;
    cwd.WriteTextFile("KIVRAN3.Txt", "Hi\r\n");
    ASSERT_EQ(
        RunKivranProcess(cwd.Dir(), {"/D", base.Dir(), "/B", "3"}).exit_code,
        0);
    MsgHdr hdr = base.ReadHeader(2);
    EXPECT_EQ(hdr.MsgAttr, 0x4E);
    EXPECT_EQ(hdr.OrigZone, c.orig_zone);
    EXPECT_EQ(hdr.OrigNet, 240);
    EXPECT_EQ(hdr.OrigNode, 5);
    EXPECT_EQ(hdr.DestZone, c.dest_zone);
    EXPECT_TRUE(base.ReadText(2).starts_with(c.intl)) << base.ReadText(2);
  }
}

TEST_F(KivranE2eTest, CommandLine) {
  AddRoadMessages();
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after /D <base>
    std::string out;
    std::string log;
    int exit_code = 0;
  };
  // What follows the banner when board 5 is scanned in its first state; rows that reach that board
  // share it.
  const std::string road_scan =
      LastReadLine("5", 1230) + Handled("Joe Bloggs") + ClosingLine(1234);
  // An ignored /b leaves the default board 1. /A takes the next two words, yet those words are
  // still looked at as switches, so "/B 7" is both name and board. "John Smith" has to count as
  // two words, or the name would run on into /B. Where the second word is absent the name is the
  // first plus a blank, which matches no user, so the run stops at open.
  const Case cases[] = {
      {"lower-case /b is ignored",
       {"/b", "3"},
       Banner("CoSysop", "Sysop") + LastReadLine("1", 0) + ClosingLine(0),
       StartLog("CoSysop", "1", "Sysop")},
      {"/B with more characters",
       {"/Bxyz", "5"},
       Banner("CoSysop", "Sysop") + road_scan,
       StartLog("CoSysop", "5", "Sysop") +
           "Bd 5 12-20-26 Joe Bloggs  Question\r\n"},
      {"/A /B 7: the watched name is /B 7, and the board 7",
       {"/A", "/B", "7"},
       Banner("CoSysop", "/B 7") + LastReadLine("7", 0) + ClosingLine(0),
       StartLog("CoSysop", "7", "/B 7")},
      {"two /B, the later wins",
       {"/B", "5", "/B", "7"},
       Banner("CoSysop", "Sysop") + LastReadLine("7", 0) + ClosingLine(0),
       StartLog("CoSysop", "7", "Sysop")},
      {"a quoted name is two words",
       {"/A", "John Smith", "/B", "7"},
       Banner("CoSysop", "John Smith") + LastReadLine("7", 0) + ClosingLine(0),
       StartLog("CoSysop", "7", "John Smith")},
      {"/C with one word at the end: the name ends in a blank",
       {"/B", "5", "/C", "Sysop"},
       Banner("Sysop ", "Sysop") +
           "Error: Cannot open the message base, result -2 (Sysop  is not a "
           "user of the BBS)\r\n",
       StartLog("Sysop ", "5", "Sysop") +
           "Cannot open the message base, result -2 (Sysop  is not a user of "
           "the BBS)\r\n",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The template is put back in a fresh directory for each row, so every log starts empty.
    BaseBuilder cwd;
    cwd.WriteTextFile("KIVRAN5.Txt", kTemplate);
    std::vector<std::string> args = {"/D", base_.Dir()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Each case on the base as it was: the answering cases post a reply.
    FileSnapshot before = base_.Snapshot();
    KivranResult r = RunKivranProcess(cwd.Dir(), args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    Bytes log = cwd.Exists("KIVRAN.LOG") ? cwd.ReadFile("KIVRAN.LOG") : Bytes();
    EXPECT_EQ(std::string(log.begin(), log.end()), c.log);
    // The rows share base_, so the old bytes are written back first and then files that the run
    // created, such as an outbound list, are removed. Without this a later row for board 5 would
    // start with its pointer at 1234 and find nothing new.
    for (const auto& [name, bytes] : before) base_.WriteFile(name, bytes);
    for (const auto& [name, bytes] : base_.Snapshot()) {
      if (!before.contains(name)) {
        std::filesystem::remove(base_.Path(name));
      }
    }
  }
}

TEST_F(KivranE2eTest, NoParametersUseTheCurrentDirectoryAndBoardOne) {
  // The only message on board 1 is its lowest, so the pointer is raised to it at open and it
  // counts as read. That is why nothing is handled although the addressee matches when case is
  // ignored.
  base_.AddMessage({.num = 1, .board = 1, .from = "Ann", .to = "sysop"});
  KivranResult r = RunKivranProcess(base_.Dir(), {});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            Banner("CoSysop", "Sysop") + LastReadLine("1", 1) + ClosingLine(1));
  // With no /D the current directory is the BBS directory too, so the log appears among the base
  // files.
  Bytes log = base_.ReadFile("KIVRAN.LOG");
  EXPECT_EQ(std::string(log.begin(), log.end()),
            StartLog("CoSysop", "1", "Sysop"));
}

// Scans of board 5 with Sysop watched and the template present, on bases
// the case lays out; the pointer stored for CoSysop is checked.
TEST_F(KivranE2eTest, Scan) {
  // A row checks handling and answering separately: out, log and stored show what was handled,
  // replies what was answered. The two differ in several rows.
  struct Case {
    const char* name;
    std::function<void(BaseBuilder&)> setup;
    std::string out;  // after the banner
    std::string log;  // after the start-of-run lines
    std::int16_t stored;
    int replies;  // messages added
    bool tpl = true;
    std::string watched = "Sysop";  // the configuration's user name
  };
  // The plain two-message board that several rows start from. The date is set because it appears
  // in the log line; rows without one show the builder's 01-05-01.
  auto road = [](BaseBuilder& b) {
    b.AddMessage({.num = 1230, .board = 5, .from = "Ann", .to = "All"});
    b.AddMessage({.num = 1234,
                  .board = 5,
                  .from = "Joe Bloggs",
                  .to = "Sysop",
                  .subject = "Question",
                  .date = "12-20-26"});
  };
  const Case cases[] = {
      {"nothing new",
       [&](BaseBuilder& b) {
         road(b);
         b.SetLastRead(kCoSysopRec, 5, 1234);
       },
       LastReadLine("5", 1234) + ClosingLine(1234), "", 1234, 0},
      {"pointer above the board's highest is brought down to it",
       [&](BaseBuilder& b) {
         road(b);
         // The stored 5000 lies above the highest number, 1234. The run must report 1234 and also
         // leave 1234 in the file.
         b.SetLastRead(kCoSysopRec, 5, 5000);
       },
       LastReadLine("5", 1234) + ClosingLine(1234), "", 1234, 0},
      {"a header that cannot be read is skipped",
       [&](BaseBuilder& b) {
         road(b);
         b.SetLastRead(kCoSysopRec, 5, 1230);
         // Leaves only the first header, that of 1230, while the index still lists 1234. The
         // closing line therefore still says 1234, but the pointer stays at 1230 because nothing
         // was handled.
         b.TruncateFile("msghdr.bbs", kMsgHdrSize);
       },
       LastReadLine("5", 1230) + ClosingLine(1234), "", 1230, 0},
      {"an addressee record that cannot be read: nothing handled there",
       [&](BaseBuilder& b) {
         road(b);
         b.SetLastRead(kCoSysopRec, 5, 1230);
         // The same cut in the addressee file: the record for 1230 remains and the one for 1234 is
         // gone, so there is no name to match.
         b.TruncateFile("msgtoidx.bbs", kMsgToIdxSize);
       },
       LastReadLine("5", 1230) + ClosingLine(1234), "", 1230, 0},
      {"addressee in another case: handled, not answered",
       [&](BaseBuilder& b) {
         b.AddMessage({.num = 1, .board = 5, .to = "All"});
         // Two different comparisons are at work: handling ignores case, so the message is logged
         // and the pointer moves to 2, while answering needs the exact case, so no reply is
         // posted.
         b.AddMessage({.num = 2,
                       .board = 5,
                       .from = "Ann",
                       .to = "SYSOP",
                       .subject = ""});
       },
       LastReadLine("5", 1) + Handled("Ann") + ClosingLine(2),
       "Bd 5 01-05-01 Ann  \r\n", 2, 0},
      {"addressee with trailing blanks is answered",
       [&](BaseBuilder& b) {
         b.AddMessage({.num = 1, .board = 5, .to = "All"});
         // Trailing blanks do not count in the match but are kept in what is written. The log line
         // has "Ann " with its blank, the two separating blanks, then "S ".
         b.AddMessage({.num = 2,
                       .board = 5,
                       .from = "Ann ",
                       .to = "Sysop  ",
                       .subject = "S "});
       },
       LastReadLine("5", 1) + Handled("Ann ") + ClosingLine(2),
       "Bd 5 01-05-01 Ann   S \r\n", 2, 1},
      {"watched name with a trailing blank is answered",
       [&](BaseBuilder& b) {
         b.AddMessage({.num = 1, .board = 5, .to = "All"});
         // One blank on the watched name and two on the addressee: the match must disregard them
         // on both sides.
         b.AddMessage({.num = 2, .board = 5, .from = "Ann", .to = "Sysop  "});
       },
       LastReadLine("5", 1) + Handled("Ann") + ClosingLine(2),
       "Bd 5 01-05-01 Ann  \r\n", 2, 1, true, "Sysop "},
      {"a board without template: logged as usual",
       [&](BaseBuilder& b) {
         road(b);
         // Without a template the message is still logged and the pointer moves to 1234; only the
         // reply is left out. A template that exists but cannot be read ends the run instead, as
         // ExitFive shows.
         b.SetLastRead(kCoSysopRec, 5, 1230);
       },
       LastReadLine("5", 1230) + Handled("Joe Bloggs") + ClosingLine(1234),
       "Bd 5 12-20-26 Joe Bloggs  Question\r\n", 1234, 0, false},
      {"the pointer is the last handled message, not the last scanned",
       [&](BaseBuilder& b) {
         // The board's lowest message, so it counts as read at open and is not handled although it
         // is addressed to Sysop.
         b.AddMessage({.num = 3, .board = 5, .from = "A", .to = "Sysop"});
         b.AddMessage({.num = 4, .board = 5, .from = "B", .to = "All"});
         b.AddMessage({.num = 6, .board = 9, .from = "C", .to = "Sysop"});
         // The addressee goes on past the watched name: enough to be handled and to move the
         // pointer to 8, not enough for an answer. Message 9 is scanned afterwards but leaves the
         // pointer alone.
         b.AddMessage({.num = 8, .board = 5, .from = "D", .to = "Sysop Two"});
         b.AddMessage({.num = 9, .board = 5, .from = "E", .to = "All"});
       },
       LastReadLine("5", 3) + Handled("D") + ClosingLine(9),
       "Bd 5 01-05-01 D  \r\n", 8, 0},
      {"several answered; the replies posted meanwhile end the scan",
       [&](BaseBuilder& b) {
         b.AddMessage({.num = 2, .board = 5, .from = "A", .to = "All"});
         b.AddMessage({.num = 3, .board = 5, .from = "B", .to = "Sysop"});
         // The second answer is found after the first reply was posted. Both replies get numbers
         // above 7, so the closing line stays at 7 and the pointer at 5.
         b.AddMessage({.num = 5, .board = 5, .from = "C", .to = "Sysop"});
         b.AddMessage({.num = 7, .board = 5, .from = "D", .to = "All"});
         b.SetLastRead(kCoSysopRec, 5, 2);
       },
       LastReadLine("5", 2) + Handled("B") + Handled("C") + ClosingLine(7),
       "Bd 5 01-05-01 B  \r\nBd 5 01-05-01 C  \r\n", 5, 2},
      {"the scan ends at the board's top: the reply there is not handled",
       [&](BaseBuilder& b) {
         b.AddMessage({.num = 1, .board = 5, .to = "All"});
         // Sysop writes to Sysop, so the reply is itself addressed to the watched name. If the
         // scan went on past the top it started with, it would answer its own reply again and
         // again.
         b.AddMessage({.num = 2,
                       .board = 5,
                       .from = "Sysop",
                       .to = "Sysop",
                       .subject = "Note"});
       },
       LastReadLine("5", 1) + Handled("Sysop") + ClosingLine(2),
       "Bd 5 01-05-01 Sysop  Note\r\n", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder base;
    LayOutSampleBbs(base, c.watched);
    c.setup(base);
    // Counted before the run: positions from here on can only be replies, and the checks at the
    // end of the loop use it as the border.
    std::size_t entries = base.ReadIndex().size();
    BaseBuilder cwd;
    if (c.tpl) cwd.WriteTextFile("KIVRAN5.Txt", kTemplate);

    KivranResult r = RunKivranProcess(cwd.Dir(), {"/D", base.Dir(), "/B", "5"});

    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, Banner("CoSysop", c.watched) + c.out);
    Bytes log = cwd.ReadFile("KIVRAN.LOG");
    EXPECT_EQ(std::string(log.begin(), log.end()),
              StartLog("CoSysop", "5", c.watched) + c.log);
    EXPECT_EQ(base.ReadLastRead(kCoSysopRec)[kEchoBoardNum - 1], c.stored);
    EXPECT_EQ(base.ReadIndex().size(), entries + c.replies);
    // A reply goes to the sender of a message it answers, with that
    // message's subject, both exactly as stored (trailing blanks included).
    for (std::size_t p = entries; p < entries + c.replies; ++p) {
      MsgHdr reply = base.ReadHeader(static_cast<int>(p));
      bool answers_one = false;
      // Searches only the entries from before the run, so a reply cannot be justified by another
      // reply. Sender and subject must both match on the same message.
      for (std::size_t q = 0; q < entries; ++q) {
        MsgHdr found = base.ReadHeader(static_cast<int>(q));
        answers_one = answers_one || (found.WhoFrom == reply.WhoTo &&
                                      found.Subject == reply.Subject);
      }
      EXPECT_TRUE(answers_one) << "reply at position " << p;
    }
  }
}

// A reply that cannot be posted: the run ends with 1, the base is as it
// was (a post is all or nothing) and no pointer is stored.
TEST_F(KivranE2eTest, ExitOneWhenTheReplyCannotBePosted) {
  const struct {
    const char* name;
    bool list_is_directory;  // refused before the first write
    // The row with 0 runs without a limit; it still writes its log.
    long file_size_limit;    // msgtxt.bbs cannot take the reply's block
    std::string cause;
  } cases[] = {{"echomail.bbs is a directory", true, 0,
                "reading the message base: access denied (5)"},
               {"msgtxt.bbs cannot grow after the first writes", false, 600,
                "writing the journal KIVRAN.JNL: disk full or write failed "
                "(101)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder base;
    LayOutSampleBbs(base);
    base.AddMessage({.num = 1230, .board = 5, .to = "All", .text = "a"});
    base.AddMessage({.num = 1234,
                     .board = 5,
                     .from = "Joe Bloggs",
                     .to = "Sysop",
                     .text = "b"});
    base.SetLastRead(kCoSysopRec, 5, 1230);
    // msgtxt.bbs holds 512 bytes; every other file the post writes stays
    // below 600 (lastread.bbs, at 800, is not written by this run).
    ASSERT_EQ(base.ReadFile("msgtxt.bbs").size(), 512u);
    if (c.list_is_directory) {
      // Done before the snapshot, so that the later comparison is with the base as it stood with
      // the directory in place.
      std::filesystem::create_directory(base.Path("echomail.bbs"));
    }
    BaseBuilder cwd;
    cwd.WriteTextFile("KIVRAN5.Txt", kTemplate);
    FileSnapshot before = base.Snapshot();

    KivranResult r = RunKivranProcess(cwd.Dir(), {"/D", base.Dir(), "/B", "5"},
                                      c.file_size_limit);

    // The run breaks off between the two lines that Handled expects, and the log has no "Bd 5"
    // entry: a message is not recorded as handled when its reply failed.
    EXPECT_EQ(r.exit_code, 1);
    // After the fixed line, the cause: the failing step, its file and code
    // on the console, the cause alone in the log.
    EXPECT_EQ(r.out, Banner("CoSysop", "Sysop") + LastReadLine("5", 1230) +
                         "Responding to Joe Bloggs\r\n"
                         "Error: Problem responding to previous message \r\n"
                         "Error: " +
                         c.cause + "\r\n");
    Bytes log = cwd.ReadFile("KIVRAN.LOG");
    EXPECT_EQ(std::string(log.begin(), log.end()),
              StartLog("CoSysop", "5", "Sysop") +
                  "Problem responding to previous message \r\n" + c.cause +
                  "\r\n");
    EXPECT_EQ(base.Snapshot(), before);
  }
}

// Twins of a base file say so in words where kivran prints a cause: at the
// open (exit 4) and at a post (exit 1, after the fixed line).
TEST_F(KivranE2eTest, TwinsAreNamedInTheCause) {
  const std::string twin_words =
      " has a twin whose name differs only in case, and kivran cannot tell "
      "which one the BBS uses";
  const struct {
    const char* name;
    const char* twin;  // a copy of the file under this name
    const char* copy_of;
    int code;
    std::string after_banner;  // DIR for the data path
  } cases[] = {
      {"msgidx.bbs at the open", "MSGIDX.BBS", "msgidx.bbs", 4,
       "Error: Cannot open the message base, result 5 (twins: msgidx.bbs in "
       "DIR" +
           twin_words + ")\r\n"},
      {"echomail.bbs at the post", "ECHOMAIL.BBS", nullptr, 1,
       LastReadLine("5", 1230) +
           "Responding to Joe Bloggs\r\n"
           "Error: Problem responding to previous message \r\n"
           "Error: reading the message base: twins: echomail.bbs" +
           twin_words + " (5)\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder base;
    LayOutSampleBbs(base);
    base.AddMessage({.num = 1230, .board = 5, .to = "All", .text = "a"});
    base.AddMessage({.num = 1234,
                     .board = 5,
                     .from = "Joe Bloggs",
                     .to = "Sysop",
                     .text = "b"});
    base.SetLastRead(kCoSysopRec, 5, 1230);
    if (c.copy_of != nullptr) {
      base.WriteFile(c.twin, base.ReadFile(c.copy_of));
    } else {
      base.WriteFile("echomail.bbs", {});
      base.WriteFile(c.twin, {});
    }
    BaseBuilder cwd;
    cwd.WriteTextFile("KIVRAN5.Txt", kTemplate);
    const FileSnapshot before = base.Snapshot();
    KivranResult r = RunKivranProcess(cwd.Dir(), {"/D", base.Dir(), "/B", "5"});
    std::string after = c.after_banner;
    if (std::size_t at = after.find("DIR"); at != std::string::npos) {
      after.replace(at, 3, base.Dir() + "/");
    }
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, Banner("CoSysop", "Sysop") + after);
    EXPECT_EQ(base.Snapshot(), before);
  }
}

TEST_F(KivranE2eTest, ExitTwoForABoardOutsideOneTo200) {
  AddRoadMessages();
  FileSnapshot before = base_.Snapshot();
  // 0 and 201 are the values just outside the range. Text that is no number and a missing value
  // both count as 0. $10000 is hexadecimal, 65536; it must be reported whole, since cut to 16 bits
  // it would be 0.
  const struct {
    std::vector<std::string> args;
    const char* board;
  } cases[] = {
      {{"/B", "300"}, "300"},      {{"/B", "201"}, "201"}, {{"/B", "0"}, "0"},
      {{"/B", "xyz"}, "0"},        {{"/B"}, "0"},          {{"/B", "-1"}, "-1"},
      {{"/B", "$10000"}, "65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    BaseBuilder cwd;
    std::vector<std::string> args = {"/D", base_.Dir()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    KivranResult r = RunKivranProcess(cwd.Dir(), args);
    std::string cause =
        std::string("Board ") + c.board + " is outside 1 to 200";
    EXPECT_EQ(r.exit_code, 2);
    // There is no banner, and the log has no start lines: the board is checked before either is
    // written.
    EXPECT_EQ(r.out, "Error: " + cause + "\r\n");
    Bytes log = cwd.ReadFile("KIVRAN.LOG");
    EXPECT_EQ(std::string(log.begin(), log.end()), cause + "\r\n");
    EXPECT_EQ(base_.Snapshot(), before);
  }
}

TEST_F(KivranE2eTest, ExitThreeWhenTheConfigurationCannotBeRead) {
  // The cause names the file and says why; a data path that is not there is
  // named itself.
  const struct {
    // With only MSGCFG.DAT missing the watched name is still Sysop, because Quickcfg.Dat supplied
    // it. The banner is expected in all three rows, so it comes before the failure is reported.
    const char* name;
    const char* missing;
    const char* watched;  // Quickcfg.Dat unread: its user name is empty
    bool whole_dir;
    const char* why;
  } cases[] = {
      {"Quickcfg.Dat missing", "Quickcfg.Dat", "", false,
       "file not found: Quickcfg.Dat in DIR"},
      {"MSGCFG.DAT missing", "MSGCFG.DAT", "Sysop", false,
       "file not found: MSGCFG.DAT in DIR"},
      {"a data path that is not there", nullptr, "", true,
       "path not found: DIR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder base;
    LayOutSampleBbs(base);
    if (c.missing != nullptr) std::filesystem::remove(base.Path(c.missing));
    FileSnapshot before = base.Snapshot();
    // The base itself is intact in the last row; /D just points to a subdirectory that does not
    // exist.
    const std::string dir = c.whole_dir ? base.Dir() + "/nowhere" : base.Dir();
    std::string why = c.why;
    // Fills in the real directory, known only at run time, with the slash the program adds. Each
    // row's text must contain DIR, because replace throws when find returns npos.
    why.replace(why.find("DIR"), 3, dir + "/");
    // The result code follows the cause: 2 for a missing file, 3 for a missing path.
    const std::string code = c.whole_dir ? "3" : "2";
    BaseBuilder cwd;
    KivranResult r = RunKivranProcess(cwd.Dir(), {"/D", dir, "/B", "5"});
    EXPECT_EQ(r.exit_code, 3);
    const std::string cause =
        "Cannot read the BBS configuration, result " + code + " (" + why + ")";
    EXPECT_EQ(r.out, Banner("CoSysop", c.watched) + "Error: " + cause + "\r\n");
    Bytes log = cwd.ReadFile("KIVRAN.LOG");
    EXPECT_EQ(std::string(log.begin(), log.end()),
              StartLog("CoSysop", "5", c.watched) + cause + "\r\n");
    EXPECT_EQ(base.Snapshot(), before);
  }
}

// The real program on a template that is there but cannot be read (a
// directory of its name, twins): exit 5 at once, the cause on the console
// and in the log, nothing posted, the pointer where it was.
TEST_F(KivranE2eTest, ExitFiveWhenTheTemplateCannotBeRead) {
  AddRoadMessages();
  const struct {
    const char* name;
    // Places the obstacle in the current directory. The message must give the template's name as
    // it is spelled on disk. Twins are two names that differ only in case, so this row needs a
    // file system that tells them apart.
    std::function<void(BaseBuilder&)> make;
    const char* cause;
  } cases[] = {
      {"a directory",
       [](BaseBuilder& cwd) {
         std::filesystem::create_directory(cwd.Path("kivran5.TXT"));
       },
       "Cannot read the template kivran5.TXT, result 5"},
      {"twins",
       [](BaseBuilder& cwd) {
         cwd.WriteTextFile("KIVRAN5.Txt", kTemplate);
         cwd.WriteTextFile("kivran5.txt", kTemplate);
       },
       "Cannot read the template KIVRAN5.Txt, result 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder cwd;
    c.make(cwd);
    // The rows share base_ without restoring it, which works because a run that ends with 5 must
    // leave it unchanged, as the last check of the loop confirms.
    const FileSnapshot before = base_.Snapshot();
    KivranResult r = RunKivranProcess(cwd.Dir(), Args({"/B", "5"}));
    EXPECT_EQ(r.exit_code, 5);
    // The template is looked at only once a message needs an answer, so the pointer line and
    // "Responding to" come before the error.
    EXPECT_EQ(r.out, Banner("CoSysop", "Sysop") + LastReadLine("5", 1230) +
                         "Responding to Joe Bloggs\r\nError: " + c.cause +
                         "\r\n");
    const Bytes log = cwd.ReadFile("KIVRAN.LOG");
    EXPECT_EQ(std::string(log.begin(), log.end()),
              StartLog("CoSysop", "5", "Sysop") + c.cause + "\r\n");
    EXPECT_EQ(base_.Snapshot(), before);
  }
}

TEST_F(KivranE2eTest, ExitFourWhenTheBaseCannotBeOpened) {
  AddRoadMessages();
  {
    // As root too: a directory is never opened as a file.
    SCOPED_TRACE("lastread.bbs is a directory");
    // The blocks of this test run in order on the same base. From here on there is no lastread.bbs
    // file, which the later snapshots take into account because each is taken inside its own
    // block.
    std::filesystem::remove(base_.Path("lastread.bbs"));
    std::filesystem::create_directory(base_.Path("lastread.bbs"));
    KivranResult r = Kivran(Args({"/B", "5"}));
    EXPECT_EQ(r.exit_code, 4);
    // Only the end of the output is compared here, with the directory followed by the slash the
    // program adds.
    EXPECT_TRUE(r.out.ends_with(
        "Error: Cannot open the message base, result 5 (access denied: "
        "lastread.bbs in " +
        base_.Dir() + "/)\r\n"))
        << r.out;
    std::filesystem::remove(base_.Path("lastread.bbs"));
    // The log is appended to, so it has to go before the next block compares it as a whole.
    std::filesystem::remove(cwd_.Path("KIVRAN.LOG"));
  }
  {
    SCOPED_TRACE("sender not a user");
    FileSnapshot before = base_.Snapshot();
    // /C takes the two words after it as the sender's name.
    KivranResult r = Kivran(Args({"/B", "5", "/C", "Nobody", "Here"}));
    EXPECT_EQ(r.exit_code, 4);
    std::string cause =
        "Cannot open the message base, result -2 (Nobody Here is not a user "
        "of the BBS)";
    EXPECT_EQ(r.out,
              Banner("Nobody Here", "Sysop") + "Error: " + cause + "\r\n");
    EXPECT_EQ(Log(), StartLog("Nobody Here", "5", "Sysop") + cause + "\r\n");
    EXPECT_EQ(base_.Snapshot(), before);
  }
  {
    // The cause is cut at 255 where it is formed; the console line is that
    // very text after "Error: ", not cut again.
    SCOPED_TRACE("a sender name that takes the cause past 255 characters");
    std::filesystem::remove(cwd_.Path("KIVRAN.LOG"));
    const std::string word(120, 'n');
    // 120 + 1 + 120 makes 241 characters. The cause has 41 in front of the name, so the cut at 255
    // falls inside it, after 214 of its characters, and the closing words vanish.
    const std::string sender = word + " " + word;
    std::string cause = ("Cannot open the message base, result -2 (" + sender +
                         " is not a user of the BBS)")
                            .substr(0, 255);
    KivranResult r = Kivran(Args({"/B", "5", "/C", word, word}));
    EXPECT_EQ(r.exit_code, 4);
    // Banner and StartLog do not cut, so the lines are built here. After the 241 characters of the
    // name there is room for 14 more: " will Answer M" on the console and " will Answer B" in the
    // log. The date line is separate and stays whole.
    std::string banner_line =
        (sender + " will Answer Messages Addressed To Sysop").substr(0, 255);
    EXPECT_EQ(r.out, "\r\n\r\n" + kToday + "\r\n" + banner_line +
                         "\r\n\r\nError: " + cause + "\r\n");
    std::string start_line =
        (sender + " will Answer Board 5 Messages Addressed To Sysop")
            .substr(0, 255);
    EXPECT_EQ(Log(), kToday + "\r\n" + start_line + "\r\n" + cause + "\r\n");
  }
  {
    SCOPED_TRACE("users.bbs missing");
    // A missing file gives result 2, unlike the -2 for a name that is not among the users.
    std::filesystem::remove(base_.Path("users.bbs"));
    std::filesystem::remove(cwd_.Path("KIVRAN.LOG"));
    FileSnapshot before = base_.Snapshot();
    KivranResult r = Kivran(Args({"/B", "5"}));
    EXPECT_EQ(r.exit_code, 4);
    const std::string cause =
        "Cannot open the message base, result 2 (file not found: users.bbs "
        "in " +
        base_.Dir() + "/)";
    EXPECT_EQ(r.out, Banner("CoSysop", "Sysop") + "Error: " + cause + "\r\n");
    EXPECT_EQ(Log(), StartLog("CoSysop", "5", "Sysop") + cause + "\r\n");
    EXPECT_EQ(base_.Snapshot(), before);
  }
}

// /W: the watched name of the configuration, then the names of KIVRAN.NAM
// (comments, blank lines and a repeat of a name left out), each on the
// banner and in the log; the scan handles a message to any of them once, in
// the board's order, and answers the very names only.
TEST_F(KivranE2eTest, SeveralWatchedNames) {
  const struct {
    int num;
    const char* from;
    const char* to;
  } messages[] = {{2, "Ann", "Sam Sysop"},
                  {3, "Bob", "Sysop"},
                  {4, "Cy", "Sam Sysop Jr"},  // begins with a name: handled
                  {5, "Di", "Helpdesk"},
                  {6, "Ed", "Nobody"}};  // to no name: not handled
  base_.AddMessage({.num = 1, .board = 5, .from = "Zed", .to = "All"});
  for (const auto& m : messages) {
    base_.AddMessage({.num = static_cast<std::int16_t>(m.num),
                      .board = 5,
                      .from = m.from,
                      .to = m.to,
                      .subject = "S",
                      .date = "12-20-26"});
  }
  base_.SetLastRead(kCoSysopRec, 5, 1);
  cwd_.WriteTextFile("KIVRAN5.Txt", kTemplate);
  cwd_.WriteTextFile("kivran.nam",
                     "; who else kivran answers for\r\n  Sam Sysop  \r\n\r\n"
                     "Sysop\nHelpdesk\r\nSam Sysop\r\n");

  KivranResult r = Kivran(Args({"/B", "5", "/W"}));

  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "\r\n\r\n12-24-26\r\n"
            "CoSysop will Answer Messages Addressed To Sysop\r\n"
            "CoSysop will Answer Messages Addressed To Sam Sysop\r\n"
            "CoSysop will Answer Messages Addressed To Helpdesk\r\n\r\n" +
                LastReadLine("5", 1) + Handled("Ann") + Handled("Bob") +
                Handled("Cy") + Handled("Di") + ClosingLine(6));
  EXPECT_EQ(Log(),
            "12-24-26\r\n"
            "CoSysop will Answer Board 5 Messages Addressed To Sysop\r\n"
            "CoSysop will Answer Board 5 Messages Addressed To Sam Sysop\r\n"
            "CoSysop will Answer Board 5 Messages Addressed To Helpdesk\r\n"
            "Bd 5 12-20-26 Ann  S\r\nBd 5 12-20-26 Bob  S\r\n"
            "Bd 5 12-20-26 Cy  S\r\nBd 5 12-20-26 Di  S\r\n");
  // Replies to Ann, Bob and Di, in that order; the pointer on Di's message.
  const std::vector<MsgIdx> index = base_.ReadIndex();
  ASSERT_EQ(index.size(), 9u);
  EXPECT_EQ(base_.ReadHeader(6).WhoTo.view(), "Ann");
  EXPECT_EQ(base_.ReadHeader(7).WhoTo.view(), "Bob");
  EXPECT_EQ(base_.ReadHeader(8).WhoTo.view(), "Di");
  EXPECT_EQ(base_.ReadLastRead(kCoSysopRec)[4], 5);
}

// Without /W the list is not read: one name, as always.
TEST_F(KivranE2eTest, NameListUnreadWithoutTheOption) {
  base_.AddMessage({.num = 1, .board = 5, .from = "Ann", .to = "Sam Sysop"});
  cwd_.WriteTextFile("KIVRAN.NAM", "Sam Sysop\r\n");
  KivranResult r = Kivran(Args({"/B", "5"}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            Banner("CoSysop", "Sysop") + LastReadLine("5", 1) + ClosingLine(1));
  EXPECT_EQ(Log(), StartLog("CoSysop", "5", "Sysop"));
}

// /W without a readable KIVRAN.NAM: the stop line is the only console line
// (no banner), the cause alone in the log, nothing opened in the base.
TEST_F(KivranE2eTest, NameListThatCannotBeReadStopsBeforeTheBanner) {
  AddRoadMessages();
  const FileSnapshot before = base_.Snapshot();
  KivranResult r = Kivran(Args({"/B", "5", "/A", "/Wanda", "Smith"}));
  const std::string cause =
      "Cannot read the name list KIVRAN.NAM, result 2 (/W given as /Wanda)";
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(r.out, "Error: " + cause + "\r\n");
  EXPECT_EQ(Log(), cause + "\r\n");
  EXPECT_EQ(base_.Snapshot(), before);
}

// The stops of the start that the tests above leave: a damaged counter
// (exit 4, after the banner) and a reply memory of /R that cannot be used
// (exit 5, after the banner and the start-of-run lines). Console, log and
// base pinned to the byte.
TEST_F(KivranE2eTest, StopsOfTheStartAfterTheBanner) {
  const struct {
    const char* name;
    std::function<void(BaseBuilder& base, BaseBuilder& cwd)> make;
    std::vector<std::string> more;
    int code;
    const char* cause;
  } cases[] = {
      {"a damaged counter",
       [](BaseBuilder& base, BaseBuilder&) {
         MsgInfo info = base.Info();
         info.ActiveMsgs[4] = 0;
         base.SetMsgInfo(info);
       },
       {},
       4,
       "The message base is damaged: msginfo.bbs counts 0 active messages on "
       "board 5 while msgidx.bbs lists live ones"},
      {"a reply memory that is a directory",
       [](BaseBuilder&, BaseBuilder& cwd) {
         std::filesystem::create_directory(cwd.Path("KIVRAN.RPL"));
       },
       {"/R", "7"},
       5,
       "Cannot use the reply memory KIVRAN.RPL, result 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder base;
    LayOutSampleBbs(base);
    base.CreateBaseFiles();
    base.AddMessage({.num = 1234, .board = 5, .from = "Joe", .to = "Sysop"});
    base.SetLastRead(kCoSysopRec, 5, 0);
    BaseBuilder cwd;
    cwd.WriteTextFile("KIVRAN5.Txt", kTemplate);
    c.make(base, cwd);
    const FileSnapshot before = base.Snapshot();
    std::vector<std::string> args = {"/D", base.Dir(), "/B", "5"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    KivranResult r = RunKivranProcess(cwd.Dir(), args);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, Banner("CoSysop", "Sysop") + "Error: " + c.cause + "\r\n");
    const Bytes log = cwd.ReadFile("KIVRAN.LOG");
    EXPECT_EQ(std::string(log.begin(), log.end()),
              StartLog("CoSysop", "5", "Sysop") + c.cause + "\r\n");
    EXPECT_EQ(base.Snapshot(), before);
  }
}

// SIGTERM while the run waits for a template that another program holds:
// exit 255 after the exit handlers, nothing posted, no pointer stored.
TEST_F(KivranE2eTest, ExitTwoFiftyFiveOnSigtermWhileWaitingForTheTemplate) {
  AddRoadMessages();
  cwd_.WriteTextFile("KIVRAN5.Txt", kTemplate);
  FileSnapshot before = base_.Snapshot();
  FlockHolder holder(cwd_.Path("KIVRAN5.Txt"), /*exclusive=*/true);
  ASSERT_TRUE(holder.Held());

  KivranProcess p(cwd_.Dir(), Args({"/B", "5"}), KivranProcess::Stdout::kPipe,
                  0, /*capture_errors=*/true);
  ASSERT_TRUE(p.ReadUntil("Responding to Joe Bloggs\r\n")) << p.Output();
  p.Terminate();
  int code = p.Wait();

  EXPECT_EQ(code, 255);
  EXPECT_EQ(p.Output(), Banner("CoSysop", "Sysop") + LastReadLine("5", 1230) +
                            "Responding to Joe Bloggs\r\n");
  EXPECT_EQ(p.Errors(), "kivran: stopped by SIGTERM\n");
  EXPECT_EQ(Log(),
            StartLog("CoSysop", "5", "Sysop") + "Stopped by SIGTERM\r\n");
  EXPECT_EQ(base_.Snapshot(), before);
}

TEST_F(KivranE2eTest, RunTimeErrorWhenStandardOutputIsGone) {
  AddRoadMessages();
  FileSnapshot before = base_.Snapshot();
  KivranProcess p(cwd_.Dir(), Args({"/B", "5"}),
                  KivranProcess::Stdout::kBroken);
  // Exit code 101 is shared by failed writes to the console and to the run log; the tests tell
  // them apart by what was left behind.
  EXPECT_EQ(p.Wait(), 101);
  // The first console line (the banner) failed: nothing came after it.
  EXPECT_FALSE(cwd_.Exists("KIVRAN.LOG"));
  EXPECT_EQ(base_.Snapshot(), before);
}

TEST_F(KivranE2eTest, RunTimeErrorWhenTheRunLogCannotBeWritten) {
  AddRoadMessages();
  // A log that has reached the size no file may grow past: its first write
  // fails as on a full disk (the base files stay well below it).
  constexpr long kLimit = 16384;
  cwd_.WriteTextFile("KIVRAN.LOG", std::string(kLimit, 'x'));
  FileSnapshot before = base_.Snapshot();
  KivranResult r = RunKivranProcess(cwd_.Dir(), Args({"/B", "5"}), kLimit);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.out, Banner("CoSysop", "Sysop") +
                       "Runtime error 101 at KIVRAN.LOG write.\r\n");
  EXPECT_EQ(base_.Snapshot(), before);
}

// Every entry of `dir` with its bytes and modification time.
std::map<std::string, std::pair<Bytes, std::filesystem::file_time_type>>
DirState(const std::string& dir) {
  std::map<std::string, std::pair<Bytes, std::filesystem::file_time_type>> out;
  // A directory's own modification time changes when an entry is added or removed, so this catches
  // even a file that was created and deleted again during the run.
  out["."] = {{}, std::filesystem::last_write_time(dir)};
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    // The extra parentheses around the first iterator keep the line from being parsed as a
    // function declaration.
    Bytes bytes((std::istreambuf_iterator<char>(in)),
                std::istreambuf_iterator<char>());
    out[e.path().filename().string()] = {bytes, e.last_write_time()};
  }
  return out;
}

// The help words, alone anywhere on the line, print the usage or the
// version and end with 0; nothing in the BBS directory or the current one
// is created, changed or touched.
TEST_F(KivranE2eTest, HelpWordsPrintAndOpenNothing) {
  AddRoadMessages();
  cwd_.WriteTextFile("KIVRAN5.Txt", kTemplate);
  // The words count wherever they stand, even after /A, where --version could have been taken as
  // part of a name.
  const struct {
    std::vector<std::string> words;
    bool version;
  } cases[] = {
      {{"--help"}, false},
      {{"/B", "5", "-h"}, false},
      {{"/?", "/B", "5"}, false},
      {{"--version"}, true},
      {{"/A", "--version", "x"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    // Taken anew for each row, right before the run, so that a difference can be traced to that
    // one call.
    const auto base_before = DirState(base_.Dir());
    const auto cwd_before = DirState(cwd_.Dir());
    KivranResult r = Kivran(Args(c.words));
    EXPECT_EQ(r.exit_code, 0);
    if (c.version) {
      EXPECT_EQ(r.out, "kivran 1.0.0\r\n");
    } else {
      // The usage is checked by its opening and a few passages, not as a whole, so other wording
      // can change without breaking the test. The version output is compared in full.
      EXPECT_TRUE(r.out.starts_with("kivran 1.0.0: answers the mail"));
      EXPECT_NE(r.out.find("\r\nUsage: kivran [/D path]"), std::string::npos);
      EXPECT_NE(r.out.find("Every other invocation is a live run"),
                std::string::npos);
      EXPECT_NE(r.out.find("  5    the board's template"), std::string::npos);
      // Every line ends with CR LF, and no LF stands alone.
      EXPECT_TRUE(r.out.ends_with("\r\n"));
      for (std::size_t at = r.out.find('\n'); at != std::string::npos;
           at = r.out.find('\n', at + 1)) {
        // Must come before the look at the previous character: with an LF at position 0, at - 1
        // would wrap around to a huge index.
        ASSERT_GT(at, 0u);
        EXPECT_EQ(r.out[at - 1], '\r');
      }
    }
    EXPECT_EQ(DirState(base_.Dir()), base_before);
    EXPECT_EQ(DirState(cwd_.Dir()), cwd_before);
  }
  // A word that merely begins like one is no help word: a live run.
  EXPECT_TRUE(Kivran(Args({"/B", "5", "--helpme"}))
                  .out.starts_with(Banner("CoSysop", "Sysop")));
}

}  // namespace
}  // namespace kivran
