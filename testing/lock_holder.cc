#include "testing/lock_holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace kivran {
namespace {

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

LockHolder::LockHolder(const std::function<int()>& take) {
  int ready[2];
  int release[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  if (::pipe(release) != 0) {
    CloseFd(ready[0]);
    CloseFd(ready[1]);
    throw std::runtime_error("pipe");
  }
  std::fflush(nullptr);  // nothing buffered is written twice
  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {ready[0], ready[1], release[0], release[1]}) CloseFd(fd);
    throw std::runtime_error("fork");
  }
  if (pid == 0) {
    // The child takes the lock, says so, and waits; then _exit, so that
    // nothing of the test (GoogleTest, sanitizers) runs a second time.
    ::close(ready[0]);
    ::close(release[1]);
    auto answer = static_cast<unsigned char>(take());
    (void)!::write(ready[1], &answer, 1);
    char go;
    while (::read(release[0], &go, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);  // the lock goes with the process
  }
  ::close(ready[1]);
  ::close(release[0]);
  pid_ = pid;
  release_fd_ = release[1];
  unsigned char answer = 255;
  ssize_t n;
  do {
    n = ::read(ready[0], &answer, 1);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  code_ = n == 1 ? answer : 255;
}

LockHolder::~LockHolder() { Release(); }

void LockHolder::Release() {
  if (pid_ < 0) return;
  // A byte rather than end of file: a later child may have inherited the
  // write end of this pipe.
  char go = 'G';
  (void)!::write(release_fd_, &go, 1);
  CloseFd(release_fd_);
  release_fd_ = -1;
  int status;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

FlockHolder::FlockHolder(const std::string& path, bool exclusive)
    : LockHolder([&path, exclusive] {
        int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) return 1;
        return ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0 ? 0
                                                                           : 2;
      }) {}

RangeLockHolder::RangeLockHolder(const std::string& path, std::uint64_t start,
                                 std::uint64_t len, Kind kind)
    : LockHolder([&path, start, len, kind] {
        int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) return 1;
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = static_cast<off_t>(start);
        fl.l_len = static_cast<off_t>(len);
        fl.l_pid = 0;
        int cmd = kind == Kind::kOfd ? F_OFD_SETLK : F_SETLK;
        return ::fcntl(fd, cmd, &fl) == 0 ? 0 : 2;
      }) {}

}  // namespace kivran
