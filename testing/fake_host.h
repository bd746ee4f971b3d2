// A host for tests: files go to the POSIX host (in a test's temporary
// directory), while the clock, the pause, the console and the stop are
// replaced, and file operations can be made to fail by count.
#ifndef KIVRAN_TESTING_FAKE_HOST_H_
#define KIVRAN_TESTING_FAKE_HOST_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host.h"

namespace kivran {

// One call of OpenExisting (create false) or OpenOrCreate (create true).
struct OpenCall {
  std::string path;
  bool writable;
  bool create;
};

// Thrown by FakeHost::Terminate: the program would have ended with `code`.
struct ExitCalled {
  int code;
};

// Runs `f` and answers the exit code of the stop it ends in, or nothing
// when it returns without one:
//   EXPECT_EQ(StopCode([&] { (void)CloseMsgBase(); }), kDosHardwareFailure);
template <typename F>
std::optional<int> StopCode(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const ExitCalled& e) {
    return e.code;
  }
  return std::nullopt;
}

// The file operations that can be made to fail.
enum class FileOp {
  kResolve,
  kOpen,  // OpenExisting and OpenOrCreate
  kRead,
  kWrite,
  kSize,
  kTruncate,
  kClose,
  kLock,  // TryFlock, TryLockRange and FindLocks
  kTouch,
  kRemove,
};

class FakeHost final : public Host {
 public:
  FakeHost();

  // The clock answers `now` until changed.
  void SetNow(const DateTime& now) { now_ = now; }
  // The monotonic clock answers `ms` until changed (0 at the start); every
  // pause moves it on by its length.
  void SetMonotonicMs(std::int64_t ms) { monotonic_ms_ = ms; }
  // Every pause is recorded; `on_pause` (if set) runs with the number of the
  // pause (1 for the first) and returns at once.
  const std::vector<std::uint16_t>& Pauses() const { return pauses_; }
  void OnPause(std::function<void(int)> hook) { on_pause_ = std::move(hook); }
  // The console captures what is written; FailConsole makes every later
  // write answer `code`.
  const std::string& Console() const { return console_; }
  void ClearConsole() { console_.clear(); }
  void FailConsole(std::int16_t code) {
    console_fail_ = code;
    console_fails_left_ = -1;
  }
  // Makes only the next `writes` console writes answer `code`.
  void FailConsoleWrites(std::int16_t code, int writes) {
    console_fail_ = code;
    console_fails_left_ = writes;
  }
  // `on_console` (if set) runs after each captured console write, with the
  // bytes written (a test can request a break at a chosen line).
  void OnConsole(std::function<void(std::string_view)> hook) {
    on_console_ = std::move(hook);
  }
  void SetBreak(bool on) { break_ = on; }
  // The name BreakName answers while the break flag is set (default
  // "SIGINT").
  void SetBreakName(std::string name) { break_name_ = std::move(name); }
  // What was written to standard error.
  const std::string& ErrorOutput() const { return errors_; }
  // `on_file_op` (if set) runs at every counted file operation, before it
  // is done, with its kind and its number among those of its kind (1 for
  // the first): a test can act at a chosen step of a post.
  void OnFileOp(std::function<void(FileOp, int)> hook) {
    on_file_op_ = std::move(hook);
  }
  // Makes the `nth` operation of kind `op` from now on (1 = the next one)
  // answer `code` without being done. Several may be set.
  void FailNth(FileOp op, int nth, std::int16_t code);
  // Makes the `nth` operation of kind `op` from now on throw std::bad_alloc
  // instead, as when the heap runs out between two file operations.
  void ThrowNth(FileOp op, int nth);
  // Every open asked for since construction, in order, failed ones too.
  const std::vector<OpenCall>& OpenCalls() const { return open_calls_; }
  // Ends the process with _exit(kDiedExitCode) at the `nth` operation of
  // kind `op` from now on, before it is done, so that no handler runs (as
  // with kill -9); of a write, the first `stored` bytes are stored first
  // (kHalfOfTheWrite: the first half of them, as a kill between two pages
  // leaves it). For a test's forked child.
  static constexpr int kDiedExitCode = 97;
  static constexpr std::size_t kHalfOfTheWrite = ~std::size_t{0};
  void DieAtNth(FileOp op, int nth, std::size_t stored = 0);
  // Sets the break flag (as SIGTERM or Ctrl-C would) at the `nth`
  // operation of kind `op` from now on; the operation is then done.
  void BreakAtNth(FileOp op, int nth) {
    breaks_.insert({op, counts_[op] + nth});
  }
  // How many operations of kind `op` have been made since construction.
  int Count(FileOp op) const;
  // The current directory answered by CurrentDir (default: the real one).
  void SetCurrentDir(std::string dir) { cwd_ = std::move(dir); }

