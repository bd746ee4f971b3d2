// What an answering robot adds to a reply: the routing lines of netmail, the
// macros of personal replies (/M), and, on whole runs on a FakeHost, the
// once-per-sender memory (/R).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "msgbase/base_state.h"
#include "msgbase/config.h"
#include "msgbase/post.h"
#include "responder/kludges.h"
#include "responder/reply.h"
#include "responder/reply_memory.h"
#include "responder/run.h"
#include "testing/base_builder.h"
#include "testing/fake_host.h"
#include "testing/lock_holder.h"
#include "testing/program_state.h"
#include "testing/sample_bbs.h"

namespace kivran {
namespace {

using Lines = std::vector<std::string>;

// Board numbers count from 1, so the fixture sets the type of board n at Boards()[n - 1]. The type
// decides which extra lines a reply gets: routing lines on netmail, tear and origin lines on
// echomail, neither on a local board.
constexpr std::uint8_t kNet = 1;
constexpr std::uint8_t kEcho = 5;
constexpr std::uint8_t kLocal = 9;

// The BBS name is fixed because the expected origin lines quote it; tests that need another one
// call MakeQuickCfg themselves.
QuickCfg MakeConfig(std::int16_t zone, std::int16_t net, std::int16_t node,
                    std::int16_t point) {
  return MakeQuickCfg("Night Owl BBS", zone, net, node, point);
}

// Both forms of a template line get the same uncut text, so one template serves with and without
// macros. The lines given must fit the template's arrays.
ReplyTemplate MakeTemplate(const Lines& lines) {
  ReplyTemplate tpl;
  for (const std::string& l : lines) {
    tpl.TemplateLines[tpl.TemplateCount] = l;
    tpl.RawLines[tpl.TemplateCount] = l;
    ++tpl.TemplateCount;
  }
  return tpl;
}

// These tests call ComposeReply directly on a hand-made run and answered message, without a
// message base. The board types live in program-wide state, which is why that state is reset both
// before and after each test.
class ComposeTest : public ::testing::Test {
 protected:
  ComposeTest() {
    ResetProgramState();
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
    // The sender's address in the header is 2:240/9, in the same zone and net as our own 2:240/5.
    // A reply addressed anywhere else must therefore have taken its address from the message text.
    answered_.Hdr.OrigZone = 2;
    answered_.Hdr.OrigNet = 240;
    answered_.Hdr.OrigNode = 9;
  }
  ~ComposeTest() override { ResetProgramState(); }

