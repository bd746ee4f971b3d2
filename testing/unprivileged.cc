#include "testing/unprivileged.h"

#ifdef _WIN32
#include <gtest/gtest.h>

namespace kivran {

int RunUnprivileged(const std::function<int()>&) {
  ADD_FAILURE() << "RunUnprivileged needs fork and POSIX user ids";
  return 255;
}

}  // namespace kivran
#else
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kivran {

int RunUnprivileged(const std::function<int()>& body) {
  std::fflush(nullptr);  // nothing buffered is written twice
  pid_t pid = ::fork();
  if (pid < 0) return 255;
  if (pid == 0) {
    // _exit, so that nothing of the test (GoogleTest, sanitizers) runs a
    // second time in the child.
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 ||
         ::setresgid(kNobodyGid, kNobodyGid, kNobodyGid) != 0 ||
         ::setresuid(kNobodyUid, kNobodyUid, kNobodyUid) != 0)) {
      ::_exit(255);
    }
    int answer = body();
    ::_exit(answer >= 0 && answer < 255 ? answer : 255);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 255;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

}  // namespace kivran
#endif
