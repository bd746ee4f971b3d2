#include "responder/scan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "msgbase/base_state.h"
#include "msgbase/config.h"
#include "msgbase/index.h"
#include "msgbase/open_base.h"
#include "testing/base_builder.h"
#include "testing/fake_host.h"
#include "testing/program_state.h"

namespace kivran {
namespace {

MsgHdr Header(std::string_view from, std::string_view to) {
  MsgHdr hdr;
  hdr.WhoFrom = from;
  hdr.WhoTo = to;
  return hdr;
}

// Opens the base laid out in `base` as CoSysop, with lastread.bbs.
void OpenAsCoSysop(BaseBuilder& base) {
  base.CreateBaseFiles();
  SetDataPath(base.Dir());
  SetUser("CoSysop", true, false);
  ASSERT_EQ(OpenMsgBase(), 0);
}

// The run state of a scan of board 5 for Sysop from `start_last_read`.
RunState ScanOfBoardFive(std::int16_t start_last_read) {
  RunState run;
  run.BoardNum = 5;
  run.WatchedName = "Sysop";
  run.BoardHigh = HighestMsg(5);
  run.StartLastRead = start_last_read;
  return run;
}

// The answer test with a template already read: the very watched name,
// trailing blanks aside, and not from the sender name (cut to 35, trimmed,
// case distinguished).
TEST(DecideAnswerTest, Table) {
  const std::string long_sender = std::string(35, 'S') + "tail";
  const struct {
    const char* name;
    const char* sender;
    std::string from;
    const char* to;
    Verdict verdict;
  } cases[] = {
      {"to the watched name", "CoSysop", "Joe", "Sysop", Verdict::kAnswer},
      {"trailing blanks on both sides", "CoSysop", "Joe", "Sysop  ",
       Verdict::kAnswer},
      {"another case", "CoSysop", "Joe", "SYSOP", Verdict::kNotExactMatch},
      {"a longer name", "CoSysop", "Joe", "Sysop Two", Verdict::kNotExactMatch},
      {"from the sender name", "CoSysop", "CoSysop", "Sysop",
       Verdict::kOwnMessage},
      {"from the sender name with a trailing blank", "CoSysop", "CoSysop ",
       "Sysop", Verdict::kOwnMessage},
      {"sender in another case is someone else", "CoSysop", "cosysop", "Sysop",
       Verdict::kAnswer},
      {"sender name cut to 35", long_sender.c_str(), std::string(35, 'S'),
       "Sysop", Verdict::kOwnMessage},
      {"not exact goes before own", "CoSysop", "CoSysop", "sysop",
       Verdict::kNotExactMatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunState run;
    run.WatchedName = "Sysop ";
    run.SenderName = c.sender;
    run.Template.Status = BoardTemplate::State::kRead;
    EXPECT_EQ(DecideAnswer(run, Header(c.from, c.to)), c.verdict);
  }
}

// The template is read at the first message that passes the answer test,
// once: a missing one stays missing for the run, and one that appears later
// is not read.
TEST(DecideAnswerTest, TemplateReadOnceAtItsFirstUse) {
  BaseBuilder cwd;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(cwd.Dir());
  ScopedFakeHost host;
  RunState run;
  run.WatchedName = "Sysop";
  run.SenderName = "CoSysop";
  run.BoardText = "5";

  EXPECT_EQ(DecideAnswer(run, Header("Joe", "All")), Verdict::kNotExactMatch);
  EXPECT_EQ(run.Template.Status, BoardTemplate::State::kNotRead);
  EXPECT_EQ(DecideAnswer(run, Header("Joe", "Sysop")), Verdict::kNoTemplate);
  cwd.WriteTextFile("KIVRAN5.Txt", "Thanks.\r\n");
  EXPECT_EQ(DecideAnswer(run, Header("Joe", "Sysop")), Verdict::kNoTemplate);

  RunState second;
  second.WatchedName = "Sysop";
  second.BoardText = "5";
  EXPECT_EQ(DecideAnswer(second, Header("Joe", "Sysop")), Verdict::kAnswer);
  ASSERT_EQ(second.Template.Lines.TemplateCount, 1);
  EXPECT_EQ(second.Template.Lines.TemplateLines[0].str(), "Thanks.");
  // Changed or removed after its first use: the run keeps what it read.
  std::filesystem::remove(cwd.Path("KIVRAN5.Txt"));
  EXPECT_EQ(DecideAnswer(second, Header("Ann", "Sysop")), Verdict::kAnswer);
  std::filesystem::current_path(old_cwd);
}

// A damaged index that sends FindNextTo back below where the step started
// ends the scan there: no message handled before is handed out again.
TEST(NextToHandleTest, ScanEndsWhereFindNextToGoesBack) {
  ScopedFakeHost host;
  BaseBuilder base;
  base.AddUser("CoSysop");
  base.SetBoardType(5, kBoardTypeEchomail);
  base.AddMessage({.num = 1230, .board = 5, .from = "Ann", .to = "Sysop"});
  base.AddMessage({.num = 1231, .board = 3, .from = "Bob", .to = "Sysop"});
  base.AddMessage({.num = 1234, .board = 5, .from = "Joe", .to = "Sysop"});
  ASSERT_NO_FATAL_FAILURE(OpenAsCoSysop(base));
  RunState run = ScanOfBoardFive(1230);
  // The board's counter drops to 0 under the scan: from 1231 (board 3)
  // FindNextTo finds no next message of board 5 and gives back 0.
  Base().BaseInfo.ActiveMsgs[4] = 0;
  StartScan(run);
  std::int16_t found = -5;
  EXPECT_FALSE(NextToHandle(run, &found));
  EXPECT_EQ(found, -5);
  EXPECT_TRUE(run.Done);
  ResetProgramState();
}

// A sound board: every message to the watched name from the pointer on, the
// one at BoardHigh included, then the end.
TEST(NextToHandleTest, HandsOutEachFoundMessageThenEnds) {
  ScopedFakeHost host;
  BaseBuilder base;
  base.AddUser("CoSysop");
  base.AddMessage({.num = 1, .board = 5, .to = "Sysop"});
  base.AddMessage({.num = 2, .board = 5, .to = "All"});
  base.AddMessage({.num = 3, .board = 4, .to = "Sysop"});
  base.AddMessage({.num = 4, .board = 5, .to = "sysop two"});
  ASSERT_NO_FATAL_FAILURE(OpenAsCoSysop(base));
  RunState run = ScanOfBoardFive(0);
  StartScan(run);
  std::vector<std::int16_t> handed;
  std::int16_t found = 0;
  while (NextToHandle(run, &found)) handed.push_back(found);
  EXPECT_EQ(handed, (std::vector<std::int16_t>{1, 4}));
  ResetProgramState();
}

}  // namespace
}  // namespace kivran
