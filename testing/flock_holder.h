// Another process holding a text file: a forked child that opens the file on
// its own and takes a flock(2) lock on it, as another program of the BBS (or
// flock(1)) would, until the test lets it go.
#ifndef KIVRAN_TESTING_FLOCK_HOLDER_H_
#define KIVRAN_TESTING_FLOCK_HOLDER_H_

#include <sys/types.h>

#include <string>

namespace kivran {

class FlockHolder {
 public:
  // Starts the child and waits until it holds the lock (shared or
  // exclusive) or has failed to take it. The child inherits this process's
  // open files, so a file locked here stays locked until the child is gone.
  FlockHolder(const std::string& path, bool exclusive);
  ~FlockHolder();  // releases
  FlockHolder(const FlockHolder&) = delete;
  FlockHolder& operator=(const FlockHolder&) = delete;

  // True when the child took the lock.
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

#endif  // KIVRAN_TESTING_FLOCK_HOLDER_H_