  [[nodiscard]] std::int16_t ResolveDosName(const std::string& path,
                                            std::string* resolved) override;
  // Not counted: only the check of a base against twins asks.
  [[nodiscard]] std::int16_t DosNamesOf(
      const std::string& path, std::vector<std::string>* names) override {
    return real_.DosNamesOf(path, names);
  }
  [[nodiscard]] std::int16_t OpenExisting(const std::string& path,
                                          bool writable, FileId* id) override;
  [[nodiscard]] std::int16_t OpenOrCreate(const std::string& path,
                                          FileId* id) override;
  [[nodiscard]] std::int16_t ReadAt(FileId id, std::uint64_t offset,
                                    std::span<std::uint8_t> buf,
                                    std::size_t* got) override;
  [[nodiscard]] std::int16_t WriteAt(
      FileId id, std::uint64_t offset,
      std::span<const std::uint8_t> data) override;
  [[nodiscard]] std::int16_t FileSize(FileId id, std::uint64_t* bytes) override;
  [[nodiscard]] std::int16_t Truncate(FileId id, std::uint64_t bytes) override;
  [[nodiscard]] std::int16_t Close(FileId id) override;
  [[nodiscard]] std::int16_t SameFile(FileId id, const std::string& path,
                                      bool* same) override;
  [[nodiscard]] std::int16_t TryFlock(FileId id, bool exclusive) override;
  // Not counted: letting go never fails on an open file.
  [[nodiscard]] std::int16_t Unflock(FileId id) override {
    return real_.Unflock(id);
  }
  [[nodiscard]] std::int16_t TryLockRange(FileId id, std::uint64_t start,
                                          std::uint64_t len) override;
  [[nodiscard]] std::int16_t UnlockRange(FileId id, std::uint64_t start,
                                         std::uint64_t len) override;
  // Counted as a kLock operation.
  [[nodiscard]] std::int16_t FindLocks(FileId id, std::uint64_t start,
                                       std::uint64_t len,
                                       std::vector<SeenLock>* locks) override;
  [[nodiscard]] std::int16_t Touch(const std::string& path) override;
  [[nodiscard]] std::int16_t ModificationTime(const std::string& path,
                                              bool* exists,
                                              std::int64_t* ns) override {
    return real_.ModificationTime(path, exists, ns);
  }
  [[nodiscard]] std::int16_t RemoveFile(const std::string& path) override;
  std::string CurrentDir() override;
  DateTime LocalNow() override { return now_; }
  void PauseMs(std::uint16_t ms) override;
  std::int64_t MonotonicMs() override { return monotonic_ms_; }
  [[nodiscard]] std::int16_t WriteConsole(std::string_view bytes) override;
  [[nodiscard]] std::int16_t WriteStandardError(
      std::string_view bytes) override {
    errors_.append(bytes);
    return 0;
  }
  bool BreakRequested() override { return break_; }
  bool OpenRefusedByHolder() override { return real_.OpenRefusedByHolder(); }
  std::string_view BreakName() override {
    return break_ ? std::string_view(break_name_) : std::string_view();
  }
  [[noreturn]] void Terminate(int code) override;

 private:
  // Counts one operation of kind `op`; answers the injected code or 0.
  std::int16_t Tick(FileOp op);

  Host& real_;
  DateTime now_{.year = 1994, .month = 12, .day = 24, .hour = 9, .minute = 7};
  std::int64_t monotonic_ms_ = 0;
  std::vector<std::uint16_t> pauses_;
  std::function<void(int)> on_pause_;
  std::string console_;
  std::function<void(std::string_view)> on_console_;
  std::function<void(FileOp, int)> on_file_op_;
  std::int16_t console_fail_ = 0;
  int console_fails_left_ = -1;  // -1: every write
  bool break_ = false;
  std::string break_name_ = "SIGINT";
  std::string errors_;
  std::string cwd_;
  std::map<FileOp, int> counts_;
  std::vector<OpenCall> open_calls_;
  // (op, absolute count at which to fail) -> code
  std::map<std::pair<FileOp, int>, std::int16_t> faults_;
  std::set<std::pair<FileOp, int>> throws_;
  std::map<std::pair<FileOp, int>, std::size_t> deaths_;
  std::set<std::pair<FileOp, int>> breaks_;
};

// Installs a FakeHost for the scope of a test.
class ScopedFakeHost {
 public:
  ScopedFakeHost() : guard_(host_) {}
  FakeHost& operator*() { return host_; }
  FakeHost* operator->() { return &host_; }

 private:
  FakeHost host_;
  ScopedHost guard_;
};

}  // namespace kivran

#endif  // KIVRAN_TESTING_FAKE_HOST_H_
