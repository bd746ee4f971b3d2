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
                             const std::vector<std::string>&, Stdout, long,
                             bool) {
  NotHere();
}
KivranProcess::KivranProcess(const std::string&, const Program&) { NotHere(); }
KivranProcess::~KivranProcess() = default;
bool KivranProcess::ReadUntil(std::string_view) { NotHere(); }
bool KivranProcess::ReadErrorsUntil(std::string_view) { NotHere(); }
bool KivranProcess::WaitUntilBlockedInWrite(int) { NotHere(); }
void KivranProcess::Terminate(int) { NotHere(); }
int KivranProcess::Wait() { NotHere(); }
int KivranProcess::WaitAtMost(int) { NotHere(); }
KivranResult RunKivranProcess(const std::string&,
                              const std::vector<std::string>&, long) {
  NotHere();
}
ProcessResult RunProgram(const std::string&, const Program&) { NotHere(); }

}  // namespace kivran
#else
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace kivran {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// libfaketime itself, preloaded into kivran. The faketime(1) wrapper is not
// used: it makes a semaphore and a shared-memory file in /dev/shm named
// after its process id, leaves them when it is killed, and then fails for
// the next wrapper that gets the same id. The library alone (0.9.10) makes
// the same pair under kivran's id when /dev/shm can be written, but goes on
// without them when it cannot or when a leftover pair has the name; Reap
// removes the pair of a process killed by a signal. KIVRAN_LIBFAKETIME
// names the library where it is not in a place looked at here.
std::string LibFaketime() {
  if (const char* given = std::getenv("KIVRAN_LIBFAKETIME");
      given != nullptr && *given != '\0') {
    return given;
  }
  for (const char* pattern :
       {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
        "/usr/lib/*-linux-gnu*/faketime/libfaketime.so.1",
        "/usr/lib*/faketime/libfaketime.so.1",
        "/usr/local/lib*/faketime/libfaketime.so.1"}) {
    glob_t found{};
    const bool any =
        ::glob(pattern, 0, nullptr, &found) == 0 && found.gl_pathc > 0;
    std::string path = any ? found.gl_pathv[0] : "";
    ::globfree(&found);
    if (any) return path;
  }
  throw std::runtime_error(
      "libfaketime.so.1 not found (Debian package faketime; or set "
      "KIVRAN_LIBFAKETIME)");
}

// The environment of the child: ours, without what would bring faketime's
// shared clock in, plus `extra`; with `fake_time`, libfaketime preloaded
// at kFakeNow, its clock running from there, the monotonic clock real.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra,
                                          bool fake_time) {
  std::vector<std::string> env;
  std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
  std::string preload;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("ASAN_OPTIONS=")) {
      asan = std::string(entry) + ":verify_asan_link_order=0";
    } else if (entry.starts_with("LD_PRELOAD=")) {
      preload = std::string(entry.substr(11));
    } else if (!entry.starts_with("FAKETIME")) {
      env.emplace_back(entry);
    }
  }
  env.push_back(asan);
  if (fake_time) {
    env.push_back("LD_PRELOAD=" + LibFaketime() +
                  (preload.empty() ? "" : ":" + preload));
    env.push_back(std::string("FAKETIME=@") + kFakeNow);
    env.emplace_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
  } else if (!preload.empty()) {
    env.push_back("LD_PRELOAD=" + preload);
  }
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
  // The child shares this offset after the fork; left at the end, its first read would find no
  // input.
  if (::lseek(fd, 0, SEEK_SET) != 0) Fail("lseek");
  return fd;
}

