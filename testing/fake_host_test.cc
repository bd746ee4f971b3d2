/*
 * Checks the fake host in three areas: failures injected into numbered file operations, the text
 * of the console, and stops that run the exit handlers and end as an exception. The fixture holds
 * one fake for the length of a test. Code under test reaches it through a RecordFile or TheHost(),
 * and the test then reads counts, console text and exit codes back. The table of stops uses a new
 * fake for each row, as a stopped one stays stopped.
 */
#include "testing/fake_host.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "host/record_file.h"
#include "testing/temp_dir.h"

namespace kivran {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

class FakeHostTest : public testing::Test {
 protected:
  ScopedFakeHost host_;
  TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  const std::string dir_ = tmp_.Path();
};

TEST_F(FakeHostTest, FailNthFailsThatOperationOnlyAndCountsEveryOne) {
  RecordFile f;
  host_->FailNth(FileOp::kResolve, 1, kDosAccessDenied);
  EXPECT_EQ(f.Create(dir_ + "/a.bbs", 1), kDosAccessDenied);
  EXPECT_EQ(host_->Count(FileOp::kOpen), 0);  // refused before the open
  EXPECT_FALSE(fs::exists(dir_ + "/a.bbs"));
  // The failure was used up by the refused call, so the same Create now succeeds. Hence two
  // resolves but one open in the counts at the end.
  ASSERT_EQ(f.Create(dir_ + "/a.bbs", 1), 0);

  host_->FailNth(FileOp::kWrite, 2, kDosWriteShort);
  host_->FailNth(FileOp::kWrite, 4, kDosHardwareFailure);
  const std::int16_t expected[] = {0, kDosWriteShort, 0, kDosHardwareFailure,
                                   0};
  for (std::uint8_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.Write(Bytes{i}), expected[i]);
  }
  EXPECT_EQ(host_->Count(FileOp::kWrite), 5);
  EXPECT_EQ(f.Position(), 3u);  // a failed write leaves the position

  Bytes buf(3, 0xEE);
  ASSERT_EQ(f.Seek(0), 0);
  host_->FailNth(FileOp::kRead, 1, kDosHardwareFailure);
  EXPECT_EQ(f.Read(buf), kDosHardwareFailure);
  EXPECT_EQ(buf, Bytes(3, 0xEE));
  EXPECT_EQ(f.Read(buf), 0);
  // Bytes 1 and 3 belonged to the failed writes 2 and 4, and the next write took their place
  // without a gap.
  EXPECT_EQ(buf, (Bytes{0, 2, 4}));

  // A failing close still lets go of the file.
  host_->FailNth(FileOp::kClose, 1, kDosHardwareFailure);
  EXPECT_EQ(f.Close(), kDosHardwareFailure);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(f.Close(), kDosFileNotOpen);
  // Closing a file that is not open is refused before it reaches the host.
  EXPECT_EQ(host_->Count(FileOp::kClose), 1);
  EXPECT_EQ(host_->Count(FileOp::kOpen), 1);
  EXPECT_EQ(host_->Count(FileOp::kResolve), 2);
}

TEST_F(FakeHostTest, ConsoleLinesEndWithCrLf) {
  TheHost().WriteLine("Hello");
  TheHost().WriteLine("");
  EXPECT_EQ(host_->Console(), "Hello\r\n\r\n");
}

ExitProc before_first = nullptr;
ExitProc before_second = nullptr;
std::string ran;

void FirstHandler() {
  TheHost().SetExitProc(before_first);
  ran += "first;";
}

void SecondHandler() {
  // Put back before the line that may stop the program again. Done after it, this step would be
  // skipped when the console fails, and FirstHandler would not be linked in as the next handler.
  TheHost().SetExitProc(before_second);
  ran += "second;";
  TheHost().WriteLine("bye");  // fails when the console does
  ran += "second done;";
}

TEST_F(FakeHostTest, StopsRunTheChainOnceAndEndThroughExitCalled) {
  struct Case {
    const char* what;
    bool console_fails;
    bool break_pending;
    void (*stop)();
    const char* ran;
    // The handler's line comes ahead of a run-time error's message, which is written after the
    // chain has run.
    const char* console;
    int code;
  };
  const Case cases[] = {
      {"exit", false, false, [] { TheHost().Exit(4); },
       "second;second done;first;", "bye\r\n", 4},
      {"run-time error", false, false,
       [] { TheHost().RunTimeError(162, "Read"); }, "second;second done;first;",
       "bye\r\nRuntime error 162 at Read.\r\n", 162},
      {"Ctrl-C at a console line", false, true,
       [] { TheHost().WriteLine("never"); }, "second;second done;first;",
       "bye\r\n", 255},
      // The handler's failing line stops again; the rest of the chain still
      // runs and the last stop's code is the exit code.
      {"console gone", true, false, [] { TheHost().Exit(0); }, "second;first;",
       "", 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedFakeHost fake;
    fake->FailConsole(c.console_fails ? kDosWriteShort : 0);
    // A pending break causes one stop: it ends the console line in stop(), yet the handler's own
    // line still gets through.
    fake->SetBreak(c.break_pending);
    ran.clear();
    before_first = fake->SetExitProc(FirstHandler);
    // Installed last, so it runs first; before_second is FirstHandler.
    before_second = fake->SetExitProc(SecondHandler);
    EXPECT_EQ(StopCode([&] { c.stop(); }), c.code);
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(fake->Console(), c.console);
    EXPECT_EQ(fake->CurrentExitProc(), nullptr);
    // The host stops again after a stop that a test caught.
    EXPECT_THROW(fake->Exit(1), ExitCalled);
    fake->SetBreak(true);
    EXPECT_THROW(fake->CheckBreak(), ExitCalled);
  }
}

TEST(FakeHostConsoleTest, AFailingConsoleLineIsARunTimeErrorAtConsoleWrite) {
  ScopedFakeHost fake;
  // Limited to one write, so that the error's own message still reaches the console. In the
  // "console gone" row above every write fails and the console stays empty.
  fake->FailConsoleWrites(kDosWriteShort, 1);
  EXPECT_EQ(StopCode([&] { TheHost().WriteLine("lost"); }), 101);
  EXPECT_EQ(fake->Console(), "Runtime error 101 at console write.\r\n");
  // Only the one write failed.
  TheHost().WriteLine("next");
  EXPECT_EQ(fake->Console(), "Runtime error 101 at console write.\r\nnext\r\n");
}

}  // namespace
}  // namespace kivran
