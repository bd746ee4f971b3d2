#include "host/posix_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/dos_codes.h"
#include "host/native_host.h"
#include "strutil/strutil.h"

namespace kivran {

namespace {

// The first stop signal that arrived (SIGINT or SIGTERM), 0 while none has.
volatile std::sig_atomic_t break_flag = 0;

void OnStopSignal(int sig) {
  if (break_flag == 0) break_flag = sig;
}

// How long a console write in the exit chain waits for the console.
constexpr int kExitChainConsoleWaitMs = 100;

// The directory part of `path` ("." for a bare name) and its last component.
void SplitPath(const std::string& path, std::string* dir, std::string* base) {
  const std::filesystem::path p(path);
  *dir = p.has_parent_path() ? p.parent_path().string() : ".";
  *base = p.filename().string();
}

bool DirMissing(const std::string& path) {
  std::string dir, base;
  SplitPath(path, &dir, &base);
  struct stat st;
  return ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

std::int16_t CodeForPath(int err, const std::string& path) {
  return DosCodeFromErrno(err, err == ENOENT && DirMissing(path));
}

// Writes `size` bytes through `write_some(done)`, which writes from byte
// `done` on and answers what write(2) answers; EINTR is retried, a write
// that stores nothing is 101.
template <typename WriteSome>
std::int16_t WriteFully(std::size_t size, WriteSome write_some) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write_some(done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return DosCodeFromErrno(errno);
    }
    if (n == 0) return kDosWriteShort;
    done += static_cast<std::size_t>(n);
  }
  return kDosOk;
}

// The upper-case form of a name with only a to z folded, as DOS compares.
std::string Folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = FoldAz(c);
  return out;
}

