#include "responder/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "msgbase/base_state.h"
#include "msgbase/config.h"
#include "msgbase/post.h"
#include "responder/reply.h"
#include "testing/base_builder.h"
#include "testing/fake_host.h"
#include "testing/lock_holder.h"

namespace kivran {
namespace {

using Words = std::vector<std::string>;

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
    base_.AddUser("Sysop");
    base_.AddUser("CoSysop");
    base_.SetConfig("Night Owl BBS", 2, 240, 5, 0, "Sysop");
    base_.SetBoardType(3, kBoardTypeNetmail);
    base_.SetBoardType(5, kBoardTypeEchomail);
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
    ResetRunState();
    ResetBaseState();
    Boards() = {};
  }

  // kivran /D <base> /B 5: its exit code.
  int Main() {
    const std::string dir = base_.Dir();
    const char* argv[] = {"kivran", "/D", dir.c_str(), "/B", "5"};
    try {
      KivranMain(5, argv);
    } catch (const ExitCalled& e) {
      return e.code;
    }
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

}  // namespace
}  // namespace kivran