  // The run keeps its board both as a number and as text, and the two have to agree: the type is
  // looked up by number, while @BOARD@ must come out as the matching text.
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
  // An INTL line names the destination first and the origin second, so the answered "2:240/5
  // 1:123/45" comes back reversed and wins over the header's 2:240/9. A header zone of 0 is
  // replaced by our own zone. Points do not appear in INTL: the sender's FMPT becomes our TOPT,
  // and our own point goes out as FMPT. "\x01" and "FMPT" are separate literals because F is a hex
  // digit and would be drawn into the escape.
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
    // The zone follows the configuration of the case (3 in the third one), while net 240 and node
    // 5 are the same in all of them.
    EXPECT_EQ(reply.Header.OrigZone, c.cfg.AddrZone());
    EXPECT_EQ(reply.Header.OrigNet, 240);
    EXPECT_EQ(reply.Header.OrigNode, 5);
  }
}

TEST_F(ComposeTest, EchomailAndLocalRepliesCarryNoRoutingLines) {
  // The answered text carries routing lines on purpose: off netmail they must neither be echoed
  // into the reply nor fill its destination.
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
  // Just the first line is compared here, since tear and origin lines follow it on echomail.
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
  // Macros are expanded first, then the line is cut to 70, then tear and origin lines are looked
  // for. So 62 x's and the ten letters of "Joe Bloggs" make 72 and lose two. The line beginning
  // with @@ has 72 characters and 71 once @@ becomes @, so it loses its z; cut before expansion it
  // would have ended with 68 y's instead of 69. @@FROM@ gives a plain @FROM@, because the pair is
  // used up before a macro could start.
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
    // The sender and subject are picked by how the case name begins, so renaming a case can change
    // its input. Both are set on each pass, so nothing carries over to the next case.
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
  // Left as they are, the CR would end the line and the \x01 would start a control line of the
  // sender's making, here a false MSGID. As blanks they keep the whole subject inside one line of
  // text.
  answered_.Hdr.Subject = "Line\rtwo\x01MSGID: 1:1/1 1";
  ComposedReply reply =
      ComposeReply(run_, answered_, MakeTemplate({"Re: @SUBJECT@"}));
  EXPECT_EQ(reply.Lines, (Lines{"\x01INTL 2:240/9 2:240/5\r\n",
                                "Re: Line two MSGID: 1:1/1 1\r\n"}));
}

TEST_F(ComposeTest, WithoutPersonalRepliesMacrosStayAsWritten) {
  OnBoard(kLocal);
  // With macros off the cut falls on the text as written, so the second line loses its @FROM@
  // whole and @@ stays two characters.
  ComposedReply reply = ComposeReply(
      run_, answered_,
      MakeTemplate({"Dear @FROM@ @@", std::string(70, 'a') + "@FROM@"}));
  EXPECT_EQ(reply.Lines,
            (Lines{"Dear @FROM@ @@\r\n", std::string(70, 'a') + "\r\n"}));
}

// One reply composed over the one before, as a run does: each step gives
// its own lines, however the board kind, the macros, the template, the
// configuration or the links differ from the step before.
TEST_F(ComposeTest, AReplyComposedOverAnotherKeepsNothingOfIt) {
  const std::string tear = "---   / Kivran/   \r\n";
  const std::string origin = " * Origin: Night Owl BBS (2:240/5.0)\r\n";
  struct Step {
    const char* name;
    std::uint8_t board;
    bool personal;
    bool linked;
    const char* from;
    const char* origin_text;
    Lines tpl;
    Lines lines;
  };
  // The order matters, as each step is checked against what the one before left in the same reply.
  // For example, six lines of linked echomail are followed by two local ones, and the same
  // template comes with macros, with another sender and then without macros. Only the second step
  // is linked; its MSGID shows eight zeros where a posted reply has its serial.
  const Step steps[] = {
      {"netmail to a point",
       kNet,
       false,
       false,
       "Ann",
       "Night Owl BBS",
       {"Hi", "Bye"},
       {"\x01INTL 2:240/9 2:240/5\r\n", "\x01TOPT 5\r\n", "Hi\r\n", "Bye\r\n"}},
      {"linked echomail",
       kEcho,
       false,
       true,
       "Ann",
       "Night Owl BBS",
       {"Hi", "Bye"},
       {"\x01MSGID: 2:240/5 00000000\r\n", "Hi\r\n", "Bye\r\n", "\r\n", tear,
        origin}},
      {"local, fewer lines",
       kLocal,
       false,
       false,
       "Ann",
       "Night Owl BBS",
       {"Hi", "Bye"},
       {"Hi\r\n", "Bye\r\n"}},
      {"macros",
       kLocal,
       true,
       false,
       "Ann",
       "Night Owl BBS",
       {"Dear @FROM@"},
       {"Dear Ann\r\n"}},
      {"macros, another sender",
       kLocal,
       true,
       false,
       "Joe Bloggs",
       "Night Owl BBS",
       {"Dear @FROM@"},
       {"Dear Joe Bloggs\r\n"}},
      {"no macros",
       kLocal,
       false,
       false,
       "Joe Bloggs",
       "Night Owl BBS",
       {"Dear @FROM@"},
       {"Dear @FROM@\r\n"}},
      {"another template",
       kLocal,
       false,
       false,
       "Ann",
       "Night Owl BBS",
       {"Thanks"},
       {"Thanks\r\n"}},
      {"echomail",
       kEcho,
       false,
       false,
       "Ann",
       "Night Owl BBS",
       {"Thanks"},
       {"Thanks\r\n", "\r\n", tear, origin}},
      {"echomail, another origin",
       kEcho,
       false,
       false,
       "Ann",
       "Day Owl BBS",
       {"Thanks"},
       {"Thanks\r\n", "\r\n", tear, " * Origin: Day Owl BBS (2:240/5.0)\r\n"}},
  };
  // The same text is answered in all steps, yet its point may show up as TOPT on the netmail step
  // alone. It has no MSGID, so the linked step gets no REPLY line.
  answered_.Text =
      "\x01"
      "FMPT 5\r";
  ComposedReply reply;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    OnBoard(s.board);
    run_.Personal = s.personal;
    run_.Linked = s.linked;
    run_.Config = MakeQuickCfg(s.origin_text, 2, 240, 5, 0);
    answered_.Hdr.WhoFrom = s.from;
    // This form writes into a reply the caller keeps, which is what lets old lines, links or
    // addresses survive by mistake.
    ComposeReply(run_, answered_, MakeTemplate(s.tpl), &reply);
    EXPECT_EQ(reply.Lines, s.lines);
    EXPECT_EQ(reply.Linked, s.linked);
    EXPECT_EQ(reply.SerialAt.has_value(), s.linked);
    EXPECT_EQ(reply.Header.WhoTo, s.from);
    // The 9 set by the netmail step must be back to 0 from the second step on.
    EXPECT_EQ(reply.Header.DestNode, s.board == kNet ? 9 : 0);
  }
}