template <typename Call>
auto RetryEintr(Call call) {
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// A directory's entries, as last read, by their folded names.
struct DirListing {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
  // False when the listing was read so soon after the directory's last
  // change that a further change could carry the same modification time
  // (file systems stamp times from a clock that ticks a few milliseconds
  // apart): such a listing is read again at its next use.
  bool trusted = false;
  std::unordered_map<std::string, std::vector<std::string>> names;
};

// How long after a directory's last change its listing is kept for the run.
constexpr std::int64_t kSettledNs = 20'000'000;

std::int64_t Ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Whether the locked bytes [start, start + len) (len 0: to the end) touch
// [q_start, q_start + q_len).
bool Overlaps(const SeenLock& lock, std::uint64_t q_start,
              std::uint64_t q_len) {
  const bool lock_to_end = lock.len == 0;
  const bool query_to_end = q_len == 0;
  if (!query_to_end && lock.start >= q_start + q_len) return false;
  if (!lock_to_end && q_start >= lock.start + lock.len) return false;
  return true;
}

// One line of /proc/locks about the file `dev`:`ino`, e.g.
//   "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 406 407"
//   "2: FLOCK  ADVISORY  READ  1234 08:01:5678 0 EOF"
// False for another file, a process waiting for a lock ("1: -> POSIX ..."),
// and the kinds that are no lock (leases, delegations).
bool ParseProcLocksLine(const std::string& line, dev_t dev, ino_t ino,
                        SeenLock* lock) {
  std::istringstream in(line);
  std::string number, kind, advisory, type, pid, file, first, last;
  if (!(in >> number >> kind)) return false;
  if (kind == "->") return false;
  if (!(in >> advisory >> type >> pid >> file >> first >> last)) return false;
  if (kind == "OFDLCK") {
    lock->kind = SeenLock::Kind::kOfd;
  } else if (kind == "POSIX") {
    lock->kind = SeenLock::Kind::kPosix;
  } else if (kind == "FLOCK") {
    lock->kind = SeenLock::Kind::kFlock;
  } else {
    return false;
  }
  if (type != "READ" && type != "WRITE") return false;
  unsigned major_no = 0, minor_no = 0;
  unsigned long long ino_no = 0;
  if (std::sscanf(file.c_str(), "%x:%x:%llu", &major_no, &minor_no, &ino_no) !=
          3 ||
      major_no != major(dev) || minor_no != minor(dev) || ino_no != ino) {
    return false;
  }
  lock->exclusive = type == "WRITE";
  const long long holder = std::atoll(pid.c_str());
  lock->pid = holder > 0 ? holder : 0;
  const unsigned long long from = std::strtoull(first.c_str(), nullptr, 10);
  lock->start = from;
  lock->len =
      last == "EOF" ? 0 : std::strtoull(last.c_str(), nullptr, 10) - from + 1;
  return true;
}

class PosixHost final : public Host {
 public:
  PosixHost() {
    // A forked child (a test's helper that gives up root) keeps no listing
    // read by its parent.
    ::pthread_atfork(nullptr, nullptr, [] { Instance()->dirs_.clear(); });
  }
  static PosixHost* Instance();

  [[nodiscard]] std::int16_t ResolveDosName(const std::string& path,
                                            std::string* resolved) override {
    std::string dir, base;
    SplitPath(path, &dir, &base);
    *resolved = path;
    if (base.empty() || base == "." || base == "..") return kDosOk;
    std::int16_t code = kDosOk;
    const DirListing* listing = Listing(dir, /*fresh=*/false, &code);
    if (listing == nullptr) return code;
    auto it = listing->names.find(Folded(base));
    if (it == listing->names.end()) return kDosOk;
    if (it->second.size() > 1) return kDosAccessDenied;  // twins: cannot choose
    resolved->resize(path.size() - base.size());
    resolved->append(it->second.front());
    return kDosOk;
  }

  [[nodiscard]] std::int16_t DosNamesOf(
      const std::string& path, std::vector<std::string>* names) override {
    names->clear();
    std::string dir, base;
    SplitPath(path, &dir, &base);
    std::int16_t code = kDosOk;
    const DirListing* listing = Listing(dir, /*fresh=*/true, &code);
    if (listing == nullptr) return code;
    if (auto it = listing->names.find(Folded(base));
        it != listing->names.end()) {
      *names = it->second;
    }
    return kDosOk;
  }

  [[nodiscard]] std::int16_t OpenExisting(const std::string& path,
                                          bool writable, FileId* id) override {
    *id = kNoFile;
    int fd = -1;
    std::int16_t code = OpenGuarded(path, writable ? O_RDWR : O_RDONLY, &fd);
    if (code != 0) {
      // The listing the name came from may be out of date.
      ForgetListingOf(path);
      return code;
    }
    *id = fd;
    return kDosOk;
  }

  [[nodiscard]] std::int16_t OpenOrCreate(const std::string& path,
                                          FileId* id) override {
    *id = kNoFile;
    std::string dir, base;
    SplitPath(path, &dir, &base);
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
      int fd = -1;
      std::int16_t code = OpenGuarded(path, O_RDWR, &fd);
      if (code == 0) {
        *id = fd;
        return kDosOk;
      }
      if (code != kDosFileNotFound) return code;
      // Missing as spelled. The directory is read afresh before anything is
      // created, so that a file that appeared meanwhile under another case
      // never gets a twin: the caller resolves the name again.
      const DirListing* listing = Listing(dir, /*fresh=*/true, &code);
      if (listing == nullptr) return code;
      const struct stat dir_st = listing_dir_st_;
      auto it = listing->names.find(Folded(base));
      if (it != listing->names.end()) {
        for (const std::string& name : it->second) {
          if (name != base) return kDosFileNotFound;
        }
        continue;  // there now as spelled: open it
      }
      fd = RetryEintr([&] {
        return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                      0666);
      });
      if (fd < 0) {
        if (errno == EEXIST) continue;  // another program was quicker
        return CodeForPath(errno, path);
      }
      ForgetListingOf(path);
      if (code = GiveToDirectoryOwner(fd, dir_st); code != 0) {
        ::close(fd);
        (void)::unlink(path.c_str());
        return code;
      }
      *id = fd;
      return kDosOk;
    }
    return kDosFileNotFound;  // a name that neither opens nor can be made
  }

  [[nodiscard]] std::int16_t ReadAt(FileId id, std::uint64_t offset,
                                    std::span<std::uint8_t> buf,
                                    std::size_t* got) override {
    *got = 0;
    if (id == kNoFile) return kDosFileNotOpen;
    while (*got < buf.size()) {
      ssize_t n = ::pread(id, buf.data() + *got, buf.size() - *got,
                          static_cast<off_t>(offset + *got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return DosCodeFromErrno(errno);
      }
      if (n == 0) break;
      *got += static_cast<std::size_t>(n);
    }
    return kDosOk;
  }

  [[nodiscard]] std::int16_t WriteAt(
      FileId id, std::uint64_t offset,
      std::span<const std::uint8_t> data) override {
    if (id == kNoFile) return kDosFileNotOpen;
    return WriteFully(data.size(), [&](std::size_t done) {
      return ::pwrite(id, data.data() + done, data.size() - done,
                      static_cast<off_t>(offset + done));
    });
  }

  [[nodiscard]] std::int16_t FileSize(FileId id,
                                      std::uint64_t* bytes) override {
    *bytes = 0;
    if (id == kNoFile) return kDosFileNotOpen;
    struct stat st;
    if (::fstat(id, &st) != 0) return DosCodeFromErrno(errno);
    *bytes = static_cast<std::uint64_t>(st.st_size);
    return kDosOk;
  }

  [[nodiscard]] std::int16_t Truncate(FileId id, std::uint64_t bytes) override {
    if (id == kNoFile) return kDosFileNotOpen;
    int rc;
    do {
      rc = ::ftruncate(id, static_cast<off_t>(bytes));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? kDosOk : DosCodeFromErrno(errno);
  }

  [[nodiscard]] std::int16_t Close(FileId id) override {
    if (id == kNoFile) return kDosFileNotOpen;
    identities_.erase(id);  // the number may name another file next
    // close(2) is not retried on EINTR: the descriptor is gone either way.
    if (::close(id) != 0 && errno != EINTR) return DosCodeFromErrno(errno);
    return kDosOk;
  }

  [[nodiscard]] std::int16_t SameFile(FileId id, const std::string& path,
                                      bool* same) override {
    *same = false;
    if (id == kNoFile) return kDosFileNotOpen;
    // An open file stays the file it is: its device and inode are asked
    // once and kept until it is closed.
    auto known = identities_.find(id);
    if (known == identities_.end()) {
      struct stat open_st;
      if (::fstat(id, &open_st) != 0) return DosCodeFromErrno(errno);
      known =
          identities_.emplace(id, FileIdentity{open_st.st_dev, open_st.st_ino})
              .first;
    }
    struct stat named_st;
    if (::stat(path.c_str(), &named_st) != 0) {
      int err = errno;
      // Gone, or a directory along the path is gone or is a file now.
      if (err == ENOENT || err == ENOTDIR) return kDosOk;
      return DosCodeFromErrno(err);
    }
    *same = known->second.dev == named_st.st_dev &&
            known->second.ino == named_st.st_ino;
    return kDosOk;
  }

  [[nodiscard]] std::int16_t TryFlock(FileId id, bool exclusive) override {
    if (id == kNoFile) return kDosFileNotOpen;
    int rc;
    do {
      rc = ::flock(id, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return kDosOk;
    return errno == EWOULDBLOCK ? kDosAccessDenied : DosCodeFromErrno(errno);
  }

  [[nodiscard]] std::int16_t Unflock(FileId id) override {
    if (id == kNoFile) return kDosFileNotOpen;
    int rc;
    do {
      rc = ::flock(id, LOCK_UN);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? kDosOk : DosCodeFromErrno(errno);
  }

  [[nodiscard]] std::int16_t TryLockRange(FileId id, std::uint64_t start,
                                          std::uint64_t len) override {
    return SetOfdLock(id, F_WRLCK, start, len);
  }

  [[nodiscard]] std::int16_t UnlockRange(FileId id, std::uint64_t start,
                                         std::uint64_t len) override {
    return SetOfdLock(id, F_UNLCK, start, len);
  }

  // The kernel lists every lock in /proc/locks, with the holding process
  // where it has one; F_OFD_GETLK, asked as well, finds a byte-range lock
  // where /proc is not mounted or names the file otherwise (some stacked
  // file systems).
  [[nodiscard]] std::int16_t FindLocks(FileId id, std::uint64_t start,
                                       std::uint64_t len,
                                       std::vector<SeenLock>* locks) override {
    locks->clear();
    if (id == kNoFile) return kDosFileNotOpen;
    struct stat st;
    if (::fstat(id, &st) != 0) return DosCodeFromErrno(errno);
    {
      // One large read gets the whole list as the kernel held it at one
      // moment; the list is read again for each read call.
      std::ifstream file("/proc/locks", std::ios::binary);
      std::string text(std::size_t{1} << 18, '\0');
      file.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<std::size_t>(file.gcount()));
      if (file) text.append(std::istreambuf_iterator<char>(file), {});
      std::istringstream proc(text);
      std::string line;
      while (std::getline(proc, line)) {
        SeenLock lock;
        // Should the list take more than one read, a line may come twice.
        if (ParseProcLocksLine(line, st.st_dev, st.st_ino, &lock) &&
            Overlaps(lock, start, len) &&
            std::find(locks->begin(), locks->end(), lock) == locks->end()) {
          locks->push_back(lock);
        }
      }
    }
    struct flock fl {};
    fl.l_type = F_WRLCK;  // conflicts with a lock of either type
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(len);
    if (RetryEintr([&] { return ::fcntl(id, F_OFD_GETLK, &fl); }) != 0) {
      return DosCodeFromErrno(errno);
    }
    if (fl.l_type != F_UNLCK) {
      SeenLock lock;
      lock.kind = fl.l_pid > 0 ? SeenLock::Kind::kPosix : SeenLock::Kind::kOfd;
      lock.exclusive = fl.l_type == F_WRLCK;
      lock.pid = fl.l_pid > 0 ? fl.l_pid : 0;
      lock.start = static_cast<std::uint64_t>(fl.l_start);
      lock.len = static_cast<std::uint64_t>(fl.l_len);
      const bool listed =
          std::any_of(locks->begin(), locks->end(), [&](const SeenLock& l) {
            return l.kind == lock.kind && l.start == lock.start &&
                   l.len == lock.len &&
                   (lock.pid == 0 || l.pid == 0 || l.pid == lock.pid);
          });
      if (!listed) locks->push_back(lock);
    }
    return kDosOk;
  }

  [[nodiscard]] std::int16_t Touch(const std::string& path) override {
    if (ForeignLink(path)) return kDosAccessDenied;
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0) return kDosOk;
    if (errno != ENOENT) return DosCodeFromErrno(errno);
    FileId id;
    if (std::int16_t code = OpenOrCreate(path, &id); code != 0) return code;
    return Close(id);
  }

  [[nodiscard]] std::int16_t ModificationTime(const std::string& path,
                                              bool* exists,
                                              std::int64_t* ns) override {
    *exists = false;
    *ns = 0;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) return kDosOk;
      return DosCodeFromErrno(err);
    }
    *exists = true;
    *ns = Ns(st.st_mtim);
    return kDosOk;
  }

  [[nodiscard]] std::int16_t RemoveFile(const std::string& path) override {
    if (::unlink(path.c_str()) == 0) return kDosOk;
    return CodeForPath(errno, path);
  }

  std::string CurrentDir() override {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) return ".";
      buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
  }

  DateTime LocalNow() override {
    std::time_t now = std::time(nullptr);
    // A run asks for the time of each reply: within one second the answer
    // is the one before.
    if (now_known_ && now == now_at_) return now_;
    std::tm tm{};
    ::localtime_r(&now, &tm);
    now_ = {.year = tm.tm_year + 1900,
            .month = tm.tm_mon + 1,
            .day = tm.tm_mday,
            .hour = tm.tm_hour,
            .minute = tm.tm_min,
            .second = tm.tm_sec,
            .unix_time = static_cast<std::int64_t>(now)};
    now_at_ = now;
    now_known_ = true;
    return now_;
  }

  void PauseMs(std::uint16_t ms) override {
    // A relative sleep on the monotonic clock, in slices so that Ctrl-C
    // does not wait for the end of the pause.
    using std::chrono::milliseconds;
    auto left = milliseconds(ms);
    while (left.count() > 0 && break_flag == 0) {
      auto slice = std::min(left, milliseconds(50));
      std::this_thread::sleep_for(slice);
      left -= slice;
    }
  }

  std::int64_t MonotonicMs() override {
    struct timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return Ns(t) / 1'000'000;
  }

  [[nodiscard]] std::int16_t WriteConsole(std::string_view bytes) override {
    return WriteToConsole(STDOUT_FILENO, bytes);
  }

  [[nodiscard]] std::int16_t WriteStandardError(
      std::string_view bytes) override {
    return WriteToConsole(STDERR_FILENO, bytes);
  }

  bool BreakRequested() override { return break_flag != 0; }

  std::string_view BreakName() override {
    switch (break_flag) {
      case 0:
        return "";
      case SIGINT:
        return "SIGINT";
      case SIGTERM:
        return "SIGTERM";
      default:
        return "a stop signal";
    }
  }

  [[noreturn]] void Terminate(int code) override { std::exit(code); }

 private:
  // Writes `bytes` to standard output or error. The stop signals are
  // installed without SA_RESTART: a write that blocks is interrupted by
  // them and, once the stop flag is set, not tried again (nor the rest of a
  // short write), so that a console nobody reads cannot keep the run from
  // stopping. In the exit chain, each piece first waits at most 100 ms in
  // poll(2) for the console to take it, and is at most PIPE_BUF bytes, which
  // a pipe ready for writing takes without blocking.
  std::int16_t WriteToConsole(int fd, std::string_view bytes) {
    const bool exit_chain = InExitChain();
    const std::int64_t deadline =
        exit_chain ? MonotonicMs() + kExitChainConsoleWaitMs : 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
      std::size_t n = bytes.size() - done;
      if (exit_chain) {
        const std::int64_t left = deadline - MonotonicMs();
        if (left <= 0) return kDosWriteShort;
        struct pollfd p = {.fd = fd, .events = POLLOUT, .revents = 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return DosCodeFromErrno(errno);
        if (ready <= 0) continue;  // the time left is looked at again
        n = std::min<std::size_t>(n, PIPE_BUF);
      } else if (break_flag != 0 && done > 0) {
        return kDosWriteShort;
      }
      const ssize_t w = ::write(fd, bytes.data() + done, n);
      if (w < 0) {
        if (errno != EINTR) return DosCodeFromErrno(errno);
        if (!exit_chain && break_flag != 0) return kDosWriteShort;
        continue;
      }
      if (w == 0) return kDosWriteShort;
      done += static_cast<std::size_t>(w);
    }
    return kDosOk;
  }

  // Opens `path` (never creating it) with `flags` as open(2) does, except
  // that, running as root, a symbolic link of another user is not followed:
  // that is 5, as the kernel's protected_symlinks answers in sticky
  // directories. Root would otherwise read or write whatever file the BBS's
  // user points the link at.
  //
  // Only a regular file is opened: a FIFO, a device, a socket or a
  // directory (links followed) is 5, at once. The open itself never waits
  // (O_NONBLOCK, so that a FIFO without a writer does not block it); the
  // flag is cleared again on the regular file.
  static std::int16_t OpenGuarded(const std::string& path, int flags, int* fd) {
    std::int16_t code = OpenFollowingOwnLinks(path, flags | O_NONBLOCK, fd);
    if (code != kDosOk) return code;
    struct stat st;
    // No other status flag is used: clearing them all clears O_NONBLOCK.
    const bool looked = ::fstat(*fd, &st) == 0;
    if (looked && !S_ISREG(st.st_mode)) {
      code = kDosAccessDenied;
    } else if (!looked || ::fcntl(*fd, F_SETFL, 0) != 0) {
      code = DosCodeFromErrno(errno);
    }
    if (code != kDosOk) {
      ::close(*fd);
      *fd = -1;
    }
    return code;
  }

  static std::int16_t OpenFollowingOwnLinks(const std::string& path, int flags,
                                            int* fd) {
    *fd = RetryEintr(
        [&] { return ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC); });
    if (*fd >= 0) return kDosOk;
    int err = errno;
    struct stat link;
    if (err == ELOOP && ::lstat(path.c_str(), &link) == 0 &&
        S_ISLNK(link.st_mode)) {
      const uid_t me = ::geteuid();
      if (me == 0 && link.st_uid != me) return kDosAccessDenied;
      *fd = RetryEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC); });
      if (*fd >= 0) {
        // Root followed its own link: make sure it is still that link.
        struct stat again;
        if (me == 0 &&
            (::lstat(path.c_str(), &again) != 0 ||
             again.st_dev != link.st_dev || again.st_ino != link.st_ino ||
             again.st_uid != link.st_uid)) {
          ::close(*fd);
          *fd = -1;
          return kDosAccessDenied;
        }
        return kDosOk;
      }
      err = errno;
    }
    // A socket cannot be opened at all: it is no file either.
    if (err == ENXIO) return kDosAccessDenied;
    return CodeForPath(err, path);
  }

  // True when running as root and `path` is a symbolic link of another user.
  static bool ForeignLink(const std::string& path) {
    struct stat link;
    return ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) &&
           ::geteuid() == 0 && link.st_uid != 0;
  }

  // A file that root creates goes to the owner and group of its directory,
  // so that the BBS's own user can still use it.
  static std::int16_t GiveToDirectoryOwner(int fd, const struct stat& dir) {
    if (::geteuid() != 0) return kDosOk;
    if (::fchown(fd, dir.st_uid, dir.st_gid) != 0) {
      return DosCodeFromErrno(errno);
    }
    return kDosOk;
  }

  // The listing of `dir`: the one kept when the directory is still the same
  // one with the same modification time (and `fresh` is false), otherwise
  // read anew and kept. Null with *code 3 when the directory is missing, or
  // with the code of another failure. The directory's status is left in
  // listing_dir_st_.
  const DirListing* Listing(const std::string& dir, bool fresh,
                            std::int16_t* code) {
    *code = kDosOk;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      int err = errno;
      *code = err == ENOENT ? kDosPathNotFound : DosCodeFromErrno(err);
      return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
      *code = kDosPathNotFound;
      return nullptr;
    }
    listing_dir_st_ = st;
    auto it = dirs_.find(dir);
    if (!fresh && it != dirs_.end() && it->second.trusted &&
        it->second.dev == st.st_dev && it->second.ino == st.st_ino &&
        Ns(it->second.mtime) == Ns(st.st_mtim)) {
      return &it->second;
    }
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      int err = errno;
      if (it != dirs_.end()) dirs_.erase(it);
      *code = err == ENOENT ? kDosPathNotFound : DosCodeFromErrno(err);
      return nullptr;
    }
    DirListing listing;
    listing.dev = st.st_dev;
    listing.ino = st.st_ino;
    listing.mtime = st.st_mtim;
    listing.trusted = Ns(now) - Ns(st.st_mtim) >= kSettledNs;
    while (struct dirent* e = ::readdir(d)) {
      listing.names[Folded(e->d_name)].emplace_back(e->d_name);
    }
    ::closedir(d);
    DirListing& kept = dirs_[dir];
    kept = std::move(listing);
    return &kept;
  }

  // Drops the listing of the directory of `path`.
  void ForgetListingOf(const std::string& path) {
    std::string dir, base;
    SplitPath(path, &dir, &base);
    dirs_.erase(dir);
  }

  std::unordered_map<std::string, DirListing> dirs_;
  // The last answer of LocalNow, for the second it was asked in.
  bool now_known_ = false;
  std::time_t now_at_ = 0;
  DateTime now_;
  struct FileIdentity {
    dev_t dev;
    ino_t ino;
  };
  std::unordered_map<FileId, FileIdentity> identities_;
  struct stat listing_dir_st_ {};

  static std::int16_t SetOfdLock(FileId id, short type, std::uint64_t start,
                                 std::uint64_t len) {
    if (id == kNoFile) return kDosFileNotOpen;
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(start);
    fl.l_len = static_cast<off_t>(len);
    fl.l_pid = 0;
    int rc;
    do {
      rc = ::fcntl(id, F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? kDosOk : DosCodeFromErrno(errno);
  }
};

PosixHost* PosixHost::Instance() {
  static PosixHost* const host = new PosixHost();  // never destroyed
  return host;
}

}  // namespace

Host& PosixHostInstance() { return *PosixHost::Instance(); }

Host& NativeHost() { return *PosixHost::Instance(); }

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void InstallStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kivran
