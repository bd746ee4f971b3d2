#include "responder/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "msgbase/base_state.h"
#include "msgbase/config.h"
#include "msgbase/open_base.h"
#include "msgbase/post.h"
#include "responder/reply.h"
#include "testing/base_builder.h"
#include "testing/fake_host.h"
#include "testing/forked_child.h"
#include "testing/lock_holder.h"
#include "testing/program_state.h"
#include "testing/sample_bbs.h"
#include "testing/unprivileged.h"
#include "tools/hmb.h"

namespace kivran {
namespace {

// Counts the posts that empty their journal (write it over with zeros
// after their last write), seen at each file operation before it is done:
// Observe answers the number of the post whose emptying is the operation
// at hand, else 0.
class EmptyingWatch {
 public:
  EmptyingWatch(std::string path, const FakeHost& host)
      : path_(std::move(path)), host_(host) {}
  int Observe(FileOp op) {
    if (op != FileOp::kWrite) return 0;
    const std::span<const std::uint8_t> data = host_.PendingWrite();
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    if (ec || size == 0 ||
        data.size() != std::min<std::uintmax_t>(size, 65536) ||
        std::any_of(data.begin(), data.end(),
                    [](std::uint8_t b) { return b != 0; })) {
      return 0;
    }
    std::ifstream in(path_, std::ios::binary);
    char first = 0;
    if (!in.get(first) || first == 0) return 0;
    return ++emptied_;
  }

