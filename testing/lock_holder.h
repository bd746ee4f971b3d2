// Another program holding a lock: a forked child that opens the file on its
// own, takes a lock on it (a flock(2) lock as flock(1) or another program of
// the BBS would, or a record lock on a byte range as a DOS program under
// dosemu2 (OFD) or DOSBox-X (classic POSIX) would) and holds it until the
// test lets it go.
#ifndef KIVRAN_TESTING_LOCK_HOLDER_H_
#define KIVRAN_TESTING_LOCK_HOLDER_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

namespace kivran {

class LockHolder {
 public:
  // Starts the child, which runs `take` and holds whatever it took; waits
  // until `take` has answered: 0 when the lock is held, otherwise a code of
  // the test's choosing (Code()). The child inherits this process's open
  // files, so a file locked here stays locked until the child is gone.
  explicit LockHolder(const std::function<int()>& take);
  ~LockHolder();  // releases
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // What `take` answered in the child (255 when the child answered nothing).
  int Code() const { return code_; }
  // The child's process id while it runs, -1 after.
  pid_t Pid() const { return pid_; }
  // True while the child holds the lock.
  bool Held() const { return pid_ >= 0 && code_ == 0; }
  // Tells the child to let go and waits until it has ended, so the lock is
  // gone on return. Does nothing the second time.
  void Release();

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  int code_ = 255;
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

}  // namespace kivran

#endif  // KIVRAN_TESTING_LOCK_HOLDER_H_
