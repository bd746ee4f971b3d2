/*
 * Wraps the native host so that tests can count, watch and break file operations. A counted
 * operation calls Tick, which advances the count for its kind and applies whatever is scheduled
 * for that number; when it answers 0, the call goes on to real_. The schedules are keyed by
 * absolute count, so they must be set before the operation they aim at. Pauses, console output and
 * termination never reach the real host.
 */
#include "testing/fake_host.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "host/native_host.h"

namespace kivran {

FakeHost::FakeHost() : real_(NativeHost()) {}

void FakeHost::FailNth(FileOp op, int nth, std::int16_t code) {
  // nth is relative to now but the key is absolute: after three reads, nth 2 gives the key 5. A
  // second code for the same key replaces the first.
  faults_[{op, counts_[op] + nth}] = code;
}

void FakeHost::ThrowNth(FileOp op, int nth) {
  throws_.insert({op, counts_[op] + nth});
}

void FakeHost::DieAtNth(FileOp op, int nth, std::size_t stored) {
  deaths_[{op, counts_[op] + nth}] = stored;
}

int FakeHost::Count(FileOp op) const {
  auto it = counts_.find(op);
  return it == counts_.end() ? 0 : it->second;
}

std::int16_t FakeHost::Tick(FileOp op) {
  // The order matters: the hook sees the operation even when the process then dies at it, and a
  // break is set before a throw or an injected code can end the call.
  int n = ++counts_[op];
  if (on_file_op_) on_file_op_(op, n);
  if (deaths_.contains({op, n})) std::_Exit(kDiedExitCode);
  if (breaks_.erase({op, n}) != 0) break_ = true;
  if (throws_.erase({op, n}) != 0) throw std::bad_alloc();
  auto it = faults_.find({op, n});
  if (it == faults_.end()) return 0;
  std::int16_t code = it->second;
  faults_.erase(it);
  return code;
}

std::int16_t FakeHost::ResolveDosName(const std::string& path,
                                      std::string* resolved) {
  *resolved = path;
  if (std::int16_t code = Tick(FileOp::kResolve); code != 0) return code;
  return real_.ResolveDosName(path, resolved);
}

std::int16_t FakeHost::OpenExisting(const std::string& path, bool writable,
                                    FileId* id) {
  *id = kNoFile;
  open_calls_.push_back({path, writable, /*create=*/false});
  if (std::int16_t code = Tick(FileOp::kOpen); code != 0) return code;
  return real_.OpenExisting(path, writable, id);
}

std::int16_t FakeHost::OpenOrCreate(const std::string& path, FileId* id) {
  *id = kNoFile;
  open_calls_.push_back({path, /*writable=*/true, /*create=*/true});
  if (std::int16_t code = Tick(FileOp::kOpen); code != 0) return code;
  return real_.OpenOrCreate(path, id);
}

std::int16_t FakeHost::ReadAt(FileId id, std::uint64_t offset,
                              std::span<std::uint8_t> buf, std::size_t* got) {
  *got = 0;
  if (std::int16_t code = Tick(FileOp::kRead); code != 0) return code;
  return real_.ReadAt(id, offset, buf, got);
}

std::int16_t FakeHost::WriteAt(FileId id, std::uint64_t offset,
                               std::span<const std::uint8_t> data) {
  // Tick would exit before any byte is stored, so the number of the coming write, Count + 1, is
  // looked up here first. Of 5 bytes kHalfOfTheWrite stores 2; a stored count above the size of
  // the data is cut to that size.
  if (auto d = deaths_.find({FileOp::kWrite, Count(FileOp::kWrite) + 1});
      d != deaths_.end() && d->second > 0) {
    const std::size_t n = d->second == kHalfOfTheWrite
                              ? data.size() / 2
                              : std::min(d->second, data.size());
    (void)real_.WriteAt(id, offset, data.first(n));
  }
  if (std::int16_t code = Tick(FileOp::kWrite); code != 0) return code;
  return real_.WriteAt(id, offset, data);
}

std::int16_t FakeHost::FileSize(FileId id, std::uint64_t* bytes) {
  *bytes = 0;
  if (std::int16_t code = Tick(FileOp::kSize); code != 0) return code;
  return real_.FileSize(id, bytes);
}

std::int16_t FakeHost::Truncate(FileId id, std::uint64_t bytes) {
  if (std::int16_t code = Tick(FileOp::kTruncate); code != 0) return code;
  return real_.Truncate(id, bytes);
}

std::int16_t FakeHost::Close(FileId id) {
  if (std::int16_t code = Tick(FileOp::kClose); code != 0) {
    // The descriptor is released all the same, as after a failing close(2).
    (void)real_.Close(id);
    return code;
  }
  return real_.Close(id);
}

std::int16_t FakeHost::SameFile(FileId id, const std::string& path,
                                bool* same) {
  // No Tick here: the check shifts no count, so scheduled numbers stay valid whether or not it is
  // made.
  return real_.SameFile(id, path, same);
}

std::int16_t FakeHost::TryFlock(FileId id, bool exclusive) {
  if (std::int16_t code = Tick(FileOp::kLock); code != 0) return code;
  return real_.TryFlock(id, exclusive);
}

std::int16_t FakeHost::TryLockRange(FileId id, std::uint64_t start,
                                    std::uint64_t len) {
  if (std::int16_t code = Tick(FileOp::kLock); code != 0) return code;
  return real_.TryLockRange(id, start, len);
}

std::int16_t FakeHost::UnlockRange(FileId id, std::uint64_t start,
                                   std::uint64_t len) {
  return real_.UnlockRange(id, start, len);
}

std::int16_t FakeHost::FindLocks(FileId id, std::uint64_t start,
                                 std::uint64_t len,
                                 std::vector<SeenLock>* locks) {
  locks->clear();
  if (std::int16_t code = Tick(FileOp::kLock); code != 0) return code;
  return real_.FindLocks(id, start, len, locks);
}

std::int16_t FakeHost::Touch(const std::string& path) {
  if (std::int16_t code = Tick(FileOp::kTouch); code != 0) return code;
  return real_.Touch(path);
}

std::int16_t FakeHost::RemoveFile(const std::string& path) {
  if (std::int16_t code = Tick(FileOp::kRemove); code != 0) return code;
  return real_.RemoveFile(path);
}

std::string FakeHost::CurrentDir() {
  return cwd_.empty() ? real_.CurrentDir() : cwd_;
}

void FakeHost::PauseMs(std::uint16_t ms) {
  pauses_.push_back(ms);
  // Time moves on without sleeping, and before the hook runs, so the hook already sees the clock
  // as it is after the pause.
  monotonic_ms_ += ms;
  if (on_pause_) on_pause_(static_cast<int>(pauses_.size()));
}

std::int16_t FakeHost::WriteConsole(std::string_view bytes) {
  if (console_fail_ != 0 && console_fails_left_ != 0) {
    // A negative count never runs down and fails every write. With 2 left, the first write leaves
    // 1, the second reaches 0 and clears the code, and the third is captured.
    if (console_fails_left_ > 0 && --console_fails_left_ == 0) {
      std::int16_t code = console_fail_;
      console_fail_ = 0;
      return code;
    }
    return console_fail_;
  }
  console_.append(bytes);
  if (on_console_) on_console_(bytes);
  return 0;
}

// Throwing keeps the [[noreturn]] promise without ending the test process; StopCode catches it.
void FakeHost::Terminate(int code) { throw ExitCalled{code}; }

}  // namespace kivran
