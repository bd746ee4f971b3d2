// Another program holding a lock: a second process of the test binary,
// started with its own arguments (RunLockHelper), that opens the file on its
// own, takes a lock on it (a flock(2) lock as flock(1) or another program of
// the BBS would, or a record lock on a byte range as a DOS program under
// dosemu2 (OFD) or DOSBox-X (classic POSIX) would; on Windows the sharing
// mode and the LockFileEx of those programs) and holds it until the test
// lets it go. The same helper can be started by hand or from a script:
//
//   kivran_tests --lock-holder range PATH START LEN ofd|classic
//   kivran_tests --lock-holder flock PATH shared|exclusive
//   kivran_tests --lock-holder append INFO IDX locked|unlocked
//
// It writes one byte to standard output when it has answered (0 held, 1
// the file did not open, 2 the lock was refused), then holds the lock until
// a byte or the end of its standard input.
#ifndef KIVRAN_TESTING_LOCK_HOLDER_H_
#define KIVRAN_TESTING_LOCK_HOLDER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kivran {

// The first argument that makes the test binary a lock holder.
inline constexpr const char* kLockHolderFlag = "--lock-holder";

class LockHolder {
 public:
  ~LockHolder();  // releases
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // What the helper answered (255 when it answered nothing).
  int Code() const { return code_; }
  // The helper's process id while it runs, -1 after.
  std::int64_t Pid() const { return running_ ? pid_ : -1; }
  // True while the helper holds the lock.
  bool Held() const { return running_ && code_ == 0; }
  // Tells the helper to let go and waits until it has ended, so the lock is
  // gone on return. Does nothing the second time.
  void Release();

 protected:
  // Starts the helper with `args` after kLockHolderFlag and waits until it
  // has answered.
  explicit LockHolder(const std::vector<std::string>& args);

 private:
  bool running_ = false;
  int code_ = 255;
  // The helper's process and the pipe that tells it to let go, as the host
  // gives them (a pid and a descriptor, or two handles).
  std::intptr_t process_ = -1;
  std::intptr_t release_ = -1;
  std::int64_t pid_ = -1;
};

// A shared or exclusive flock(2) on the whole of `path`.
class FlockHolder : public LockHolder {
 public:
  FlockHolder(const std::string& path, bool exclusive);
};

// A write lock on [start, start + len) of `path`.
class RangeLockHolder : public LockHolder {
 public:
  enum class Kind { kOfd, kClassic };
  RangeLockHolder(const std::string& path, std::uint64_t start,
                  std::uint64_t len, Kind kind);
};

// Another program adding to the base: it appends the msgidx.bbs entry of a
// message 5 on board 1 to `idx`, under the base lock (bytes 406 and 407 of
// `info`) when `with_lock`, and holds the lock (and the file) until let go.
class IndexWriterHolder : public LockHolder {
 public:
  IndexWriterHolder(const std::string& info, const std::string& idx,
                    bool with_lock);
};

// The helper's main: argv[1] is kLockHolderFlag. Answers the exit code.
int RunLockHelper(int argc, char** argv);

}  // namespace kivran

#endif  // KIVRAN_TESTING_LOCK_HOLDER_H_