// Whole runs in this process on a FakeHost, whose clock can be set: the BBS
// has board 5 echomail with 1230 to All and 1234 from Joe Bloggs to Sysop;
// CoSysop's pointer of board 5 is at 1230. The current directory is a
// temporary one holding the template of board 5.
class OnceTest : public ::testing::Test {
 protected:
  OnceTest() {
    LayOutSampleBbs(base_);
    base_.AddMessage({.num = 1230, .board = 5, .from = "Ann", .to = "All"});
    AddFromJoe(1234);
    // With the pointer at 1230, a run starts its check after that message and finds 1234 as the
    // first one to answer.
    base_.SetLastRead(1, 5, 1230);
    cwd_.WriteTextFile("KIVRAN5.Txt", "Thanks.\r\n");
    std::filesystem::current_path(cwd_.Dir());
  }
  ~OnceTest() override {
    // old_cwd_ was taken by its member initializer, before the constructor body changed directory.
    // Going back here comes before the members are destroyed, so the process is not left inside a
    // temporary directory.
    std::filesystem::current_path(old_cwd_);
    Reset();
  }

  static void Reset() { ResetProgramState(); }

  // A message from Joe Bloggs to Sysop; returns its index position.
  int AddFromJoe(std::int16_t num, const std::string& text = "",
                 std::uint8_t board = 5) {
    // The origin 1:123/45 matches the INTL and MSGID lines that the link tests put into the text.
    return base_.AddMessage({.num = num,
                             .board = board,
                             .from = "Joe Bloggs",
                             .to = "Sysop",
                             .subject = "Hours",
                             .date = "12-20-26",
                             .text = text,
                             .orig_zone = 1,
                             .orig_net = 123,
                             .orig_node = 45});
  }

  // kivran /D <base> /B <board> + `more` on day `day` of December 2026:
  // its exit code. The console of the run is in Console().
  int Main(int day, std::vector<std::string> more,
           const std::string& board = "5") {
    // Each call stands for a new start of the program. With the state reset, a later run knows of
    // earlier replies only through the files they left, which is what the tests of several runs
    // depend on.
    Reset();
    host_->ClearConsole();
    // unix_time_ replaces the Unix time alone; the calendar date still comes from `day`. A test
    // can thus turn back the clock behind the serials without changing the dates in log and
    // memory.
    host_->SetNow({.year = 2026,
                   .month = 12,
                   .day = day,
                   .hour = 9,
                   .unix_time = unix_time_ ? *unix_time_ : UnixTime(day)});
    std::vector<std::string> args = {"kivran", "/D", base_.Dir(), "/B", board};
    args.insert(args.end(), more.begin(), more.end());
    // The pointers refer to the strings in args, so args must not change or go away until the run
    // is over.
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& a : args) argv.push_back(a.c_str());
    // A run that gives no stop code becomes -1, which none of the tests expects, so it cannot pass
    // for a normal exit with 0.
    return StopCode(
               [&] { KivranMain(static_cast<int>(argv.size()), argv.data()); })
        .value_or(-1);
  }

  // 09:00 UTC of day `day` of December 2026.
  static std::int64_t UnixTime(int day) {
    // For day 24 the day number is 20811, so the result is 20811 * 86400 + 32400 = 1798102800.
    return std::int64_t{DayNumber(2026, 12, day)} * 86400 + 9 * 3600;
  }

  std::string Console() { return host_->Console(); }
  std::string Memory() const {
    return cwd_.Exists("KIVRAN.RPL") ? Text(cwd_.ReadFile("KIVRAN.RPL"))
                                     : "<none>";
  }
  std::string Log() const { return Text(cwd_.ReadFile("KIVRAN.LOG")); }
  static std::string Text(const std::vector<std::uint8_t>& b) {
    return std::string(b.begin(), b.end());
  }
  // The numbers of the messages on board 5 from CoSysop: the replies.
  std::vector<int> Replies() const {
    std::vector<int> nums;
    const std::vector<MsgIdx> idx = base_.ReadIndex();
    // Index and headers run in parallel, so position p gives both the number and the sender of one
    // message. Numbers come back in the order of posting.
    for (std::size_t p = 0; p < idx.size(); ++p) {
      if (base_.ReadHeader(static_cast<int>(p)).WhoFrom == "CoSysop") {
        nums.push_back(idx[p].MsgNum);
      }
    }
    return nums;
  }

  // This is all a run prints before it takes up its board, so it is what remains when the run
  // stops over its memory file.
  static std::string Banner(const std::string& day) {
    return "\r\n\r\n12-" + day +
           "-26\r\nCoSysop will Answer Messages Addressed To Sysop\r\n\r\n";
  }

  std::filesystem::path old_cwd_ = std::filesystem::current_path();
  // The Unix time of the runs, when not the one of their day.
  std::optional<std::int64_t> unix_time_;
  ScopedFakeHost host_;
  BaseBuilder base_;
  BaseBuilder cwd_;
};

