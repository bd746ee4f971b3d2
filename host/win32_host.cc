// The host on Windows. Files are opened as the DOS programs beside kivran
// expect (DOSBox-X and NTVDM turn their opens, sharing modes and record
// locks into the same calls): the typed BBS files read and write, shared for
// reading, writing and deleting; text files narrowed to sharing reading
// while they are read or while a group of lines is appended; the base lock
// a LockFileEx on bytes 406 and 407 of msginfo.bbs. Names are the BBS's
// bytes in the OEM code page, converted to the system's wide characters.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/dos_codes.h"
#include "host/native_host.h"
#include "host/path.h"
#include "host/win32_codes.h"
#include "host/win32_text.h"
#include "strutil/strutil.h"

namespace kivran {

namespace {

std::atomic<bool> break_flag{false};

// Which stop came first: 0 none yet, else 1 + the console event (Ctrl-C,
// Ctrl-Break, then close, logoff and shutdown, all one to the sysop).
std::atomic<int> break_kind{0};

// Set by the main thread once the run has stopped; the console's close
// handler waits for it.
HANDLE stopped_event = nullptr;

std::int16_t LastCode() { return DosCodeFromWindowsError(::GetLastError()); }

// The upper-case form of a name with only a to z folded, as DOS compares.
std::string Folded(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = FoldAz(c);
  return out;
}

// 100-nanosecond steps from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kFileTimeUnixEpoch = 116'444'736'000'000'000;

std::int64_t FileTimeTicks(const FILETIME& t) {
  return static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// How a file is held open: what it may do, and what it lets others do.
struct Slot {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::wstring path;
  DWORD access = 0;
  DWORD share = 0;
  // Volume and file id, asked once while the file is open.
  bool identity_known = false;
  std::string identity;
  // The byte ranges this open holds locked, [start, end). Windows unlocks
  // only a range exactly as it was locked and refuses to lock a range twice;
  // these let a lock and an unlock work on ranges as POSIX record locks do.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> locks;
  // Asked for writing, opened for reading only because this process reads
  // the file sharing reading only: a write is refused as held (5).
  bool write_refused = false;
};

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

BOOL WINAPI OnConsoleEvent(DWORD event);

// Standard output and error keep their bytes from the program's first line
// on (hmb's --help and --version come before any start-up call): CR LF
// stays CR LF and a lone LF stays LF, as on Linux.
[[maybe_unused]] const bool binary_streams = [] {
  (void)::_setmode(_fileno(stdout), _O_BINARY);
  (void)::_setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

class Win32Host final : public Host {
 public:
  static Win32Host* Instance() {
    static Win32Host* const host = new Win32Host();  // never destroyed
    return host;
  }

  [[nodiscard]] std::int16_t ResolveDosName(const std::string& path,
                                            std::string* resolved) override {
    *resolved = path;
    const std::string_view base = LastPathComponent(path);
    if (base.empty() || base == "." || base == "..") return kDosOk;
    std::vector<std::string> names;
    if (std::int16_t code = Matching(path, &names); code != 0) return code;
    if (names.empty()) return kDosOk;
    if (names.size() > 1) return kDosAccessDenied;  // twins: cannot choose
    resolved->resize(path.size() - base.size());
    resolved->append(names.front());
    return kDosOk;
  }

  [[nodiscard]] std::int16_t DosNamesOf(
      const std::string& path, std::vector<std::string>* names) override {
    return Matching(path, names);
  }

  [[nodiscard]] std::int16_t OpenExisting(const std::string& path,
                                          bool writable, FileId* id) override {
    *id = kNoFile;
    const DWORD access = GENERIC_READ | (writable ? GENERIC_WRITE : 0);
    return Open(path, access, kShareAll, OPEN_EXISTING, id);
  }

  [[nodiscard]] std::int16_t OpenOrCreate(const std::string& path,
                                          FileId* id) override {
    *id = kNoFile;
    constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE;
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
      std::int16_t code = Open(path, kAccess, kShareAll, OPEN_EXISTING, id);
      if (code != kDosFileNotFound) return code;
      // Missing as spelled. On a folder that tells case apart, a file that
      // appeared meanwhile under another case never gets a twin: the caller
      // resolves the name again.
      std::vector<std::string> names;
      if (code = Matching(path, &names); code != 0) return code;
      const std::string_view base = LastPathComponent(path);
      for (const std::string& name : names) {
        if (name != base) return kDosFileNotFound;
      }
      code = Open(path, kAccess, kShareAll, CREATE_NEW, id);
      if (code == 0) return code;
      if (last_error_ != kWinFileExists && last_error_ != kWinAlreadyExists) {
        return code;
      }
      // Another program was quicker: open the file it made.
    }
    return kDosFileNotFound;
  }

  [[nodiscard]] std::int16_t ReadAt(FileId id, std::uint64_t offset,
                                    std::span<std::uint8_t> buf,
                                    std::size_t* got) override {
    *got = 0;
    Slot* s = Find(id);
    if (s == nullptr) return kDosFileNotOpen;
    while (*got < buf.size()) {
      OVERLAPPED at = At(offset + *got);
      const DWORD want = static_cast<DWORD>(
          std::min<std::size_t>(buf.size() - *got, 1u << 30));
      DWORD n = 0;
      if (!::ReadFile(s->handle, buf.data() + *got, want, &n, &at)) {
        if (::GetLastError() == ERROR_HANDLE_EOF) break;
        return LastCode();
      }
      if (n == 0) break;
      *got += n;
    }
    return kDosOk;
  }

  [[nodiscard]] std::int16_t WriteAt(
      FileId id, std::uint64_t offset,
      std::span<const std::uint8_t> data) override {
    Slot* s = Find(id);
    if (s == nullptr) return kDosFileNotOpen;
    if (s->write_refused) return kDosAccessDenied;
    // A file opened read only is not open for writing, as on POSIX.
    if ((s->access & GENERIC_WRITE) == 0) return kDosFileNotOpen;
    std::size_t done = 0;
    while (done < data.size()) {
      OVERLAPPED at = At(offset + done);
      const DWORD want = static_cast<DWORD>(
          std::min<std::size_t>(data.size() - done, 1u << 30));
      DWORD n = 0;
      if (!::WriteFile(s->handle, data.data() + done, want, &n, &at)) {
        return LastCode();
      }
      if (n == 0) return kDosWriteShort;
      done += n;
    }
    return kDosOk;
  }

  [[nodiscard]] std::int16_t FileSize(FileId id,
                                      std::uint64_t* bytes) override {
    *bytes = 0;
    Slot* s = Find(id);
    if (s == nullptr) return kDosFileNotOpen;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(s->handle, &size)) return LastCode();
    *bytes = static_cast<std::uint64_t>(size.QuadPart);
    return kDosOk;
  }

  [[nodiscard]] std::int16_t Truncate(FileId id, std::uint64_t bytes) override {
    Slot* s = Find(id);
    if (s == nullptr) return kDosFileNotOpen;
    if (s->write_refused) return kDosAccessDenied;
    if ((s->access & GENERIC_WRITE) == 0) return kDosFileNotOpen;
    LARGE_INTEGER to{};
    to.QuadPart = static_cast<LONGLONG>(bytes);
    // Reads and writes give their own positions, so moving the file's
    // pointer here changes nothing else.
    if (!::SetFilePointerEx(s->handle, to, nullptr, FILE_BEGIN) ||
        !::SetEndOfFile(s->handle)) {
      return LastCode();
    }
    return kDosOk;
  }

  [[nodiscard]] std::int16_t Close(FileId id) override {
    auto it = slots_.find(id);
    if (it == slots_.end()) return kDosFileNotOpen;
    const HANDLE h = it->second.handle;
    slots_.erase(it);
    // A log let go between groups has no handle to close.
    if (h != INVALID_HANDLE_VALUE && !::CloseHandle(h)) return LastCode();
    return kDosOk;
  }

  [[nodiscard]] std::int16_t SameFile(FileId id, const std::string& path,
                                      bool* same) override {
    *same = false;
    Slot* s = Find(id);
    if (s == nullptr) return kDosFileNotOpen;
    if (!s->identity_known) {
      if (std::int16_t code = Identity(s->handle, &s->identity); code != 0) {
        return code;
      }
      s->identity_known = true;
    }
    if (HasTooLongStep(path)) return kDosPathNotFound;
    const HANDLE named = ::CreateFileW(
        SystemPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
        return kDosOk;
      }
      return DosCodeFromWindowsError(err);
    }
    std::string other;
    const std::int16_t code = Identity(named, &other);
    ::CloseHandle(named);
    if (code != 0) return code;
    *same = other == s->identity;
    return kDosOk;
  }

