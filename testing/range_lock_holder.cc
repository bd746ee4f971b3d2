#include "testing/range_lock_holder.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kivran {
namespace {

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

RangeLockHolder::RangeLockHolder(const std::string& path, std::uint64_t start,
                                 std::uint64_t len, Kind kind) {
  int ready[2];
  int release[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe");
  if (::pipe(release) != 0) {
    CloseFd(ready[0]);
    CloseFd(ready[1]);
    throw std::runtime_error("pipe");
  }
  const char* name = path.c_str();
  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {ready[0], ready[1], release[0], release[1]}) CloseFd(fd);
    throw std::runtime_error("fork");
  }
  if (pid == 0) {
    // The child: only calls that are safe after fork, then _exit, so that
    // nothing of the test (GoogleTest, sanitizers) runs a second time.
    ::close(ready[0]);
    ::close(release[1]);
    char answer = 'E';
    int fd = ::open(name, O_RDWR);
    if (fd >= 0) {
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = static_cast<off_t>(start);
      fl.l_len = static_cast<off_t>(len);
      fl.l_pid = 0;
      int cmd = kind == Kind::kOfd ? F_OFD_SETLK : F_SETLK;
      if (::fcntl(fd, cmd, &fl) == 0) answer = 'L';
    }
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
  char answer = 'E';
  ssize_t n;
  do {
    n = ::read(ready[0], &answer, 1);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  held_ = n == 1 && answer == 'L';
}

RangeLockHolder::~RangeLockHolder() { Release(); }

void RangeLockHolder::Release() {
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
  held_ = false;
}

}  // namespace kivran