// `ptr` is the last-read pointer the run starts from and `high` the last message it checked. The
// text is compared byte for byte, so the odd spellings in it belong to the expected output.
std::string RunConsole(const std::string& day, int ptr,
                       const std::string& middle, int high) {
  return "\r\n\r\n12-" + day +
         "-26\r\nCoSysop will Answer Messages Addressed To Sysop\r\n\r\n"
         "KIVRan`s Last Read Msg on Board 5 Was " +
         std::to_string(ptr) + "\r\n" + middle +
         "Last Msg checked by KIVRan was " + std::to_string(high) + "\r\n";
}

const std::string kJoe =
    "Responding to Joe Bloggs\r\nUpdateing  KIVRan.Log\r\n";
// The date here is that of the answered message and not of the run, so the line is the same on
// whatever day the run takes place.
const std::string kLogJoe = "Bd 5 12-20-26 Joe Bloggs  Hours\r\n";

std::string StartLog(const std::string& day) {
  return "12-" + day +
         "-26\r\nCoSysop will Answer Board 5 Messages Addressed To Sysop\r\n";
}

TEST_F(OnceTest, ASenderIsAnsweredThenSkippedWithinTheIntervalThenAnswered) {
  EXPECT_EQ(Main(24, {"/R", "7"}), 0);
  EXPECT_EQ(Console(), RunConsole("24", 1230, kJoe, 1234));
  EXPECT_EQ(Memory(), "5\t2026-12-24\tJoe Bloggs\r\n");
  // The reply gets the next free number after 1234. It lies above the last message checked, so the
  // next run starts from 1234 and not from the reply.
  EXPECT_EQ(Replies(), std::vector<int>{1235});

  AddFromJoe(1236);
  // 27 - 24 = 3 days, less than 7, so nothing is posted. The message still counts as checked: the
  // third run starts from 1236 and does not come back to it.
  EXPECT_EQ(Main(27, {"/R", "7"}), 0);
  EXPECT_EQ(Console(), RunConsole("27", 1234,
                                  "Responding to Joe Bloggs\r\n"
                                  "Already answered 3 days ago\r\n"
                                  "Updateing  KIVRan.Log\r\n",
                                  1236));
  EXPECT_EQ(Replies(), std::vector<int>{1235});
  EXPECT_EQ(Memory(), "5\t2026-12-24\tJoe Bloggs\r\n");

  // Seven days on the sender is answered again; the old line goes a day
  // later, at the start of the next run.
  AddFromJoe(1237);
  EXPECT_EQ(Main(31, {"/R", "7"}), 0);
  EXPECT_EQ(Console(), RunConsole("31", 1236, kJoe, 1237));
  EXPECT_EQ(Replies(), (std::vector<int>{1235, 1238}));
  EXPECT_EQ(Memory(),
            "5\t2026-12-24\tJoe Bloggs\r\n5\t2026-12-31\tJoe Bloggs\r\n");

  // A skipped message is logged like an answered one, with the reason on a line below it.
  EXPECT_EQ(Log(), StartLog("24") + kLogJoe + StartLog("27") + kLogJoe +
                       "Already answered 3 days ago\r\n" + StartLog("31") +
                       kLogJoe);
}

TEST_F(OnceTest, TwoMessagesOfOneSenderInOneRunGetOneReply) {
  AddFromJoe(1236);
  // The second message is met in the same run, after the reply to the first one has been
  // remembered. 0 days ago is less than 1, so even the shortest interval that holds anything back
  // covers it.
  EXPECT_EQ(Main(24, {"/R", "1"}), 0);
  EXPECT_EQ(Console(), RunConsole("24", 1230,
                                  kJoe + "Responding to Joe Bloggs\r\n"
                                         "Already answered 0 days ago\r\n"
                                         "Updateing  KIVRan.Log\r\n",
                                  1236));
  EXPECT_EQ(Replies(), std::vector<int>{1237});
}

