// Runs the real kivran binary for an end-to-end test: in a given current
// directory, under faketime(1) at a fixed local time, with its standard
// output read through a pipe. The process gets a process group of its own,
// so a stop signal reaches kivran itself and not only faketime, which forks
// it (faketime is started with SIGTERM ignored and passes on kivran's exit
// code; kivran installs its own handler).
#ifndef KIVRAN_TESTING_KIVRAN_PROCESS_H_
#define KIVRAN_TESTING_KIVRAN_PROCESS_H_

#include <string>
#include <string_view>
#include <vector>

namespace kivran {

// The local time every end-to-end run sees: dates 12-24-26, time 09:07.
inline constexpr const char* kFakeNow = "2026-12-24 09:07:00";

class KivranProcess {
 public:
  enum class Stdout {
    kPipe,    // read by the test
    kBroken,  // a pipe nobody reads: every write fails with EPIPE
  };

  // Starts KIVRAN_BINARY with `args` in `cwd`. With `file_size_limit` above
  // 0, no file can grow beyond that many bytes (RLIMIT_FSIZE, SIGXFSZ
  // ignored): a write past it stores fewer bytes or fails with EFBIG, as on
  // a full disk. Throws std::runtime_error when it cannot be started.
  KivranProcess(const std::string& cwd, const std::vector<std::string>& args,
                Stdout mode = Stdout::kPipe, long file_size_limit = 0);
  // A process still running is killed and reaped.
  ~KivranProcess();
  KivranProcess(const KivranProcess&) = delete;
  KivranProcess& operator=(const KivranProcess&) = delete;

  // Reads standard output until `text` has appeared in it; false when the
  // output ended first.
  bool ReadUntil(std::string_view text);
  // Sends SIGTERM to the process group.
  void Terminate();
  // Reads standard output to its end and waits for the process: its exit
  // code, or 128 + the signal that killed it.
  int Wait();
  // What standard output delivered so far.
  const std::string& Output() const { return out_; }

 private:
  // Reads once; false at the end of the output.
  bool ReadSome();

  int pid_ = -1;
  int out_fd_ = -1;
  std::string out_;
};

struct KivranResult {
  std::string out;
  int exit_code = -1;
};

// Runs kivran to its end.
KivranResult RunKivran(const std::string& cwd,
                       const std::vector<std::string>& args,
                       long file_size_limit = 0);

}  // namespace kivran

#endif  // KIVRAN_TESTING_KIVRAN_PROCESS_H_