  // The flock of the POSIX host stands for a narrower sharing mode here:
  // the file is opened again sharing reading only, so that no other program
  // can open it for writing (nor, when this open writes, for reading) until
  // Unflock lets go of it.
  [[nodiscard]] std::int16_t TryFlock(FileId id, bool /*exclusive*/) override {
    return NarrowSharing(id);
  }

  [[nodiscard]] std::int16_t Unflock(FileId id) override {
    return WidenSharing(id);
  }

  [[nodiscard]] std::int16_t TryLockRange(FileId id, std::uint64_t start,
                                          std::uint64_t len) override {
    Slot* s = Find(id);
    if (s == nullptr) return kDosFileNotOpen;
    // A write lock needs a file open for writing, as on POSIX (where the
    // kernel refuses it): never 5, so that nobody waits for it.
    if ((s->access & GENERIC_WRITE) == 0) return kDosFileNotOpen;
    const std::uint64_t end = start + len;
    for (const auto& [from, to] : s->locks) {
      if (from <= start && end <= to) return kDosOk;  // held already
    }
    if (std::int16_t code = LockBytes(s->handle, start, end); code != 0) {
      return code;
    }
    s->locks.emplace_back(start, end);
    return kDosOk;
  }

  [[nodiscard]] std::int16_t UnlockRange(FileId id, std::uint64_t start,
                                         std::uint64_t len) override {
    Slot* s = Find(id);
    if (s == nullptr) return kDosFileNotOpen;
    // Each held range that meets [start, end) is let go whole; what of it
    // lies outside is locked again. Letting go of bytes that are not held
    // is no failure, as on POSIX.
    const std::uint64_t end = start + len;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> kept;
    std::int16_t result = kDosOk;
    for (const auto& [from, to] : s->locks) {
      if (to <= start || end <= from) {
        kept.emplace_back(from, to);
        continue;
      }
      OVERLAPPED at = At(from);
      const std::uint64_t n = to - from;
      if (!::UnlockFileEx(s->handle, 0, static_cast<DWORD>(n),
                          static_cast<DWORD>(n >> 32), &at) &&
          ::GetLastError() != kWinNotLocked) {
        result = LastCode();
        kept.emplace_back(from, to);
        continue;
      }
      const std::pair<std::uint64_t, std::uint64_t> rest[] = {
          {from, std::min(to, start)}, {std::max(from, end), to}};
      for (const auto& [a, b] : rest) {
        if (a < b && LockBytes(s->handle, a, b) == kDosOk) {
          kept.emplace_back(a, b);
        }
      }
    }
    s->locks = std::move(kept);
    return result;
  }