TEST_F(OnceTest, ZeroDaysAndNoOptionAnswerEveryMessage) {
  AddFromJoe(1236);
  // With 0 days nothing is held back, but each reply is still written down, which is why the same
  // line appears twice.
  EXPECT_EQ(Main(24, {"/R", "0"}), 0);
  EXPECT_EQ(Replies(), (std::vector<int>{1237, 1238}));
  EXPECT_EQ(Memory(),
            "5\t2026-12-24\tJoe Bloggs\r\n5\t2026-12-24\tJoe Bloggs\r\n");
  // Emptying the file first makes a line written by the next run visible, and that run must add
  // none.
  cwd_.WriteTextFile("KIVRAN.RPL", "");
  AddFromJoe(1239);
  EXPECT_EQ(Main(24, {}), 0);
  EXPECT_EQ(Replies(), (std::vector<int>{1237, 1238, 1240}));
  EXPECT_EQ(Memory(), "");  // without /R it is not touched
}

TEST_F(OnceTest, BoardsAreKeptApart) {
  cwd_.WriteTextFile("KIVRAN.RPL", "3\t2026-12-23\tJoe Bloggs\r\n");
  // Joe's reply on board 3 is just one day old and would hold him back there; on board 5 it counts
  // for nothing and stays in the file.
  EXPECT_EQ(Main(24, {"/R", "7"}), 0);
  EXPECT_EQ(Replies(), std::vector<int>{1235});
  EXPECT_EQ(Memory(),
            "3\t2026-12-23\tJoe Bloggs\r\n5\t2026-12-24\tJoe Bloggs\r\n");
}

TEST_F(OnceTest, ADamagedLineIsKeptWithOneConsoleLine) {
  cwd_.WriteTextFile("KIVRAN.RPL",
                     "5\t2026-12-23\tJoe Bloggs\r\ngarbage\r\n5\tx\tAnn\r\n");
  EXPECT_EQ(Main(24, {"/R", "7"}), 0);
  const std::string banner =
      "\r\n\r\n12-24-26\r\nCoSysop will Answer Messages Addressed To "
      "Sysop\r\n\r\n";
  // RunConsole begins with the same banner, which is cut off here so that the notice can stand
  // between the banner and the line on the last read message. The good first line still works: Joe
  // was answered 1 day ago and is skipped.
  EXPECT_EQ(Console(), banner +
                           "KIVRAN.RPL holds 2 damaged line(s), kept and not "
                           "used (the first is line 2)\r\n" +
                           RunConsole("24", 1230,
                                      "Responding to Joe Bloggs\r\n"
                                      "Already answered 1 days ago\r\n"
                                      "Updateing  KIVRan.Log\r\n",
                                      1234)
                               .substr(banner.size()));
  EXPECT_EQ(Memory(), "5\t2026-12-23\tJoe Bloggs\r\ngarbage\r\n5\tx\tAnn\r\n");
}

TEST_F(OnceTest, AMemoryHeldByAnotherProgramIsWaitedForThenStopsTheRun) {
  cwd_.WriteTextFile("KIVRAN.RPL", "");
  {
    FlockHolder holder(cwd_.Path("KIVRAN.RPL"), /*exclusive=*/false);
    ASSERT_TRUE(holder.Held());
    // The second pause frees the file, so the run goes on as if nothing had held it.
    host_->OnPause([&](int n) {
      if (n == 2) holder.Release();
    });
    EXPECT_EQ(Main(24, {"/R", "7"}), 0);
    EXPECT_EQ(host_->Pauses().size(), 2u);
    EXPECT_EQ(Replies(), std::vector<int>{1235});
  }
  // The handler refers to the holder of the block above, which no longer exists; it has to go
  // before the next run pauses.
  host_->OnPause(nullptr);
  AddFromJoe(1236);
  // Just 1236 is left to check. On the 31st Joe's reply is 7 days old, so he would be answered if
  // the memory could be read; an unchanged base therefore shows that the run stopped first.
  base_.SetLastRead(1, 5, 1235);
  const FileSnapshot before = base_.Snapshot();
  FlockHolder holder(cwd_.Path("KIVRAN.RPL"), /*exclusive=*/true);
  ASSERT_TRUE(holder.Held());
  // The DOS code of the failed load becomes the exit code, and the error line shows the same
  // number.
  EXPECT_EQ(Main(31, {"/R", "7"}), 5);
  EXPECT_EQ(Console(), Banner("31") +
                           "Error: Cannot use the reply memory KIVRAN.RPL, "
                           "result 5\r\n");
  EXPECT_EQ(base_.Snapshot(), before);
}

