// The one way tests run a real program. Mostly the kivran binary, for an
// end-to-end test: in a given current directory, with libfaketime preloaded
// at a fixed local time (the monotonic clock left real), with its standard
// output read through a pipe. The process gets a process group of its own.
// Any other program (hmb, cmake, man) runs the same way, at the real time,
// with a given standard input and its standard error captured.
#ifndef KIVRAN_TESTING_KIVRAN_PROCESS_H_
#define KIVRAN_TESTING_KIVRAN_PROCESS_H_

#include <string>
#include <string_view>
#include <vector>

namespace kivran {

// The local time every end-to-end run sees: dates 12-24-26, time 09:07.
inline constexpr const char* kFakeNow = "2026-12-24 09:07:00";

// A program other than kivran.
struct Program {
  std::vector<std::string> argv;  // [0]: a path, or a name looked up in PATH
  std::vector<std::string> env;   // NAME=value, added to the test's own
  std::string input;              // all of its standard input
};

class KivranProcess {
 public:
  enum class Stdout {
    kPipe,    // read by the test
    kBroken,  // a pipe nobody reads: every write fails with EPIPE
    kFull,    // a pipe filled up before the start: the first write blocks;
              // with standard error captured, Wait reads it only once the
              // program has ended
  };

  // Starts KIVRAN_BINARY with `args` in `cwd`. With `file_size_limit` above
  // 0, no file can grow beyond that many bytes (RLIMIT_FSIZE, SIGXFSZ
  // ignored): a write past it stores fewer bytes or fails with EFBIG, as on
  // a full disk. Throws std::runtime_error when it cannot be started.
  // With `capture_errors`, its standard error goes to a pipe that
  // ReadErrorsUntil and Wait read (Errors()); otherwise to the test's own.
  KivranProcess(const std::string& cwd, const std::vector<std::string>& args,
                Stdout mode = Stdout::kPipe, long file_size_limit = 0,
                bool capture_errors = false);
  // Starts `program` in `cwd`; standard error goes to Errors().
  KivranProcess(const std::string& cwd, const Program& program);
  // A process still running is killed and reaped.
  ~KivranProcess();
  KivranProcess(const KivranProcess&) = delete;
  KivranProcess& operator=(const KivranProcess&) = delete;

  // Reads standard output until `text` has appeared in it; false when the
  // output ended first.
  bool ReadUntil(std::string_view text);
  // Reads kivran's captured standard error until `text` has appeared in it;
  // false when it ended first.
  bool ReadErrorsUntil(std::string_view text);
  // Waits until the process sleeps in a write(2) (as /proc tells it):
  // false when it ended or `limit_ms` passed first.
  bool WaitUntilBlockedInWrite(int limit_ms);
  // Sends `signal` (SIGTERM unless told) to the process group.
  void Terminate(int signal = 15);
  // Reads standard output to its end and waits for the process: its exit
  // code, or 128 + the signal that killed it.
  int Wait();
  // As Wait, but a process still running after `limit_ms` is killed and
  // -1 answered: a test of what must come at once fails instead of hanging.
  int WaitAtMost(int limit_ms);
  // What standard output delivered so far.
  const std::string& Output() const { return out_; }
  // A Program's standard error, once Wait has returned; kivran's when
  // captured (otherwise it goes to the test's own, so a sanitizer's report
  // is seen).
  const std::string& Errors() const { return err_; }

 private:
  // Forks and runs `argv` in `cwd` with `env`; `in_fd` and `err_fd` (or -1:
  // /dev/null and the test's own) become its standard input and error.
  void Start(const std::string& cwd, std::vector<std::string> argv,
             std::vector<std::string> env, int in_fd, int err_fd, Stdout mode,
             long file_size_limit);
  // Reads once; false at the end of the output.
  bool ReadSome();
  bool ReadSomeErrors();
  // Waits for the process to end and reaps it into *status.
  void Reap(int* status);

  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;    // a file in memory that the program's errors went to
  int err_pipe_ = -1;  // kivran's standard error, when captured
  // Started with libfaketime preloaded.
  bool fake_time_ = false;
  // Standard output was started full (Stdout::kFull).
  bool full_ = false;
  std::string out_;
  std::string err_;
};

// What a program run to its end left: standard output, standard error (a
// Program's only) and the exit code (128 + a signal that killed it).
struct ProcessResult {
  std::string out;
  std::string err;
  int exit_code = -1;
};
using KivranResult = ProcessResult;

// Runs kivran to its end.
KivranResult RunKivranProcess(const std::string& cwd,
                              const std::vector<std::string>& args,
                              long file_size_limit = 0);
// Runs `program` to its end.
ProcessResult RunProgram(const std::string& cwd, const Program& program);

}  // namespace kivran

#endif  // KIVRAN_TESTING_KIVRAN_PROCESS_H_