  // Windows tells no program of another's locks: a lock is seen only by
  // taking one, and this look must take none. So the look is refused with
  // 1 rather than answered "free" (hmb locks then says it cannot look).
  [[nodiscard]] std::int16_t FindLocks(FileId id, std::uint64_t /*start*/,
                                       std::uint64_t /*len*/,
                                       std::vector<SeenLock>* locks) override {
    locks->clear();
    if (slots_.find(id) == slots_.end()) return kDosFileNotOpen;
    return kDosInvalidFunction;
  }

  [[nodiscard]] std::int16_t Touch(const std::string& path) override {
    const HANDLE h = ::CreateFileW(
        SystemPath(path).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (::GetLastError() != ERROR_FILE_NOT_FOUND) return LastCode();
      FileId id = kNoFile;
      if (std::int16_t code = OpenOrCreate(path, &id); code != 0) return code;
      return Close(id);
    }
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    const bool ok = ::SetFileTime(h, nullptr, nullptr, &now) != 0;
    const std::int16_t code = ok ? kDosOk : LastCode();
    ::CloseHandle(h);
    return code;
  }

  [[nodiscard]] std::int16_t ModificationTime(const std::string& path,
                                              bool* exists,
                                              std::int64_t* ns) override {
    *exists = false;
    *ns = 0;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(SystemPath(path).c_str(), GetFileExInfoStandard,
                                &data)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
        return kDosOk;
      }
      return DosCodeFromWindowsError(err);
    }
    *exists = true;
    *ns = (FileTimeTicks(data.ftLastWriteTime) - kFileTimeUnixEpoch) * 100;
    return kDosOk;
  }

  [[nodiscard]] std::int16_t RemoveFile(const std::string& path) override {
    if (::DeleteFileW(SystemPath(path).c_str())) return kDosOk;
    return LastCode();
  }

  std::string CurrentDir() override {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
      const DWORD n =
          ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
      if (n == 0) return ".";
      if (n < buf.size()) {
        std::string dir = Narrow(std::wstring(buf.data(), n));
        // Without its trailing separator, except for a drive's root.
        if (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) {
          dir.pop_back();
        }
        return dir;
      }
      buf.resize(n + 1);
    }
  }

  DateTime LocalNow() override {
    FILETIME utc{};
    ::GetSystemTimeAsFileTime(&utc);
    FILETIME local{};
    SYSTEMTIME st{};
    ::FileTimeToLocalFileTime(&utc, &local);
    ::FileTimeToSystemTime(&local, &st);
    return {
        .year = st.wYear,
        .month = st.wMonth,
        .day = st.wDay,
        .hour = st.wHour,
        .minute = st.wMinute,
        .second = st.wSecond,
        .unix_time = (FileTimeTicks(utc) - kFileTimeUnixEpoch) / 10'000'000};
  }

  void PauseMs(std::uint16_t ms) override {
    // In slices, so that Ctrl-C does not wait for the end of the pause.
    std::int64_t left = ms;
    while (left > 0 && !break_flag) {
      const DWORD slice = static_cast<DWORD>(std::min<std::int64_t>(left, 50));
      ::Sleep(slice);
      left -= slice;
    }
  }

  std::int64_t MonotonicMs() override {
    return static_cast<std::int64_t>(::GetTickCount64());
  }

  [[nodiscard]] std::int16_t WriteConsole(std::string_view bytes) override {
    return WriteStandard(STD_OUTPUT_HANDLE, bytes);
  }

  [[nodiscard]] std::int16_t WriteStandardError(
      std::string_view bytes) override {
    return WriteStandard(STD_ERROR_HANDLE, bytes);
  }

  std::string_view BreakName() override {
    switch (break_kind.load()) {
      case 0:
        return "";
      case 1 + CTRL_C_EVENT:
        return "Ctrl-C";
      case 1 + CTRL_BREAK_EVENT:
        return "Ctrl-Break";
      default:
        return "the console's close";
    }
  }

  bool BreakRequested() override { return break_flag; }

  bool OpenRefusedByHolder() override { return last_open_held_; }

  [[noreturn]] void Terminate(int code) override {
    std::fflush(nullptr);
    // The console's close handler lets Windows end the process once this
    // is set; ExitProcess ends that handler's thread in any case.
    if (stopped_event != nullptr) ::SetEvent(stopped_event);
    std::exit(code);
  }

 private:
  Win32Host() = default;

  // Writes `bytes` to standard output or error. WriteFile passes the bytes
  // as they are: CR LF stays CR LF. Once a stop has come, the rest of a
  // short write is not tried again, as on POSIX; a write that blocks (a full
  // pipe) cannot be cut short here and waits for its reader.
  static std::int16_t WriteStandard(DWORD which, std::string_view bytes) {
    const HANDLE out = ::GetStdHandle(which);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return kDosWriteShort;
    std::size_t done = 0;
    while (done < bytes.size()) {
      if (break_flag && done > 0) return kDosWriteShort;
      DWORD n = 0;
      const DWORD want = static_cast<DWORD>(
          std::min<std::size_t>(bytes.size() - done, 1u << 20));
      if (!::WriteFile(out, bytes.data() + done, want, &n, nullptr)) {
        return LastCode();
      }
      if (n == 0) return kDosWriteShort;
      done += n;
    }
    return kDosOk;
  }

  Slot* Find(FileId id) {
    auto it = slots_.find(id);
    return it == slots_.end() || it->second.handle == INVALID_HANDLE_VALUE
               ? nullptr
               : &it->second;
  }

  // An exclusive lock on bytes [start, end) that fails at once when
  // another open holds any of them: 5.
  static std::int16_t LockBytes(HANDLE h, std::uint64_t start,
                                std::uint64_t end) {
    OVERLAPPED at = At(start);
    const std::uint64_t n = end - start;
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                     static_cast<DWORD>(n), static_cast<DWORD>(n >> 32), &at)) {
      return kDosOk;
    }
    const DWORD err = ::GetLastError();
    // A lock that cannot be had at once may also come back as pending.
    return err == ERROR_IO_PENDING ? kDosAccessDenied
                                   : DosCodeFromWindowsError(err);
  }

  // No file system keeps a name longer than 255 characters: a path with one
  // leads nowhere (path not found; wine would call it a missing file).
  static bool HasTooLongStep(std::string_view path) {
    for (std::string_view rest = path; !rest.empty();) {
      const std::string_view step = LastPathComponent(rest);
      if (step.empty()) break;  // the root: "C:" or a share
      if (step.size() > 255) return true;
      rest = PathDirectory(rest);
      while (!rest.empty() && IsPathSeparator(rest.back())) {
        rest.remove_suffix(1);
      }
    }
    return false;
  }

  static OVERLAPPED At(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
  }

  // Opens `path` with `access` and `share`; what is not a file on a disk (a
  // device such as NUL or CON, a pipe) cannot be used (5), and neither can
  // a directory (CreateFile refuses it with access denied).
  std::int16_t Open(const std::string& path, DWORD access, DWORD share,
                    DWORD disposition, FileId* id) {
    last_open_held_ = false;
    if (HasTooLongStep(path)) {
      last_error_ = kWinFilenameExcedRange;
      return kDosPathNotFound;
    }
    std::wstring wide = SystemPath(path);
    HANDLE h = ::CreateFileW(wide.c_str(), access, share, nullptr, disposition,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD share_kept = share;
    bool write_refused = false;
    if (h == INVALID_HANDLE_VALUE) {
      last_error_ = ::GetLastError();
      // This process holding the file itself (a text file narrowed for a
      // group of lines, rewritten through a second open) is no other
      // program: that open is shared.
      if (last_error_ == kWinSharingViolation) {
        h = DuplicateOwn(wide, access, &share_kept);
      }
      // This process reading the file sharing reading only (a template, the
      // memory of /R) refuses its own writes too, as it refuses others':
      // the file is opened for reading, and a write to it is refused (5).
      if (h == INVALID_HANDLE_VALUE && last_error_ == kWinSharingViolation &&
          (access & GENERIC_WRITE) != 0 && HoldsOpen(wide)) {
        h = ::CreateFileW(wide.c_str(), GENERIC_READ, share, nullptr,
                          disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
          access = GENERIC_READ;
          write_refused = true;
        } else {
          last_error_ = ::GetLastError();
        }
      }
    }
    if (h == INVALID_HANDLE_VALUE) {
      last_open_held_ = WindowsErrorIsHeld(last_error_);
      return DosCodeFromWindowsError(last_error_);
    }
    last_error_ = 0;
    if (::GetFileType(h) != FILE_TYPE_DISK) {
      ::CloseHandle(h);
      return kDosAccessDenied;
    }
    const FileId n = next_id_++;
    Slot& s = slots_[n];
    s.handle = h;
    s.path = std::move(wide);
    s.access = access;
    s.share = share_kept;
    s.write_refused = write_refused;
    *id = n;
    return kDosOk;
  }

  // Whether this process holds `path` open.
  bool HoldsOpen(const std::wstring& path) const {
    for (const auto& [n, s] : slots_) {
      if (s.handle != INVALID_HANDLE_VALUE &&
          ::CompareStringOrdinal(s.path.c_str(), -1, path.c_str(), -1, TRUE) ==
              CSTR_EQUAL) {
        return true;
      }
    }
    return false;
  }

  // A second handle of a file that this process holds open at `path` with
  // at least `access`, as a copy of that handle (which no sharing mode
  // refuses); INVALID_HANDLE_VALUE when there is none. *share becomes the
  // sharing of the open it copies.
  HANDLE DuplicateOwn(const std::wstring& path, DWORD access, DWORD* share) {
    for (const auto& [n, s] : slots_) {
      if (s.handle == INVALID_HANDLE_VALUE || (s.access & access) != access ||
          ::CompareStringOrdinal(s.path.c_str(), -1, path.c_str(), -1, TRUE) !=
              CSTR_EQUAL) {
        continue;
      }
      HANDLE copy = INVALID_HANDLE_VALUE;
      const HANDLE self = ::GetCurrentProcess();
      if (::DuplicateHandle(self, s.handle, self, &copy, 0, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
        *share = s.share;
        return copy;
      }
    }
    return INVALID_HANDLE_VALUE;
  }

  // Opens the file of `id` again with `share`, keeping its number. When
  // another program's open excludes that, the file is opened again as it
  // was and the answer is 5.
  // Opens the file of `id` again sharing reading only, keeping its number.
  // When another program's open excludes that, the file is as it was (open
  // sharing everything, or let go) and the answer is 5.
  std::int16_t NarrowSharing(FileId id) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return kDosFileNotOpen;
    Slot& s = it->second;
    if (s.handle != INVALID_HANDLE_VALUE && s.share == FILE_SHARE_READ) {
      return kDosOk;
    }
    // Closing lets go of byte-range locks; a text file never holds one.
    if (!s.locks.empty()) return kDosFileNotOpen;
    // This process's own open counts against the new sharing mode, so it
    // is closed first.
    const bool was_open = s.handle != INVALID_HANDLE_VALUE;
    if (was_open) ::CloseHandle(s.handle);
    s.handle = ::CreateFileW(s.path.c_str(), s.access, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (s.handle != INVALID_HANDLE_VALUE) {
      s.share = FILE_SHARE_READ;
      s.identity_known = false;
      return kDosOk;
    }
    const DWORD err = ::GetLastError();
    if (was_open) {
      s.handle = ::CreateFileW(s.path.c_str(), s.access, s.share, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (s.handle == INVALID_HANDLE_VALUE) {
        const std::int16_t code = LastCode();
        slots_.erase(it);
        return code;
      }
    }
    return DosCodeFromWindowsError(err);
  }

  // Lets go of what NarrowSharing took. A file open for writing (a log kept for
  // the run) is closed until it is narrowed again: an open that writes
  // would refuse every reader that shares reading only. A file open for
  // reading is opened again sharing everything.
  std::int16_t WidenSharing(FileId id) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return kDosFileNotOpen;
    Slot& s = it->second;
    if (s.handle == INVALID_HANDLE_VALUE || s.share == kShareAll) return kDosOk;
    if (!s.locks.empty()) return kDosFileNotOpen;
    ::CloseHandle(s.handle);
    s.handle = INVALID_HANDLE_VALUE;
    s.identity_known = false;
    if ((s.access & GENERIC_WRITE) != 0) return kDosOk;
    s.handle = ::CreateFileW(s.path.c_str(), s.access, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (s.handle == INVALID_HANDLE_VALUE) {
      const std::int16_t code = LastCode();
      slots_.erase(it);
      return code;
    }
    s.share = kShareAll;
    return kDosOk;
  }

  // The volume serial number and file id of an open file, as bytes to
  // compare: the 128-bit id where the file system gives one, else the
  // 64-bit index.
  static std::int16_t Identity(HANDLE h, std::string* out) {
    FILE_ID_INFO id_info{};
    if (::GetFileInformationByHandleEx(h, FileIdInfo, &id_info,
                                       sizeof id_info)) {
      bool all_zero = true;
      for (BYTE b : id_info.FileId.Identifier) all_zero = all_zero && b == 0;
      if (!all_zero) {
        out->assign("I");
        for (int shift = 0; shift < 64; shift += 8) {
          out->push_back(
              static_cast<char>((id_info.VolumeSerialNumber >> shift) & 0xFF));
        }
        for (BYTE b : id_info.FileId.Identifier) {
          out->push_back(static_cast<char>(b));
        }
        return kDosOk;
      }
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return LastCode();
    out->assign("N");
    for (DWORD v :
         {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow}) {
      for (int shift = 0; shift < 32; shift += 8) {
        out->push_back(static_cast<char>((v >> shift) & 0xFF));
      }
    }
    return kDosOk;
  }

  // The entries of the directory of `path` whose names equal its last
  // component with a to z folded. 3 when the directory is missing.
  static std::int16_t Matching(const std::string& path,
                               std::vector<std::string>* names) {
    names->clear();
    const std::string_view dir = PathDirectory(path);
    const std::string want = Folded(LastPathComponent(path));
    const std::string pattern = std::string(dir) + "*";
    WIN32_FIND_DATAW found{};
    const HANDLE h =
        ::FindFirstFileExW(SystemPath(pattern).c_str(), FindExInfoBasic, &found,
                           FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_NO_MORE_FILES) {
        return kDosOk;  // an empty directory (a drive's root has no "." )
      }
      return DosCodeFromWindowsError(err);
    }
    do {
      std::string name = Narrow(found.cFileName);
      if (Folded(name) == want) names->push_back(std::move(name));
    } while (::FindNextFileW(h, &found));
    ::FindClose(h);
    return kDosOk;
  }

  std::unordered_map<FileId, Slot> slots_;
  FileId next_id_ = 3;  // beside the numbers of the standard streams
  DWORD last_error_ = 0;
  bool last_open_held_ = false;
};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  int none = 0;
  (void)break_kind.compare_exchange_strong(
      none, 1 + static_cast<int>(std::min<DWORD>(event, CTRL_CLOSE_EVENT)));
  break_flag = true;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return TRUE;
    default:
      // A close, logoff or shutdown ends the process when this returns:
      // wait until the run has stopped, so that a post is never cut.
      if (stopped_event != nullptr) {
        ::WaitForSingleObject(stopped_event, INFINITE);
      }
      return TRUE;
  }
}

}  // namespace

Host& NativeHost() { return *Win32Host::Instance(); }

void InstallStopSignals() {
  stopped_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  // Whatever is printed through the C runtime keeps its bytes too.
  (void)::_setmode(_fileno(stdout), _O_BINARY);
  (void)::_setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> args;
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wide == nullptr) {
    args.assign(argv, argv + argc);
    return args;
  }
  for (int i = 0; i < n; ++i) args.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

}  // namespace kivran