TEST_F(OnceTest, AMemoryThatCannotBeWrittenAfterAPostStopsTheRun) {
  // The append after the post finds the memory held: the reply stays
  // posted, the run stops.
  std::unique_ptr<FlockHolder> holder;
  // "Responding" is printed after the memory was loaded and before the reply is posted. Taking the
  // lock at that moment lets the load succeed and makes the append after the post fail.
  host_->OnConsole([&](std::string_view bytes) {
    if (bytes.starts_with("Responding")) {
      holder = std::make_unique<FlockHolder>(cwd_.Path("KIVRAN.RPL"), true);
    }
  });
  EXPECT_EQ(Main(24, {"/R", "7"}), 5);
  // Without this check the test could pass for another reason, with the lock never taken.
  ASSERT_TRUE(holder && holder->Held());
  holder->Release();
  EXPECT_EQ(Replies(), std::vector<int>{1235});
  EXPECT_EQ(Memory(), "");
  EXPECT_TRUE(Console().ends_with(
      "Responding to Joe Bloggs\r\nError: Cannot use the reply memory "
      "KIVRAN.RPL, result 5\r\n"));
}

TEST_F(OnceTest, APostThatFailsLeavesNoMemoryOfIt) {
  // Holding the lock range of the base's info file keeps the run from posting, while its memory
  // file stays free.
  RangeLockHolder other(base_.Path("msginfo.bbs"), kBaseLockStart,
                        kBaseLockLength, RangeLockHolder::Kind::kOfd);
  ASSERT_TRUE(other.Held());
  EXPECT_EQ(Main(24, {"/R", "7"}), 1);
  EXPECT_EQ(Replies(), std::vector<int>{});
  // The file exists because loading created it, but a line is added after a successful post only.
  // Written earlier, it would keep Joe from an answer he never got.
  EXPECT_EQ(Memory(), "");
}

// /L on whole runs: the text, both headers and KIVRAN.SEQ.
class LinkTest : public OnceTest {
 protected:
  // The serial file lies in the directory of the message base, unlike KIVRAN.RPL, which is in the
  // current directory.
  std::string Serial() const { return Text(base_.ReadFile("KIVRAN.SEQ")); }
  static std::string Hex(std::int64_t v) {
    return SerialText(static_cast<std::uint32_t>(v)).str();
  }
};

// This is a whole echomail reply without links: the template line, a blank line, tear and origin.
// Linked replies have their MSGID and REPLY lines in front of it.
const std::string kEchoEnd =
    "Thanks.\r\n\r\n---   / Kivran/   \r\n"
    " * Origin: Night Owl BBS (2:240/5.0)\r\n";

TEST_F(LinkTest, EchomailRepliesCarryMsgIdAndReplyAndLinkTheHeaders) {
  // 1234 has no text; 1236 has a MSGID.
  const int with_id =
      AddFromJoe(1236, "\x01MSGID: 1:123/45 0badcafe\rCan you help?\r");
  EXPECT_EQ(Main(24, {"/L"}), 0);
  const std::string s1 = Hex(UnixTime(24));
  // Both replies fall within one second of the clock, so the second takes the first serial plus
  // one.
  const std::string s2 = Hex(UnixTime(24) + 1);
  EXPECT_EQ(Replies(), (std::vector<int>{1237, 1238}));
  // 1234 has no MSGID to refer to, so its reply carries its own MSGID and no REPLY line. The
  // headers are linked all the same.
  EXPECT_EQ(base_.ReadText(3), "\x01MSGID: 2:240/5 " + s1 + "\r\n" + kEchoEnd);
  EXPECT_EQ(base_.ReadText(4), "\x01MSGID: 2:240/5 " + s2 +
                                   "\r\n\x01REPLY: 1:123/45 0badcafe\r\n" +
                                   kEchoEnd);
  // The file keeps the last serial given out, which the next run has to go beyond.
  EXPECT_EQ(Serial(), s2 + "\r\n");
  // Each reply names what it answers; each answered message its reply.
  const std::vector<std::uint8_t> hdrs = base_.ReadFile("msghdr.bbs");
  auto at = [&](int pos, std::size_t offset) {
    // Within a header, offset 2 holds the number of the message it answers and offset 4 that of
    // its reply; 0 means no link. Positions 0 to 2 are 1230, 1234 and 1236, and the replies follow
    // at 3 and 4.
    return GetInt16(hdrs, static_cast<std::size_t>(pos) * kMsgHdrSize + offset);
  };
  EXPECT_EQ(at(3, 2), 1234);
  EXPECT_EQ(at(1, 4), 1237);
  EXPECT_EQ(at(4, 2), 1236);
  EXPECT_EQ(at(with_id, 4), 1238);
  // Nothing else of the answered headers changed.
  EXPECT_EQ(at(1, 2), 0);
  EXPECT_EQ(at(with_id, 2), 0);
  EXPECT_EQ(at(0, 4), 0);
}

