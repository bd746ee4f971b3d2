// Another program holding a byte range of a file with a record lock, as a
// DOS program under dosemu2 (an OFD lock) or DOSBox-X (a classic POSIX lock)
// holds the base lock: a forked child that opens the file on its own and
// locks the range until the test lets it go.
#ifndef KIVRAN_TESTING_RANGE_LOCK_HOLDER_H_
#define KIVRAN_TESTING_RANGE_LOCK_HOLDER_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kivran {

class RangeLockHolder {
 public:
  enum class Kind { kOfd, kClassic };

  // Starts the child and waits until it holds a write lock on
  // [start, start + len) of `path`, or has failed to take it.
  RangeLockHolder(const std::string& path, std::uint64_t start,
                  std::uint64_t len, Kind kind);
  ~RangeLockHolder();  // releases
  RangeLockHolder(const RangeLockHolder&) = delete;
  RangeLockHolder& operator=(const RangeLockHolder&) = delete;

  // True while the child holds the lock.
  bool Held() const { return held_; }
  // Tells the child to let go and waits until it has ended, so the lock is
  // gone on return. Does nothing the second time.
  void Release();

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

}  // namespace kivran

#endif  // KIVRAN_TESTING_RANGE_LOCK_HOLDER_H_