std::string ReadFromStart(int fd) {
  std::string all;
  char buf[4096];
  for (off_t at = 0;;) {
    // The child's writes moved the shared offset, so each read names its own position.
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("pread");
    if (n == 0) return all;
    all.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

// The result points into `strings`, which must stay alive and unchanged while it is used. The null
// pointer ends the list for exec.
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
                             long file_size_limit, bool capture_errors) {
  std::vector<std::string> argv = {KIVRAN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  int err[2] = {-1, -1};
  if (capture_errors && ::pipe2(err, O_CLOEXEC) != 0) Fail("pipe");
  try {
    Start(cwd, std::move(argv), ChildEnvironment({}, /*fake_time=*/true), -1,
          err[1], mode, file_size_limit);
  } catch (...) {
    if (capture_errors) {
      ::close(err[0]);
      ::close(err[1]);
    }
    throw;
  }
  fake_time_ = true;
  if (capture_errors) {
    ::close(err[1]);
    err_pipe_ = err[0];
  }
}

KivranProcess::KivranProcess(const std::string& cwd, const Program& program) {
  if (program.argv.empty()) throw std::runtime_error("no program to run");
  const int in_fd = MemoryFile("stdin", program.input);
  try {
    err_fd_ = MemoryFile("stderr", "");
    Start(cwd, program.argv, ChildEnvironment(program.env, false), in_fd,
          err_fd_, Stdout::kPipe, 0);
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
  full_ = mode == Stdout::kFull;
  if (full_) {
    // Filled without blocking; the flag belongs to the pipe's write end,
    // which the child shares, so it is cleared again before the fork.
    const int flags = ::fcntl(fds[1], F_GETFL);
    if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
      Fail("fcntl");
    }
    const std::string fill(4096, 'x');
    while (::write(fds[1], fill.data(), fill.size()) > 0) {
    }
    if (errno != EAGAIN) Fail("write");
    // A pipe takes smaller writes once it cannot take a whole page.
    while (::write(fds[1], fill.data(), 1) > 0) {
    }
    if (::fcntl(fds[1], F_SETFL, flags) != 0) Fail("fcntl");
  }
  pid_ = ::fork();
  if (pid_ < 0) Fail("fork");
  if (pid_ == 0) {
    ::setpgid(0, 0);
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
    int status = 0;
    try {
      Reap(&status);
    } catch (const std::runtime_error&) {
      // Nothing to reap.
    }
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  if (err_pipe_ >= 0) ::close(err_pipe_);
}

void KivranProcess::Reap(int* status) {
  // Ended but not yet reaped, the process id is still this one's: what
  // libfaketime made in /dev/shm under it can be removed without touching
  // another process's. It removes them itself at a normal exit; a process
  // killed by a signal leaves them.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) !=
         0) {
    if (errno != EINTR) Fail("waitid");
  }
  if (fake_time_) {
    const std::string id = std::to_string(pid_);
    (void)::unlink(("/dev/shm/sem.faketime_sem_" + id).c_str());
    (void)::unlink(("/dev/shm/faketime_shm_" + id).c_str());
  }
  while (::waitpid(pid_, status, 0) < 0) {
    if (errno != EINTR) Fail("waitpid");
  }
  pid_ = -1;
}

bool KivranProcess::ReadSomeErrors() {
  if (err_pipe_ < 0) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_pipe_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(err_pipe_);
      err_pipe_ = -1;
      return false;
    }
    err_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

bool KivranProcess::ReadErrorsUntil(std::string_view text) {
  while (err_.find(text) == std::string::npos) {
    if (!ReadSomeErrors()) return false;
  }
  return true;
}

bool KivranProcess::WaitUntilBlockedInWrite(int limit_ms) {
  const std::string syscall_file = "/proc/" + std::to_string(pid_) + "/syscall";
  struct timespec start {};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    // The first number is the system call the process sleeps in: 1 is
    // write(2) on x86-64 and 64 on the 64-bit Arm.
    std::string now;
    if (int fd = ::open(syscall_file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buf[64] = {};
      ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
      if (n > 0) now.assign(buf, static_cast<std::size_t>(n));
    } else {
      return false;
    }
#if defined(__aarch64__)
    if (now.starts_with("64 ")) return true;
#else
    if (now.starts_with("1 ")) return true;
#endif
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      return false;  // ended: Wait answers its code
    }
    struct timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    if ((t.tv_sec - start.tv_sec) * 1000 +
            (t.tv_nsec - start.tv_nsec) / 1'000'000 >
        limit_ms) {
      return false;
    }
    ::sched_yield();
  }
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
  // Searches all the output so far, so a text split across two reads is still found.
  while (out_.find(text) == std::string::npos) {
    if (!ReadSome()) return false;
  }
  return true;
}

void KivranProcess::Terminate(int signal) {
  if (pid_ > 0) ::kill(-pid_, signal);
}

int KivranProcess::Wait() { return WaitAtMost(-1); }

int KivranProcess::WaitAtMost(int limit_ms) {
  struct timespec start {};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  // Both pipes are read as they fill, so that neither blocks the program.
  while (out_fd_ >= 0 || err_pipe_ >= 0) {
    int timeout = -1;
    if (limit_ms >= 0) {
      struct timespec t {};
      ::clock_gettime(CLOCK_MONOTONIC, &t);
      const long spent = (t.tv_sec - start.tv_sec) * 1000 +
                         (t.tv_nsec - start.tv_nsec) / 1'000'000;
      timeout = static_cast<int>(std::max(0L, limit_ms - spent));
    }
    // A full standard output is not read while the program runs (its
    // standard error ends when it does), or a write it is blocked in would
    // go through after all.
    const bool hold_out = full_ && err_pipe_ >= 0;
    struct pollfd fds[2] = {
        {.fd = hold_out ? -1 : out_fd_, .events = POLLIN, .revents = 0},
        {.fd = err_pipe_, .events = POLLIN, .revents = 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      Fail("poll");
    }
    if (ready == 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      Reap(&status);
      return -1;
    }
    if (fds[0].revents != 0) (void)ReadSome();
    if (fds[1].revents != 0) (void)ReadSomeErrors();
  }
  int status = 0;
  Reap(&status);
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