TEST_F(LinkTest, SerialsStayUniqueOverRunsInOneSecond) {
  EXPECT_EQ(Main(24, {"/L"}), 0);
  AddFromJoe(1236);
  EXPECT_EQ(Main(24, {"/L"}), 0);  // the same second
  AddFromJoe(1238);
  // The clock now lies far below the stored serial. The run must go on from the stored one, or
  // serials already used would come up again as the clock moves forward.
  unix_time_ = 1000;  // a clock gone back
  EXPECT_EQ(Main(24, {"/L"}), 0);
  std::vector<std::string> serials;
  // Each run adds one reply after the message it answers, so the replies stand at every second
  // position from 2.
  for (int pos : {2, 4, 6}) {
    std::string text = base_.ReadText(pos);
    ASSERT_TRUE(text.starts_with("\x01MSGID: 2:240/5 ")) << text;
    // The \x01, "MSGID: ", the address 2:240/5 and a blank take 1 + 7 + 7 + 1 = 16 characters, and
    // the serial is the 8 hex digits after them.
    serials.push_back(text.substr(16, 8));
  }
  EXPECT_EQ(serials,
            (std::vector<std::string>{Hex(UnixTime(24)), Hex(UnixTime(24) + 1),
                                      Hex(UnixTime(24) + 2)}));
}

TEST_F(LinkTest, NetmailRepliesCarryTheRoutingLinesFirst) {
  base_.SetLastRead(1, 3, 0);
  base_.AddMessage({.num = 1231, .board = 3, .from = "Zed", .to = "All"});
  // The text names the point twice, in FMPT and in the MSGID. TOPT is made from the first, while
  // REPLY repeats the MSGID value as it stands, point included.
  AddFromJoe(1235,
             "\x01INTL 2:240/5 1:123/45\r\x01"
             "FMPT 6\r\x01MSGID: 1:123/45.6 "
             "00000001\rHi\r",
             3);
  cwd_.WriteTextFile("KIVRAN3.Txt", "Thanks.\r\n");
  // The first "3" is the number of days for /R, the second the board. The routing lines must come
  // before MSGID and REPLY, and netmail gets neither tear nor origin line.
  EXPECT_EQ(Main(24, {"/L", "/R", "3"}, "3"), 0);
  const std::vector<MsgIdx> idx = base_.ReadIndex();
  ASSERT_EQ(idx.back().MsgNum, 1236);
  EXPECT_EQ(base_.ReadText(static_cast<int>(idx.size()) - 1),
            "\x01INTL 1:123/45 2:240/5\r\n\x01TOPT 6\r\n\x01MSGID: 2:240/5 " +
                Hex(UnixTime(24)) +
                "\r\n\x01REPLY: 1:123/45.6 00000001\r\nThanks.\r\n");
  EXPECT_EQ(Memory(), "3\t2026-12-24\tJoe Bloggs\r\n");
}

TEST_F(LinkTest, ALinkIsLeftOutWhenTheAnsweredHeaderChanged) {
  // Between the scan's read and the post, another program renumbers the
  // header at 1234's position.
  host_->OnConsole([&](std::string_view bytes) {
    if (bytes.starts_with("Responding")) {
      // The byte changed is the first of the second header, the one at 1234's position, so the
      // header no longer matches the message the scan read.
      base_.CorruptByte("msghdr.bbs", kMsgHdrSize, 0x55);
    }
  });
  // Taken before the run, this copy lacks the byte planted during it, so that byte is put in by
  // hand below before comparing.
  const std::vector<std::uint8_t> before = base_.ReadFile("msghdr.bbs");
  EXPECT_EQ(Main(24, {"/L"}), 0);
  EXPECT_EQ(Replies(), std::vector<int>{1235});
  const std::vector<std::uint8_t> hdrs = base_.ReadFile("msghdr.bbs");
  EXPECT_EQ(GetInt16(hdrs, 2 * kMsgHdrSize + 2), 0);  // the reply: no link
  std::vector<std::uint8_t> answered_before(before.begin(),
                                            before.begin() + 2 * kMsgHdrSize);
  answered_before[kMsgHdrSize] = 0x55;
  // Apart from the planted byte the two older headers are as they were: no link was written into a
  // header that now belongs to another message.
  EXPECT_EQ(
      std::vector<std::uint8_t>(hdrs.begin(), hdrs.begin() + 2 * kMsgHdrSize),
      answered_before);
  // The reply is still posted with its MSGID; what is dropped is the link between the headers.
  EXPECT_TRUE(base_.ReadText(2).starts_with("\x01MSGID: "));
}

