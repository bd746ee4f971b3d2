#include "host/posix_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/dos_codes.h"
#include "strutil/strutil.h"

namespace kivran {

namespace {

volatile std::sig_atomic_t break_flag = 0;

void OnStopSignal(int) { break_flag = 1; }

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

bool EqualFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAz(a[i]) != FoldAz(b[i])) return false;
  }
  return true;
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

class PosixHost final : public Host {
 public:
  [[nodiscard]] std::int16_t ResolveDosName(const std::string& path,
                                            std::string* resolved) override {
    std::string dir, base;
    SplitPath(path, &dir, &base);
    *resolved = path;
    if (base.empty() || base == "." || base == "..") return kDosOk;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      int err = errno;
      return err == ENOENT ? kDosPathNotFound : DosCodeFromErrno(err);
    }
    std::vector<std::string> matches;
    while (struct dirent* e = ::readdir(d)) {
      if (EqualFolded(e->d_name, base)) matches.emplace_back(e->d_name);
    }
    ::closedir(d);
    if (matches.size() > 1) return kDosAccessDenied;  // twins: cannot choose
    if (matches.size() == 1) {
      resolved->resize(path.size() - base.size());
      resolved->append(matches[0]);
    }
    return kDosOk;
  }

  [[nodiscard]] std::int16_t OpenExisting(const std::string& path,
                                          bool writable, FileId* id) override {
    *id = kNoFile;
    int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    int fd;
    do {
      fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return CodeForPath(errno, path);
    if (std::int16_t code = RefuseDirectory(fd); code != 0) return code;
    *id = fd;
    return kDosOk;
  }

  [[nodiscard]] std::int16_t OpenOrCreate(const std::string& path,
                                          FileId* id) override {
    *id = kNoFile;
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return CodeForPath(errno, path);
    if (std::int16_t code = RefuseDirectory(fd); code != 0) return code;
    *id = fd;
    return kDosOk;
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
    // close(2) is not retried on EINTR: the descriptor is gone either way.
    if (::close(id) != 0 && errno != EINTR) return DosCodeFromErrno(errno);
    return kDosOk;
  }

  [[nodiscard]] std::int16_t SameFile(FileId id, const std::string& path,
                                      bool* same) override {
    *same = false;
    if (id == kNoFile) return kDosFileNotOpen;
    struct stat open_st;
    if (::fstat(id, &open_st) != 0) return DosCodeFromErrno(errno);
    struct stat named_st;
    if (::stat(path.c_str(), &named_st) != 0) {
      int err = errno;
      // Gone, or a directory along the path is gone or is a file now.
      if (err == ENOENT || err == ENOTDIR) return kDosOk;
      return DosCodeFromErrno(err);
    }
    *same =
        open_st.st_dev == named_st.st_dev && open_st.st_ino == named_st.st_ino;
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

  [[nodiscard]] std::int16_t TryLockRange(FileId id, std::uint64_t start,
                                          std::uint64_t len) override {
    return SetOfdLock(id, F_WRLCK, start, len);
  }

  [[nodiscard]] std::int16_t UnlockRange(FileId id, std::uint64_t start,
                                         std::uint64_t len) override {
    return SetOfdLock(id, F_UNLCK, start, len);
  }

  [[nodiscard]] std::int16_t Touch(const std::string& path) override {
    if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0) return kDosOk;
    if (errno != ENOENT) return DosCodeFromErrno(errno);
    FileId id;
    if (std::int16_t code = OpenOrCreate(path, &id); code != 0) return code;
    return Close(id);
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
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return {.year = tm.tm_year + 1900,
            .month = tm.tm_mon + 1,
            .day = tm.tm_mday,
            .hour = tm.tm_hour,
            .minute = tm.tm_min,
            .second = tm.tm_sec,
            .unix_time = static_cast<std::int64_t>(now)};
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

  [[nodiscard]] std::int16_t WriteConsole(std::string_view bytes) override {
    return WriteFully(bytes.size(), [&](std::size_t done) {
      return ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    });
  }

  bool BreakRequested() override { return break_flag != 0; }

  [[noreturn]] void Terminate(int code) override { std::exit(code); }

 private:
  static std::int16_t RefuseDirectory(int fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(fd);
      return kDosAccessDenied;
    }
    return kDosOk;
  }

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

}  // namespace

Host& PosixHostInstance() {
  static Host* const host = new PosixHost();  // never destroyed
  return *host;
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