 private:
  std::string path_;
  const FakeHost& host_;
  int emptied_ = 0;
};

using Words = std::vector<std::string>;

// The sample BBS with two messages to answer on board 5 (1234 from Joe
// Bloggs, 1236 from Bob) above kivran's pointer at 1230.
void LayOutTwoToAnswer(BaseBuilder& base) {
  LayOutSampleBbs(base);
  base.AddMessage({.num = 1230, .board = 5, .from = "Ann", .to = "All"});
  base.AddMessage(
      {.num = 1234, .board = 5, .from = "Joe Bloggs", .to = "Sysop"});
  base.AddMessage({.num = 1236, .board = 5, .from = "Bob", .to = "Sysop"});
  base.SetLastRead(1, 5, 1230);
}

TEST(CommandWordsTest, SplitsTheTailAsDosDoes) {
  struct Case {
    const char* name;
    std::string tail;
    Words words;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"blanks only", "   ", {}},
      {"runs of blanks", "  /B   3 ", {"/B", "3"}},
      {"controls separate", "/B\t3\r\n/A\x01x", {"/B", "3", "/A", "x"}},
      {"code 32 separates, 33 does not", "a b!c", {"a", "b!c"}},
      {"DEL is ordinary",
       "a\x7f"
       "b",
       {"a\x7f"
        "b"}},
      {"bytes of 128 and above are ordinary",
       "/A J\xe9r\xf4me \x80\xff",
       {"/A", "J\xe9r\xf4me", "\x80\xff"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitCommandTail(c.tail), c.words);
  }
}

TEST(CommandWordsTest, ArgumentsAreJoinedIntoOneTailFirst) {
  // A quoted name arrives as one argument and still gives two words, as the
  // DOS command tail would; empty arguments vanish.
  const char* argv[] = {"kivran", "/A", "John Smith", "", "/B", " 7"};
  EXPECT_EQ(CommandWords(6, argv), (Words{"/A", "John", "Smith", "/B", "7"}));
  const char* none[] = {"kivran"};
  EXPECT_TRUE(CommandWords(1, none).empty());
}

TEST(ParseCommandLineTest, Table) {
  struct Case {
    const char* name;
    Words words;
    std::optional<std::string> data_path;
    std::int32_t board;
    std::optional<std::string> watched;
    std::string sender;
  };
  const Case cases[] = {
      {"no parameters", {}, std::nullopt, 1, std::nullopt, "CoSysop"},
      {"lower-case /b ignored",
       {"/b", "3"},
       std::nullopt,
       1,
       std::nullopt,
       "CoSysop"},
      {"/B with more characters",
       {"/Bxyz", "3"},
       std::nullopt,
       3,
       std::nullopt,
       "CoSysop"},
      {"a value that is an option acts as one",
       {"/A", "/B", "7"},
       std::nullopt,
       7,
       "/B 7",
       "CoSysop"},
      {"one-word /C at the end",
       {"/B", "2", "/C", "Sysop"},
       std::nullopt,
       2,
       std::nullopt,
       "Sysop "},
      {"two /B, the later wins",
       {"/B", "3", "/B", "9"},
       std::nullopt,
       9,
       std::nullopt,
       "CoSysop"},
      {"/B without value", {"/B"}, std::nullopt, 0, std::nullopt, "CoSysop"},
      {"/B not a number",
       {"/B", "xyz"},
       std::nullopt,
       0,
       std::nullopt,
       "CoSysop"},
      {"/B kept whole, not narrowed",
       {"/B", "300"},
       std::nullopt,
       300,
       std::nullopt,
       "CoSysop"},
      {"/B hexadecimal",
       {"/B", "$1F"},
       std::nullopt,
       31,
       std::nullopt,
       "CoSysop"},
      {"/A without values", {"/A"}, std::nullopt, 1, " ", "CoSysop"},
      {"/A and /C",
       {"/C", "Co", "Sysop", "/A", "John", "Smith"},
       std::nullopt,
       1,
       "John Smith",
       "Co Sysop"},
      {"/D", {"/D", "/bbs/data"}, "/bbs/data", 1, std::nullopt, "CoSysop"},
      {"/D without value", {"/D"}, "", 1, std::nullopt, "CoSysop"},
      {"two /D, the later wins",
       {"/D", "a", "/D", "b"},
       "b",
       1,
       std::nullopt,
       "CoSysop"},
      {"prefix not at the start",
       {"x/B", "3", "B/", "4"},
       std::nullopt,
       1,
       std::nullopt,
       "CoSysop"},
      {"a single slash", {"/"}, std::nullopt, 1, std::nullopt, "CoSysop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLine cl = ParseCommandLine(c.words);
    EXPECT_EQ(cl.DataPath, c.data_path);
    EXPECT_EQ(cl.Board, c.board);
    ASSERT_EQ(cl.WatchedName.has_value(), c.watched.has_value());
    if (c.watched) {
      EXPECT_EQ(cl.WatchedName->str(), *c.watched);
    }
    EXPECT_EQ(cl.SenderName.str(), c.sender);
  }
}

TEST(ParseCommandLineTest, LinkedOnceAndPersonalReplies) {
  struct Case {
    const char* name;
    Words words;
    bool linked;
    std::optional<std::int32_t> once_days;
    bool personal;
  };
  const Case cases[] = {
      {"none of them", {"/B", "3"}, false, std::nullopt, false},
      {"all three", {"/L", "/R", "14", "/M"}, true, 14, true},
      {"lower case is ignored",
       {"/l", "/r", "3", "/m"},
       false,
       std::nullopt,
       false},
      {"more characters after the prefix",
       {"/Link", "/Rx", "2", "/Me"},
       true,
       2,
       true},
      {"the last /R wins", {"/R", "3", "/R", "9"}, false, 9, false},
      {"/R without value is 0", {"/R"}, false, 0, false},
      {"/R not a number is 0", {"/R", "week"}, false, 0, false},
      {"/R below 0 counts as 0", {"/R", "-5"}, false, 0, false},
      {"a /D value that begins with /M turns /M on",
       {"/D", "/Mail/bbs"},
       false,
       std::nullopt,
       true},
      {"a /R value is examined too", {"/R", "/L"}, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLine cl = ParseCommandLine(c.words);
    EXPECT_EQ(cl.Linked, c.linked);
    EXPECT_EQ(cl.OnceDays, c.once_days);
    EXPECT_EQ(cl.Personal, c.personal);
  }
}

TEST(ParseCommandLineTest, TwoWordNamesAreCutAt255) {
  std::string long_word(200, 'x');
  CommandLine cl = ParseCommandLine({"/A", long_word, long_word});
  ASSERT_TRUE(cl.WatchedName);
  EXPECT_EQ(cl.WatchedName->str(), long_word + " " + std::string(54, 'x'));
}

// The whole program in this process on a FakeHost, for stops the real binary
// cannot be brought to at will. The BBS of the road of one message: board 5
// echomail with 1230 to All and 1234 to Sysop, 1231 on netmail board 3;
// CoSysop's pointer of board 5 at 1230. The current directory is a
// temporary one holding the template of board 5.
class KivranMainTest : public ::testing::Test {
 protected:
  KivranMainTest() {
    LayOutSampleBbs(base_);
    base_.AddMessage({.num = 1230, .board = 5, .from = "Ann", .to = "All"});
    base_.AddMessage({.num = 1231, .board = 3, .from = "Bob", .to = "Sysop"});
    base_.AddMessage(
        {.num = 1234, .board = 5, .from = "Joe Bloggs", .to = "Sysop"});
    base_.SetLastRead(1, 5, 1230);
    cwd_.WriteTextFile("KIVRAN5.Txt", "Thanks.\r\n");
    std::filesystem::current_path(cwd_.Dir());
  }
  ~KivranMainTest() override {
    std::filesystem::current_path(old_cwd_);
    ResetProgramState();
  }

  // kivran /D <base> /B 5: its exit code.
  int Main() {
    const std::string dir = base_.Dir();
    const char* argv[] = {"kivran", "/D", dir.c_str(), "/B", "5"};
    return StopCode([&] { KivranMain(5, argv); }).value_or(-1);
  }

  static std::string Banner() {
    return "\r\n\r\n12-24-94\r\nCoSysop will Answer Messages Addressed To "
           "Sysop\r\n\r\n";
  }

  std::filesystem::path old_cwd_ = std::filesystem::current_path();
  ScopedFakeHost host_;
  BaseBuilder base_;
  BaseBuilder cwd_;
};

TEST_F(KivranMainTest, HeapRunningOutIsRunTimeError203AfterTheExitHandlers) {
  // Another program holds the base lock, so the post asks it to let go by
  // touching mbunlock.now; right there the heap gives out.
  RangeLockHolder other(base_.Path("msginfo.bbs"), kBaseLockStart,
                        kBaseLockLength, RangeLockHolder::Kind::kOfd);
  ASSERT_TRUE(other.Held());
  const FileSnapshot before = base_.Snapshot();
  host_->ThrowNth(FileOp::kTouch, 1);

  EXPECT_EQ(Main(), 203);
  EXPECT_EQ(host_->Console(), Banner() +
                                  "KIVRan`s Last Read Msg on Board 5 Was "
                                  "1230\r\nResponding to Joe Bloggs\r\n"
                                  "Runtime error 203 at heap.\r\n");
  EXPECT_FALSE(Base().BaseOpen);  // closed by its exit handler
  EXPECT_EQ(base_.Snapshot(), before);
}

// A base lock that another program holds through all 20 attempts: the
// fixed line, then the cause in words on the console and in the log, exit
// 1, nothing written.
TEST_F(KivranMainTest, BaseLockHeldThroughEveryAttemptSaysSo) {
  RangeLockHolder other(base_.Path("msginfo.bbs"), kBaseLockStart,
                        kBaseLockLength, RangeLockHolder::Kind::kOfd);
  ASSERT_TRUE(other.Held());
  const FileSnapshot before = base_.Snapshot();
  const std::string cause =
      "taking the base lock on msginfo.bbs: another program (the BBS or a "
      "mail tool) held it for 20 seconds, and mbunlock.now did not make it "
      "let go (5)";

  EXPECT_EQ(Main(), 1);
  EXPECT_TRUE(host_->Console().ends_with(
      "Responding to Joe Bloggs\r\n"
      "Error: Problem responding to previous message \r\n"
      "Error: " +
      cause + "\r\n"))
      << host_->Console();
  const std::vector<std::uint8_t> log = cwd_.ReadFile("KIVRAN.LOG");
  EXPECT_TRUE(std::string(log.begin(), log.end()).ends_with(cause + "\r\n"));
  // mbunlock.now is the only file the wait made.
  FileSnapshot after = base_.Snapshot();
  after.erase("mbunlock.now");
  EXPECT_EQ(after, before);
}

TEST_F(KivranMainTest, BreakDuringTheScanEndsItBeforeThePointerIsStored) {
  // Nothing new on board 5; the pointer of board 3 (0 on file) is brought
  // up to 1231 at open and would be written back with the stored one.
  base_.SetLastRead(1, 5, 1234);
  const FileSnapshot before = base_.Snapshot();
  // Ctrl-C comes right after the pointer line: no console line follows
  // before the scan's first step.
  host_->OnConsole([this](std::string_view bytes) {
    if (bytes.starts_with("KIVRan`s")) host_->SetBreak(true);
  });

  EXPECT_EQ(Main(), 255);
  EXPECT_EQ(host_->Console(),
            Banner() + "KIVRan`s Last Read Msg on Board 5 Was 1234\r\n");
  EXPECT_FALSE(Base().BaseOpen);
  EXPECT_EQ(base_.Snapshot(), before);
}

// A template that is there but cannot be opened stops the run at its first
// use with exit 5, naming the file as the directory holds it; nothing is
// posted and the pointer stays.
TEST_F(KivranMainTest, TemplateThatCannotBeOpenedStopsWithExitFive) {
  struct Case {
    const char* name;
    std::function<void(BaseBuilder&, FakeHost&)> make_bad;
    const char* line;
    std::size_t pauses = 0;  // only another program's lock is waited for
  };
  std::unique_ptr<FlockHolder> holder;
  const Case cases[] = {
      {"a directory of that name, in another case",
       [](BaseBuilder& cwd, FakeHost&) {
         std::filesystem::remove(cwd.Path("KIVRAN5.Txt"));
         std::filesystem::create_directory(cwd.Path("kivran5.txt"));
       },
       "Error: Cannot read the template kivran5.txt, result 5"},
      {"twins: the name as formed",
       [](BaseBuilder& cwd, FakeHost&) {
         cwd.WriteTextFile("kivran5.TXT", "Other.\r\n");
       },
       "Error: Cannot read the template KIVRAN5.Txt, result 5"},
      {"access denied on the open of the file",
       [](BaseBuilder&, FakeHost& host) {
         // The template is the first file opened after this line; access
         // denied is final at once, so one failing open is all it takes.
         host.OnConsole([&host](std::string_view bytes) {
           if (!bytes.starts_with("Responding to")) return;
           host.FailNth(FileOp::kOpen, 1, kDosAccessDenied);
         });
       },
       "Error: Cannot read the template KIVRAN5.Txt, result 5"},
      {"held by another program through every attempt",
       [&holder](BaseBuilder& cwd, FakeHost&) {
         holder = std::make_unique<FlockHolder>(cwd.Path("KIVRAN5.Txt"),
                                                /*exclusive=*/true);
       },
       "Error: Cannot read the template KIVRAN5.Txt, result 5", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder base;
    base.AddUser("Sysop");
    base.AddUser("CoSysop");
    base.SetConfig("Night Owl BBS", 2, 240, 5, 0, "Sysop");
    base.SetBoardType(5, kBoardTypeEchomail);
    base.AddMessage({.num = 1230, .board = 5, .from = "Ann", .to = "All"});
    base.AddMessage(
        {.num = 1234, .board = 5, .from = "Joe Bloggs", .to = "Sysop"});
    base.SetLastRead(1, 5, 1230);
    BaseBuilder cwd;
    cwd.WriteTextFile("KIVRAN5.Txt", "Thanks.\r\n");
    std::filesystem::current_path(cwd.Dir());
    ScopedFakeHost host;
    c.make_bad(cwd, *host);
    const FileSnapshot before = base.Snapshot();

    const std::string dir = base.Dir();
    const char* argv[] = {"kivran", "/D", dir.c_str(), "/B", "5"};
    int code = StopCode([&] { KivranMain(5, argv); }).value_or(-1);
    std::filesystem::current_path(old_cwd_);
    ResetProgramState();

    holder.reset();
    EXPECT_EQ(code, 5);
    EXPECT_EQ(host->Pauses().size(), c.pauses);
    EXPECT_EQ(host->Console(),
              Banner() + "KIVRan`s Last Read Msg on Board 5 Was 1230\r\n" +
                  "Responding to Joe Bloggs\r\n" + c.line + "\r\n");
    EXPECT_EQ(base.Snapshot(), before);
    const std::vector<std::uint8_t> log = cwd.ReadFile("KIVRAN.LOG");
    EXPECT_TRUE(std::string(log.begin(), log.end())
                    .ends_with(std::string(c.line).substr(7) + "\r\n"));
  }
}

// Over two runs: the first answers; then the template turns into a
// directory and a new message arrives. The second run stops at that one
// with exit 5 and writes nothing; what the first answered is not answered
// again, and the new message waits for a run with a readable template.
TEST_F(KivranMainTest, SecondRunAfterTheTemplateWentBadRepeatsNothing) {
  ASSERT_EQ(Main(), 0);
  ResetProgramState();

  // Another program of the BBS posts a message to Sysop.
  SetDataPath(base_.Dir());
  SetUser("Sysop", false, false);
  QuickCfg cfg;
  ASSERT_EQ(ReadConfig(cfg), 0);
  ASSERT_EQ(OpenMsgBase(), 0);
  MsgHdr hdr;
  InitHeader(&hdr, "Ann", "Sysop", "Later", 5, kEchomailBoard);
  LineList text;
  AddLine(text, "Me again.\r\n");
  ASSERT_EQ(PostMsg(&hdr, text), 0);
  ASSERT_EQ(CloseMsgBase(), 0);
  ResetProgramState();

  std::filesystem::remove(cwd_.Path("KIVRAN5.Txt"));
  std::filesystem::create_directory(cwd_.Path("KIVRAN5.Txt"));
  const FileSnapshot before = base_.Snapshot();
  host_->ClearConsole();
  EXPECT_EQ(Main(), 5);
  EXPECT_EQ(host_->Console(),
            Banner() + "KIVRan`s Last Read Msg on Board 5 Was 1234\r\n" +
                "Responding to Ann\r\n" +
                "Error: Cannot read the template KIVRAN5.Txt, result 5\r\n");
  EXPECT_EQ(base_.Snapshot(), before);
}

// After the open, a board counted as holding no messages while msgidx.bbs
// lists live ones of it is a damaged base: exit 4 before the scan, nothing
// written. A board counted empty that is empty runs as usual.
TEST_F(KivranMainTest, DamagedCountersStopWithExitFourBeforeTheScan) {
  const struct {
    std::int16_t active;
    int code;
  } cases[] = {{-1, 4}, {0, 4}, {-32768, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active);
    MsgInfo info = base_.Info();
    info.ActiveMsgs[4] = c.active;
    base_.SetMsgInfo(info);
    const FileSnapshot before = base_.Snapshot();
    host_->ClearConsole();
    EXPECT_EQ(Main(), c.code);
    const std::string cause =
        "The message base is damaged: msginfo.bbs counts " +
        std::to_string(c.active) +
        " active messages on board 5 while msgidx.bbs lists live ones";
    EXPECT_EQ(host_->Console(), Banner() + "Error: " + cause + "\r\n");
    EXPECT_EQ(base_.Snapshot(), before);
    const std::vector<std::uint8_t> log = cwd_.ReadFile("KIVRAN.LOG");
    EXPECT_TRUE(std::string(log.begin(), log.end()).ends_with(cause + "\r\n"));
    ResetProgramState();
  }
}

TEST_F(KivranMainTest, EmptyBoardCountedEmptyRunsAsUsual) {
  const char* argv[] = {"kivran", "/D", "", "/B", "9"};
  const std::string dir = base_.Dir();
  argv[2] = dir.c_str();
  int code = StopCode([&] { KivranMain(5, argv); }).value_or(-1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(host_->Console(),
            Banner() + "KIVRan`s Last Read Msg on Board 9 Was 0\r\n" +
                "Last Msg checked by KIVRan was 0\r\n");
}

// The pointer cannot be stored at the end: the closing line as usual, then
// exit 6 with the cause, also in the log.
TEST_F(KivranMainTest, PointerThatCannotBeStoredIsExitSix) {
  base_.SetLastRead(1, 5, 1234);  // nothing new: no log line in the scan
  host_->OnConsole([this](std::string_view bytes) {
    // The next file write is lastread.bbs at the close.
    if (bytes.starts_with("KIVRan`s")) host_->FailNth(FileOp::kWrite, 1, 101);
  });
  EXPECT_EQ(Main(), 6);
  const std::string cause =
      "Cannot close the message base: storing the pointer in lastread.bbs in " +
      base_.Dir() + "/: disk full or write failed (101)";
  EXPECT_EQ(host_->Console(),
            Banner() + "KIVRan`s Last Read Msg on Board 5 Was 1234\r\n" +
                "Last Msg checked by KIVRan was 1234\r\nError: " + cause +
                "\r\n");
  const std::vector<std::uint8_t> log = cwd_.ReadFile("KIVRAN.LOG");
  EXPECT_TRUE(std::string(log.begin(), log.end()).ends_with(cause + "\r\n"));
}

// The heap runs out again inside a handler of the exit chain after the heap
// stop: the handlers after it still run, and the stop still ends with its
// line and 203.
ExitProc saved_proc = nullptr;
bool recorder_ran = false;
void Recorder() {
  TheHost().SetExitProc(saved_proc);
  recorder_ran = true;
}
ExitProc before_thrower = nullptr;
void Thrower() {
  TheHost().SetExitProc(before_thrower);
  throw std::bad_alloc();
}

TEST_F(KivranMainTest, HeapRunningOutInTheExitChainStillEndsWith203) {
  recorder_ran = false;
  saved_proc = host_->SetExitProc(Recorder);
  before_thrower = host_->SetExitProc(Thrower);
  RangeLockHolder other(base_.Path("msginfo.bbs"), kBaseLockStart,
                        kBaseLockLength, RangeLockHolder::Kind::kOfd);
  ASSERT_TRUE(other.Held());
  host_->ThrowNth(FileOp::kTouch, 1);

  EXPECT_EQ(Main(), 203);
  EXPECT_TRUE(host_->Console().ends_with(
      "Responding to Joe Bloggs\r\nRuntime error 203 at heap.\r\n"));
  EXPECT_TRUE(recorder_ran);
  EXPECT_FALSE(Base().BaseOpen);
}

// A message from the sender name to the watched name is kivran's own: it is
// handled and logged, never answered.
TEST_F(KivranMainTest, MessageFromTheSenderNameIsNotAnswered) {
  base_.SetLastRead(1, 5, 1234);
  base_.AddMessage({.num = 1240, .board = 5, .from = "CoSysop", .to = "Sysop"});
  MsgInfo before = base_.ReadMsgInfo();
  EXPECT_EQ(Main(), 0);
  EXPECT_EQ(host_->Console(),
            Banner() + "KIVRan`s Last Read Msg on Board 5 Was 1234\r\n" +
                "Responding to CoSysop\r\nUpdateing  KIVRan.Log\r\n" +
                "Last Msg checked by KIVRan was 1240\r\n");
  EXPECT_EQ(base_.ReadMsgInfo().HighMsg, before.HighMsg);
  EXPECT_EQ(base_.ReadLastRead(1)[4], 1240);
}

// The run log stays open for the run but is locked only while a group of
// lines is written: another program takes it between two groups, and the
// next group waits for it as an open would, then goes out whole and in
// order, each group in one write.
TEST_F(KivranMainTest, RunLogIsLetGoBetweenGroupsAndWaitedFor) {
  std::unique_ptr<FlockHolder> other;
  host_->OnConsole([&](std::string_view bytes) {
    if (!bytes.starts_with("KIVRan`s")) return;
    other = std::make_unique<FlockHolder>(cwd_.Path("KIVRAN.LOG"),
                                          /*exclusive=*/true);
    EXPECT_TRUE(other->Held());
    // The two start-of-run lines were the run's only file write so far.
    EXPECT_EQ(host_->Count(FileOp::kWrite), 1);
  });
  host_->OnPause([&](int n) {
    if (n == 2) other.reset();
  });
  EXPECT_EQ(Main(), 0);
  EXPECT_EQ(host_->Pauses(), (std::vector<std::uint16_t>{1000, 1000}));
  const std::vector<std::uint8_t> log = cwd_.ReadFile("KIVRAN.LOG");
  EXPECT_EQ(std::string(log.begin(), log.end()),
            "12-24-94\r\nCoSysop will Answer Board 5 Messages Addressed To "
            "Sysop\r\nBd 5 01-05-01 Joe Bloggs  \r\n");
}

// A template held by another program at its first use is waited for, with
// the base lock free meanwhile; the reply then uses what was read.
TEST_F(KivranMainTest, TemplateHeldAtItsFirstUseIsWaitedForOutsideTheBaseLock) {
  auto other = std::make_unique<FlockHolder>(cwd_.Path("KIVRAN5.Txt"),
                                             /*exclusive=*/true);
  ASSERT_TRUE(other->Held());
  host_->OnPause([&](int n) {
    RangeLockHolder base_lock(base_.Path("msginfo.bbs"), kBaseLockStart,
                              kBaseLockLength, RangeLockHolder::Kind::kOfd);
    EXPECT_TRUE(base_lock.Held()) << "pause " << n;
    if (n == 3) other.reset();
  });
  EXPECT_EQ(Main(), 0);
  EXPECT_EQ(host_->Pauses().size(), 3u);
  EXPECT_EQ(base_.ReadText(3).substr(0, 9), "Thanks.\r\n");
}

// Console lines with nothing between them go out in one write: the banner,
// and the two lines of a message that gets no reply; an answered message's
// first line goes before its post, and what comes while the base lock is
// kept after it goes out in one write when the lock is let go.
TEST_F(KivranMainTest, ConsoleLinesInAsFewWritesAsTheirOrderAllows) {
  base_.AddMessage({.num = 1236, .board = 5, .from = "Bob", .to = "SYSOP"});
  base_.AddMessage({.num = 1237, .board = 5, .from = "CoSysop", .to = "Sysop"});
  std::vector<std::string> writes;
  host_->OnConsole([&](std::string_view bytes) { writes.emplace_back(bytes); });
  EXPECT_EQ(Main(), 0);
  EXPECT_EQ(writes,
            (std::vector<std::string>{
                Banner(),
                "KIVRan`s Last Read Msg on Board 5 Was 1230\r\n",
                "Responding to Joe Bloggs\r\n",
                std::string("Updateing  KIVRan.Log\r\n") +
                    "Responding to Bob\r\nUpdateing  KIVRan.Log\r\n" +
                    "Responding to CoSysop\r\nUpdateing  KIVRan.Log\r\n",
                "Last Msg checked by KIVRan was 1237\r\n",
            }));
}

// The base lock kept from one post to the next is let go before the next
// post once 250 ms have passed or mbunlock.now has changed (appeared, as a
// DOS peer creates it, or touched) since it was taken; the lines kept
// meanwhile go out right then, with the lock free, before it is asked for
// again. Otherwise both posts go under one lock and the lines go out after
// the scan. The console is the same either way.
TEST_F(KivranMainTest, KeptBaseLockIsLetGoBeforeTheNextPostWhenDue) {
  struct Case {
    const char* name;
    bool request_before;  // mbunlock.now there at the start
    std::function<void(BaseBuilder&, FakeHost&)> after_first_post;
    bool let_go;
  };
  const auto old_time =
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  const auto touch = [old_time](BaseBuilder& base, const char* name) {
    base.WriteFile(name, {});
    std::filesystem::last_write_time(base.Path(name),
                                     old_time + std::chrono::minutes(1));
  };
  const Case cases[] = {
      {"nothing happens", false, [](BaseBuilder&, FakeHost&) {}, false},
      {"249 ms", false,
       [](BaseBuilder&, FakeHost& host) { host.SetMonotonicMs(249); }, false},
      {"250 ms", false,
       [](BaseBuilder&, FakeHost& host) { host.SetMonotonicMs(250); }, true},
      // The request is looked at once a millisecond.
      {"MBUNLOCK.NOW appears", false,
       [&](BaseBuilder& base, FakeHost& host) {
         touch(base, "MBUNLOCK.NOW");
         host.SetMonotonicMs(1);
       },
       true},
      {"mbunlock.now is touched", true,
       [&](BaseBuilder& base, FakeHost& host) {
         touch(base, "mbunlock.now");
         host.SetMonotonicMs(1);
       },
       true},
      {"mbunlock.now appears within the same millisecond", false,
       [&](BaseBuilder& base, FakeHost&) { touch(base, "mbunlock.now"); },
       false},
  };
  std::string console;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder base;
    LayOutTwoToAnswer(base);
    if (c.request_before) {
      base.WriteFile("mbunlock.now", {});
      std::filesystem::last_write_time(base.Path("mbunlock.now"), old_time);
    }
    const std::uint64_t idx_before =
        std::filesystem::file_size(base.Path("msgidx.bbs"));
    ScopedFakeHost host;
    EmptyingWatch watch(base.Path("KIVRAN.JNL"), *host);
    host->OnFileOp([&](FileOp op, int) {
      if (watch.Observe(op) == 1) c.after_first_post(base, *host);
    });
    // The lock rests before it is taken again, and is free meanwhile.
    bool free_at_rest = true;
    host->OnPause([&](int) {
      RangeLockHolder other(base.Path("msginfo.bbs"), kBaseLockStart,
                            kBaseLockLength, RangeLockHolder::Kind::kOfd);
      free_at_rest = free_at_rest && other.Held();
    });
    int replies_then = -1;
    bool lock_free_then = false;
    host->OnConsole([&](std::string_view bytes) {
      if (bytes.find("Responding to Bob") == std::string_view::npos) return;
      replies_then = static_cast<int>(
          (std::filesystem::file_size(base.Path("msgidx.bbs")) - idx_before) /
          kMsgIdxSize);
      RangeLockHolder other(base.Path("msginfo.bbs"), kBaseLockStart,
                            kBaseLockLength, RangeLockHolder::Kind::kOfd);
      lock_free_then = other.Held();
    });
    const std::string dir = base.Dir();
    const char* argv[] = {"kivran", "/D", dir.c_str(), "/B", "5"};
    const int code = StopCode([&] { KivranMain(5, argv); }).value_or(-1);
    ResetProgramState();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(replies_then, c.let_go ? 1 : 2);
    EXPECT_TRUE(lock_free_then);
    // 100 ms after a holding let go for its time, 1,100 ms after one let go
    // for mbunlock.now.
    std::vector<std::uint16_t> rest;
    if (c.let_go)
      rest.push_back(std::string_view(c.name) == "250 ms" ? 100 : 1100);
    EXPECT_EQ(host->Pauses(), rest);
    EXPECT_TRUE(free_at_rest);
    EXPECT_EQ(
        (std::filesystem::file_size(base.Path("msgidx.bbs")) - idx_before) /
            kMsgIdxSize,
        2u);
    if (console.empty()) console = host->Console();
    EXPECT_EQ(host->Console(), console);
  }
  EXPECT_TRUE(
      console.ends_with("Responding to Joe Bloggs\r\nUpdateing  KIVRan.Log\r\n"
                        "Responding to Bob\r\nUpdateing  KIVRan.Log\r\n"
                        "Last Msg checked by KIVRan was 1236\r\n"))
      << console;
}

// Replies after the first of a holding are held back as a group and written
// when the holding ends: when 250 ms have passed or mbunlock.now changed
// while the second reply was held, the third reply's turn writes the group
// (the second reply), lets the lock go with the kept lines out, rests, and
// posts the third alone; the fourth is held again and written at the end of
// the scan. The console is the same however the replies were grouped.
TEST_F(KivranMainTest, AHoldingThatEndsInTheMiddleOfAGroupWritesItFirst) {
  struct Case {
    const char* name;
    std::function<void(BaseBuilder&, FakeHost&)> while_held;
    std::vector<std::uint16_t> rest;
  };
  const Case cases[] = {
      {"nothing happens", [](BaseBuilder&, FakeHost&) {}, {}},
      {"250 ms",
       [](BaseBuilder&, FakeHost& host) { host.SetMonotonicMs(250); },
       {100}},
      {"mbunlock.now appears",
       [](BaseBuilder& base, FakeHost& host) {
         base.WriteFile("mbunlock.now", {});
         host.SetMonotonicMs(1);
       },
       {1100}},
  };
  std::string console;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder base;
    LayOutTwoToAnswer(base);
    base.AddMessage({.num = 1237, .board = 5, .from = "Cid", .to = "Sysop"});
    base.AddMessage({.num = 1238, .board = 5, .from = "Dee", .to = "Sysop"});
    const std::uint64_t idx_before =
        std::filesystem::file_size(base.Path("msgidx.bbs"));
    auto replies = [&] {
      return static_cast<int>(
          (std::filesystem::file_size(base.Path("msgidx.bbs")) - idx_before) /
          kMsgIdxSize);
    };
    ScopedFakeHost host;
    EmptyingWatch watch(base.Path("KIVRAN.JNL"), *host);
    // After the first post: the header of Bob's message is read, his reply
    // held; the next read is the header of Cid's message.
    int reads = -1;
    host->OnFileOp([&](FileOp op, int) {
      if (watch.Observe(op) == 1) reads = 0;
      if (op == FileOp::kRead && reads >= 0 && ++reads == 2) {
        EXPECT_EQ(replies(), 1);
        c.while_held(base, *host);
      }
    });
    int replies_then = -1;
    host->OnConsole([&](std::string_view bytes) {
      if (bytes.find("Responding to Cid") == std::string_view::npos) return;
      replies_then = replies();
    });
    const std::string dir = base.Dir();
    const char* argv[] = {"kivran", "/D", dir.c_str(), "/B", "5"};
    const int code = StopCode([&] { KivranMain(5, argv); }).value_or(-1);
    ResetProgramState();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(replies(), 4);
    EXPECT_EQ(host->Pauses(), c.rest);
    // Let go in the middle: Bob's reply was written before Cid's lines went
    // out; otherwise all went out after the scan.
    EXPECT_EQ(replies_then, c.rest.empty() ? 4 : 2);
    EXPECT_EQ(base.ReadLastRead(1)[5 - 1], 1238);
    SetDataPath(base.Dir());
    for (const Problem& p : CheckBase()) ADD_FAILURE() << p.text;
    ResetProgramState();
    if (console.empty()) console = host->Console();
    EXPECT_EQ(host->Console(), console);
  }
}

// A scanner that empties the outbound list between two holdings of the base
// lock: the next post reads the list afresh and its entry is the first.
TEST_F(KivranMainTest, OutboundListIsReadAgainEachTimeTheLockIsTaken) {
  base_.AddMessage({.num = 1236, .board = 5, .from = "Bob", .to = "Sysop"});
  EmptyingWatch watch(base_.Path("KIVRAN.JNL"), *host_);
  host_->OnFileOp([&](FileOp op, int) {
    if (watch.Observe(op) == 1) host_->SetMonotonicMs(250);
  });
  host_->OnConsole([&](std::string_view bytes) {
    if (bytes.find("Responding to Bob") == std::string_view::npos) return;
    ASSERT_EQ(base_.ReadMailList(kEchomailList).size(), 1u);
    base_.WriteFile("echomail.bbs", {});
  });
  EXPECT_EQ(Main(), 0);
  const auto second_reply = static_cast<std::int16_t>(
      std::filesystem::file_size(base_.Path("msgidx.bbs")) / kMsgIdxSize - 1);
  EXPECT_EQ(base_.ReadMailList(kEchomailList), (MailList{second_reply}));
}

// Each stop of a run whose base lock is kept after a post: the lines kept
// since go out first, in their order, then the stop's own lines, on the
// console and in the log alike, as when every line went out at once. (The
// template's first read comes before any post, so its exit 5 never meets a
// kept lock; its test is above.)
TEST_F(KivranMainTest, StopsUnderAKeptLockWriteTheKeptLinesFirst) {
  struct Case {
    const char* name;
    // At the end of the post of `post` (1 or 2), under the kept lock.
    int post;
    std::function<void(FakeHost&)> then;
    int code;
    std::string console;  // after "Responding to Joe Bloggs"
    std::string log;      // after the start-of-run lines
    int replies;
  };
  // The data path's place in a line, filled in for each case's base.
  const std::string dir = "@DIR@";
  const std::string joe = "Bd 5 01-05-01 Joe Bloggs  \r\n";
  const std::string bob = "Bd 5 01-05-01 Bob  \r\n";
  const std::string updating = "Updateing  KIVRan.Log\r\n";
  const std::string post_failed =
      "writing the addressee to msgtoidx.bbs: disk full or write failed (101)";
  const std::string close_failed =
      "Cannot close the message base: storing the pointer in lastread.bbs "
      "in " +
      dir + ": disk full or write failed (101)";
  const Case cases[] = {
      {"the next post fails", 1,
       // Its journal is its first write, the addressee its second.
       [](FakeHost& host) { host.FailNth(FileOp::kWrite, 2, 101); }, 1,
       updating + "Responding to Bob\r\n" +
           "Error: Problem responding to previous message \r\n" +
           "Error: " + post_failed + "\r\n",
       joe + "Problem responding to previous message \r\n" + post_failed +
           "\r\n",
       1},
      // Bob's reply is held in a group, written when the scan ends: the
      // stop comes after it, and its kept lines go out first.
      {"Ctrl-C", 2, [](FakeHost& host) { host.SetBreak(true); }, 255,
       updating + "Responding to Bob\r\n" + updating,
       joe + bob + "Stopped by SIGINT\r\n", 2},
      {"the kept log lines cannot be written", 2,
       [](FakeHost& host) { host.FailNth(FileOp::kWrite, 1, 101); }, 101,
       updating + "Responding to Bob\r\n" + updating +
           "Runtime error 101 at KIVRAN.LOG write.\r\n",
       "", 2},
      {"the pointer cannot be stored at the close", 2,
       // The kept log lines are the next write, lastread.bbs the one after.
       [](FakeHost& host) { host.FailNth(FileOp::kWrite, 2, 101); }, 6,
       updating + "Responding to Bob\r\n" + updating +
           "Last Msg checked by KIVRan was 1236\r\nError: " + close_failed +
           "\r\n",
       joe + bob + close_failed + "\r\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaseBuilder base;
    LayOutTwoToAnswer(base);
    const std::uint64_t idx_before =
        std::filesystem::file_size(base.Path("msgidx.bbs"));
    BaseBuilder cwd;
    cwd.WriteTextFile("KIVRAN5.Txt", "Thanks.\r\n");
    std::filesystem::current_path(cwd.Dir());
    ScopedFakeHost host;
    EmptyingWatch watch(base.Path("KIVRAN.JNL"), *host);
    host->OnFileOp([&](FileOp op, int) {
      if (watch.Observe(op) == c.post) c.then(*host);
    });
    const std::string base_dir = base.Dir();
    const char* argv[] = {"kivran", "/D", base_dir.c_str(), "/B", "5"};
    const int code = StopCode([&] { KivranMain(5, argv); }).value_or(-1);
    std::filesystem::current_path(old_cwd_);
    ResetProgramState();
    const auto in_base = [&](std::string text) {
      if (std::size_t at = text.find(dir); at != std::string::npos) {
        text.replace(at, dir.size(), base.Dir() + "/");
      }
      return text;
    };
    EXPECT_EQ(code, c.code);
    // Only the stop by a signal says so on standard error.
    EXPECT_EQ(host->ErrorOutput(),
              c.code == 255 ? "kivran: stopped by SIGINT\n" : "");
    EXPECT_EQ(host->Console(),
              Banner() + "KIVRan`s Last Read Msg on Board 5 Was 1230\r\n" +
                  "Responding to Joe Bloggs\r\n" + in_base(c.console));
    const std::vector<std::uint8_t> log = cwd.ReadFile("KIVRAN.LOG");
    EXPECT_EQ(std::string(log.begin(), log.end()),
              "12-24-94\r\nCoSysop will Answer Board 5 Messages Addressed To "
              "Sysop\r\n" +
                  in_base(c.log));
    EXPECT_EQ(
        (std::filesystem::file_size(base.Path("msgidx.bbs")) - idx_before) /
            kMsgIdxSize,
        static_cast<std::uint64_t>(c.replies));
    // However it stopped, nothing holds the base lock.
    RangeLockHolder other(base.Path("msginfo.bbs"), kBaseLockStart,
                          kBaseLockLength, RangeLockHolder::Kind::kOfd);
    EXPECT_TRUE(other.Held());
  }
}

// A run killed in the middle of a post leaves its journal; the next run
// takes the post back at the open and says so on the console, right after
// the banner, and in the log, then answers as usual.
TEST_F(KivranMainTest, PostTakenBackAtTheOpenIsSaidOnTheConsoleAndInTheLog) {
  // Write 1 is the start-of-run log lines, 2 the whole journal, 3 the first
  // write into the base.
  const int code = RunInForkedChild([&] {
    host_->DieAtNth(FileOp::kWrite, 3);
    _exit(Main());
  });
  ASSERT_EQ(code, FakeHost::kDiedExitCode);
  ASSERT_TRUE(base_.Exists("KIVRAN.JNL"));
  ResetProgramState();
  host_->ClearConsole();
  EXPECT_EQ(Main(), 0);
  const std::string notice =
      "A post that did not end was taken back from KIVRAN.JNL";
  EXPECT_TRUE(host_->Console().starts_with(
      Banner() + notice + "\r\nKIVRan`s Last Read Msg on Board 5 Was 1230\r\n"))
      << host_->Console();
  const std::vector<std::uint8_t> log = cwd_.ReadFile("KIVRAN.LOG");
  const std::string text(log.begin(), log.end());
  EXPECT_NE(text.find("Messages Addressed To Sysop\r\n" + notice + "\r\nBd 5"),
            std::string::npos)
      << text;
}

// A template with mode 000, where rights hold (as root too: the run goes on
// in a child that gave up root): exit 5 at once, no wait.
TEST_F(KivranMainTest, TemplateWithoutReadRightIsExitFiveAtOnce) {
  for (const std::string& dir : {base_.Dir(), cwd_.Dir()}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      ASSERT_EQ(::chmod(e.path().string().c_str(), 0666), 0);
    }
  }
  ASSERT_EQ(::chmod(cwd_.Path("KIVRAN5.Txt").c_str(), 0), 0);
  const FileSnapshot before = base_.Snapshot();
  const int seen = RunUnprivileged([&] {
    const int code = Main();
    const bool said =
        host_->Console().ends_with(
            "Responding to Joe Bloggs\r\n"
            "Error: Cannot read the template KIVRAN5.Txt, result 5\r\n") &&
        host_->Pauses().empty();
    return said ? code : 100 + code;
  });
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(base_.Snapshot(), before);
}

}  // namespace
}  // namespace kivran
