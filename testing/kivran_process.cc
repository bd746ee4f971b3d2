#include "testing/kivran_process.h"

#ifdef _WIN32
#include <stdexcept>

// Programs started under faketime, in process groups, with RLIMIT_FSIZE:
// POSIX only. The Windows build compares whole runs of the sample BBS
// under wine with a Linux run instead (make test-windows).
namespace kivran {
namespace {

[[noreturn]] void NotHere() {
  throw std::runtime_error("KivranProcess runs programs on POSIX only");
}

}  // namespace

KivranProcess::KivranProcess(const std::string&,
                             const std::vector<std::string>&, Stdout, long) {
  NotHere();
}
KivranProcess::KivranProcess(const std::string&, const Program&) { NotHere(); }
KivranProcess::~KivranProcess() = default;
bool KivranProcess::ReadUntil(std::string_view) { NotHere(); }
void KivranProcess::Terminate() { NotHere(); }
int KivranProcess::Wait() { NotHere(); }
KivranResult RunKivranProcess(const std::string&,
                              const std::vector<std::string>&, long) {
  NotHere();
}
ProcessResult RunProgram(const std::string&, const Program&) { NotHere(); }

}  // namespace kivran
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace kivran {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The environment of the child: ours, with what faketime needs, and
// `extra`.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::string>& extra) {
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
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A file in memory holding `bytes`, read from its start.
int MemoryFile(const char* name, std::string_view bytes) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) Fail("memfd_create");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("write");
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) Fail("lseek");
  return fd;
}

std::string ReadFromStart(int fd) {
  std::string all;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("pread");
    if (n == 0) return all;
    all.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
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
  Start(cwd, std::move(argv), ChildEnvironment({}), -1, -1, mode,
        file_size_limit);
}

KivranProcess::KivranProcess(const std::string& cwd, const Program& program) {
  if (program.argv.empty()) throw std::runtime_error("no program to run");
  const int in_fd = MemoryFile("stdin", program.input);
  try {
    err_fd_ = MemoryFile("stderr", "");
    Start(cwd, program.argv, ChildEnvironment(program.env), in_fd, err_fd_,
          Stdout::kPipe, 0);
  } catch (...) {
    ::close(in_fd);
    throw;
  }
  ::close(in_fd);
}

void KivranProcess::Start(const std::string& cwd, std::vector<std::string> argv,
                          std::vector<std::string> env, int in_fd, int err_fd,
                          Stdout mode, long file_size_limit) {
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
    if (in_fd < 0) in_fd = ::open("/dev/null", O_RDONLY);
    if (in_fd < 0 || ::dup2(in_fd, STDIN_FILENO) < 0 ||
        ::dup2(fds[1], STDOUT_FILENO) < 0 ||
        (err_fd >= 0 && ::dup2(err_fd, STDERR_FILENO) < 0) ||
        ::chdir(cwd.c_str()) != 0) {
      ::_exit(120);
    }
    ::execvpe(argv_ptrs[0], argv_ptrs.data(), env_ptrs.data());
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
  if (err_fd_ >= 0) ::close(err_fd_);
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
  if (err_fd_ >= 0) {
    err_ = ReadFromStart(err_fd_);
    ::close(err_fd_);
    err_fd_ = -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

KivranResult RunKivranProcess(const std::string& cwd,
                              const std::vector<std::string>& args,
                              long file_size_limit) {
  KivranProcess p(cwd, args, KivranProcess::Stdout::kPipe, file_size_limit);
  int code = p.Wait();
  return {.out = p.Output(), .err = "", .exit_code = code};
}

ProcessResult RunProgram(const std::string& cwd, const Program& program) {
  KivranProcess p(cwd, program);
  int code = p.Wait();
  return {.out = p.Output(), .err = p.Errors(), .exit_code = code};
}

}  // namespace kivran
#endif
