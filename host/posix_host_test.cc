// Stops of the POSIX host, watched from outside: a forked child installs the
// stop signals and two exit handlers, then ends in one of the ways a run can
// end; the parent reads what the child wrote and how it ended.
#include "host/posix_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "host/host.h"

namespace kivran {
namespace {

// Each handler writes its mark on the console and, for the case of a console
// that is gone, on a pipe of its own.
int marks_fd = -1;
ExitProc before_first = nullptr;
ExitProc before_second = nullptr;

void Mark(const char* name) {
  std::string line = std::string(name) + "\n";
  (void)!::write(marks_fd, line.data(), line.size());
  TheHost().WriteLine(name);
}

void FirstHandler() {
  TheHost().SetExitProc(before_first);
  Mark("first");
}

void SecondHandler() {
  TheHost().SetExitProc(before_second);
  Mark("second");
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

struct ChildEnd {
  std::string console;
  std::string marks;
  int exit_code = -1;  // -1 when killed by a signal
};

enum class Console {
  kOpen,
  kClosed,
  kFull,  // a pipe filled up that is read only once the child has ended
};

// Fills the pipe whose write end is `fd` up, without blocking.
void FillPipe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) std::abort();
  const std::string page(4096, 'x');
  while (::write(fd, page.data(), page.size()) > 0) {
  }
  while (::write(fd, page.data(), 1) > 0) {
  }
  if (::fcntl(fd, F_SETFL, flags) != 0) std::abort();
}

// Reads `fd` to its end; false when that takes longer than `limit_ms`.
bool ReadAllWithin(int fd, int limit_ms, std::string* out) {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char buf[256];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
    const int ready =
        ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
    if (ready == 0) return false;
    if (ready < 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
    out->append(buf, static_cast<std::size_t>(n));
  }
}

// Runs `body` in a child whose standard output is a pipe; `signal` (if not
// 0) is sent to it once its handlers are in place.
ChildEnd RunChild(void (*body)(), Console console, int signal) {
  int out[2], marks[2], ready[2], go[2];
  if (::pipe(out) != 0 || ::pipe(marks) != 0 || ::pipe(ready) != 0 ||
      ::pipe(go) != 0) {
    std::abort();
  }
  std::fflush(nullptr);  // nothing of the test runner's may reach the pipe
  if (console == Console::kFull) FillPipe(out[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    for (int fd : {out[0], out[1], marks[0], ready[0], go[1]}) ::close(fd);
    marks_fd = marks[1];
    InstallStopSignals();
    before_first = TheHost().SetExitProc(FirstHandler);
    before_second = TheHost().SetExitProc(SecondHandler);
    (void)!::write(ready[1], "r", 1);
    char c;
    while (::read(go[0], &c, 1) < 0) {
    }
    body();
    ::_exit(99);  // the body must end through the host
  }
  for (int fd : {out[1], marks[1], ready[1], go[0]}) ::close(fd);
  char c;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  if (console == Console::kClosed) ::close(out[0]);
  (void)!::write(go[1], "g", 1);
  if (signal != 0) ::kill(pid, signal);
  ChildEnd end;
  if (console == Console::kOpen) {
    end.console = ReadAll(out[0]);
    ::close(out[0]);
  }
  if (console == Console::kFull) {
    // The child ends on its own (its marks pipe closes), or is killed.
    if (!ReadAllWithin(marks[0], 10000, &end.marks)) {
      ADD_FAILURE() << "the child did not stop";
      ::kill(pid, SIGKILL);
    }
    end.console = ReadAll(out[0]);
    ::close(out[0]);
  } else {
    end.marks = ReadAll(marks[0]);
  }
  for (int fd : {marks[0], ready[0], go[1]}) ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) end.exit_code = WEXITSTATUS(status);
  return end;
}

void LoopUntilStopped() {
  for (;;) TheHost().CheckBreak();
}

TEST(PosixHostStopTest, EveryStopRunsTheHandlersOnceLatestFirst) {
  struct Case {
    const char* what;
    void (*body)();
    Console console;
    int signal;
    const char* output;
    int exit_code;
  };
  const Case cases[] = {
      {"normal end",
       [] {
         TheHost().WriteLine("Done");
         TheHost().Exit(0);
       },
       Console::kOpen, 0, "Done\r\nsecond\r\nfirst\r\n", 0},
      {"exit code", [] { TheHost().Exit(3); }, Console::kOpen, 0,
       "second\r\nfirst\r\n", 3},
      {"run-time error", [] { TheHost().RunTimeError(101, "Test"); },
       Console::kOpen, 0, "second\r\nfirst\r\nRuntime error 101 at Test.\r\n",
       101},
      {"heap exhausted", [] { TheHost().RunTimeError(203, "GetMem"); },
       Console::kOpen, 0, "second\r\nfirst\r\nRuntime error 203 at GetMem.\r\n",
       203},
      {"code of one digit", [] { TheHost().RunTimeError(5, "Reset"); },
       Console::kOpen, 0, "second\r\nfirst\r\nRuntime error 005 at Reset.\r\n",
       5},
      {"exit code is the error modulo 256",
       [] { TheHost().RunTimeError(300, "Test"); }, Console::kOpen, 0,
       "second\r\nfirst\r\nRuntime error 300 at Test.\r\n", 44},
      {"SIGTERM", LoopUntilStopped, Console::kOpen, SIGTERM,
       "second\r\nfirst\r\n", 255},
      {"SIGINT", LoopUntilStopped, Console::kOpen, SIGINT,
       "second\r\nfirst\r\n", 255},
      // The console write fails (SIGPIPE is ignored): run-time error 101.
      // The handlers' own console writes fail as well; each stop goes on
      // with the handlers still left.
      {"standard output closed", [] { TheHost().WriteLine("lost"); },
       Console::kClosed, 0, "", 101},
      // A console that nothing reads: the line waits until the signal comes
      // and is given up then; in the exit chain each handler's line waits
      // at most 100 ms and is given up too.
      {"SIGTERM to a full console", [] { TheHost().WriteLine("blocked"); },
       Console::kFull, SIGTERM, "", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildEnd end = RunChild(c.body, c.console, c.signal);
    if (c.console == Console::kFull) {
      // Only the bytes that filled the pipe.
      EXPECT_EQ(end.console, std::string(end.console.size(), 'x'));
    } else {
      EXPECT_EQ(end.console, c.output);
    }
    EXPECT_EQ(end.marks, "second\nfirst\n");
    EXPECT_EQ(end.exit_code, c.exit_code);
  }
}

}  // namespace
}  // namespace kivran

namespace kivran {
namespace {

// The Unix time of LocalNow is the system clock's, and its date and time of
// day are that moment in local time.
TEST(PosixHostClockTest, LocalNowCarriesTheUnixTimeOfTheSameMoment) {
  const std::time_t before = std::time(nullptr);
  const DateTime now = TheHost().LocalNow();
  const std::time_t after = std::time(nullptr);
  EXPECT_GE(now.unix_time, before);
  EXPECT_LE(now.unix_time, after);
  const auto t = static_cast<std::time_t>(now.unix_time);
  std::tm tm{};
  ASSERT_NE(::localtime_r(&t, &tm), nullptr);
  EXPECT_EQ(now.year, tm.tm_year + 1900);
  EXPECT_EQ(now.day, tm.tm_mday);
  EXPECT_EQ(now.second, tm.tm_sec);
}

}  // namespace
}  // namespace kivran
