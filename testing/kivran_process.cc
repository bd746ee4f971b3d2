#include "testing/kivran_process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace kivran {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The environment of the child: ours, with what faketime needs.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("ASAN_OPTIONS=")) {
      asan = std::string(entry) + ":verify_asan_link_order=0";
    } else if (!entry.starts_with("FAKETIME")) {
      env.emplace_back(entry);
    }
  }
  env.push_back(asan);
  env.emplace_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> ptrs;
  ptrs.reserve(strings.size() + 1);
  for (std::string& s : strings) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  return ptrs;
}

}  // namespace

KivranProcess::KivranProcess(const std::string& cwd,
                             const std::vector<std::string>& args, Stdout mode,
                             long file_size_limit) {
  std::vector<std::string> argv = {"faketime", kFakeNow, KIVRAN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> argv_ptrs = Pointers(argv);
  std::vector<char*> env_ptrs = Pointers(env);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Fail("pipe");
  if (mode == Stdout::kBroken) {
    // Closed before the fork: no process ever holds the read end.
    ::close(fds[0]);
    fds[0] = -1;
  }
  pid_ = ::fork();
  if (pid_ < 0) Fail("fork");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    std::signal(SIGTERM, SIG_IGN);
    if (file_size_limit > 0) {
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim;
      lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(file_size_limit);
      if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(122);
    }
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0 ||
        ::dup2(fds[1], STDOUT_FILENO) < 0 || ::chdir(cwd.c_str()) != 0) {
      ::_exit(120);
    }
    ::execvpe("faketime", argv_ptrs.data(), env_ptrs.data());
    ::_exit(121);
  }
  // Set here too, so the group exists before the test signals it.
  ::setpgid(pid_, pid_);
  ::close(fds[1]);
  out_fd_ = fds[0];
}

KivranProcess::~KivranProcess() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool KivranProcess::ReadSome() {
  if (out_fd_ < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
      return false;
    }
    out_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

bool KivranProcess::ReadUntil(std::string_view text) {
  while (out_.find(text) == std::string::npos) {
    if (!ReadSome()) return false;
  }
  return true;
}

void KivranProcess::Terminate() {
  if (pid_ > 0) ::kill(-pid_, SIGTERM);
}

int KivranProcess::Wait() {
  while (ReadSome()) {
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) Fail("waitpid");
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

KivranResult RunKivran(const std::string& cwd,
                       const std::vector<std::string>& args,
                       long file_size_limit) {
  KivranProcess p(cwd, args, KivranProcess::Stdout::kPipe, file_size_limit);
  int code = p.Wait();
  return {p.Output(), code};
}

}  // namespace kivran