TEST_F(LinkTest, AReplyLineOfAnyLengthKeepsItsLineEnd) {
  // MSGID values of 246 characters and more: the REPLY line is cut so that
  // its CR LF stays, and the template's first line is a line of its own.
  const std::string v246 = "1:123/45 " + std::string(237, 'v');
  const std::string v300 = "1:123/45 " + std::string(291, 'w');
  AddFromJoe(1236, "\x01MSGID: " + v246 + "\rHi\r");
  AddFromJoe(1237, "\x01MSGID: " + v300 + "\rHi\r");
  EXPECT_EQ(Main(24, {"/L"}), 0);
  const int last = static_cast<int>(base_.ReadIndex().size()) - 1;
  // The replies come in the order of the messages answered, so the last one refers to v300 and the
  // one before it to v246.
  for (int pos : {last - 1, last}) {
    const std::string text = base_.ReadText(pos);
    const std::size_t at = text.find("\x01REPLY: ");
    ASSERT_NE(at, std::string::npos) << text;
    // 253 characters and CR LF: the 255 of a line.
    EXPECT_EQ(text.substr(at + 253), "\r\n" + kEchoEnd);
    EXPECT_EQ(text.substr(at, 253),
              ("\x01REPLY: " + (pos == last ? v300 : v246)).substr(0, 253));
  }
}

TEST_F(LinkTest, LocalRepliesAreLinkedWithoutMsgId) {
  base_.SetBoardType(7, 2);
  base_.AddMessage({.num = 1231, .board = 7, .from = "Zed", .to = "All"});
  // The message has a MSGID, so a REPLY line would be possible here; on a local board it is left
  // out too.
  const int pos = AddFromJoe(1235, "\x01MSGID: 1:123/45 0badcafe\rHi\r", 7);
  cwd_.WriteTextFile("KIVRAN7.Txt", "Thanks.\r\n");
  EXPECT_EQ(Main(24, {"/L"}, "7"), 0);
  const int reply = static_cast<int>(base_.ReadIndex().size()) - 1;
  EXPECT_EQ(base_.ReadText(reply), "Thanks.\r\n");
  const std::vector<std::uint8_t> hdrs = base_.ReadFile("msghdr.bbs");
  // The links in the headers work both ways even though the text shows nothing of them.
  EXPECT_EQ(GetInt16(hdrs, reply * kMsgHdrSize + 2), 1235);
  EXPECT_EQ(GetInt16(hdrs, pos * kMsgHdrSize + 4), 1236);
  // No MSGID was made, so no serial was drawn and the file was not created.
  EXPECT_FALSE(base_.Exists("KIVRAN.SEQ"));
}

TEST_F(LinkTest, WithoutTheOptionNothingIsLinked) {
  // This message could be linked in full, which makes it a fair check that /L alone turns linking
  // on.
  AddFromJoe(1236, "\x01MSGID: 1:123/45 0badcafe\rCan you help?\r");
  const std::vector<std::uint8_t> before = base_.ReadFile("msghdr.bbs");
  EXPECT_EQ(Main(24, {}), 0);
  EXPECT_EQ(base_.ReadText(3), kEchoEnd);
  EXPECT_EQ(base_.ReadText(4), kEchoEnd);
  EXPECT_FALSE(base_.Exists("KIVRAN.SEQ"));
  const std::vector<std::uint8_t> hdrs = base_.ReadFile("msghdr.bbs");
  // New headers are added at the end, so the part as long as the old file must be equal byte for
  // byte, the link fields of the answered messages included.
  EXPECT_EQ(
      std::vector<std::uint8_t>(hdrs.begin(), hdrs.begin() + before.size()),
      before);
  EXPECT_EQ(GetInt16(hdrs, 3 * kMsgHdrSize + 2), 0);
}

}  // namespace
}  // namespace kivran
