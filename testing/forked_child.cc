/*
 * Forks, runs the body in the child and turns its wait status into one number for the parent; the
 * _WIN32 branch only reports a test failure.
 */
#include "testing/forked_child.h"

#ifdef _WIN32
#include <gtest/gtest.h>

namespace kivran {

int RunInForkedChild(const std::function<void()>&) {
  ADD_FAILURE() << "RunInForkedChild needs fork";
  return 255;
}

}  // namespace kivran
#else
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace kivran {

int RunInForkedChild(const std::function<void()>& body) {
  std::fflush(nullptr);  // nothing buffered is written twice
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // An exception must not unwind into the child's copy of the caller, which would go on running
    // the tests there.
    try {
      body();
    } catch (...) {
      _exit(125);
    }
    _exit(0);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace kivran
#endif
