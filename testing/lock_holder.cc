/*
 * Runs a second copy of the test binary that takes a file lock or appends an index entry, and
 * keeps its files open until told to stop. The LockHolder constructor starts that copy with two
 * pipes and blocks until one answer byte arrives; RunLockHelper, on the other side, acts on its
 * arguments, answers, then waits on its input. Release sends the byte that ends the wait and
 * returns once the process is gone. The derived holders only build the argument words, which must
 * match what TakeLock and AppendIndexEntry test for. Windows and POSIX have separate versions of
 * the process and lock code.
 */
#include "testing/lock_holder.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/native_host.h"

namespace kivran {
namespace {

// These values serve both as the answer byte and as the helper's exit code. LockHolder::Held
// compares with 0, so kHeld must stay 0.
constexpr int kHeld = 0;
constexpr int kNotOpened = 1;
constexpr int kRefused = 2;
constexpr int kBadArguments = 3;

#ifdef _WIN32

// Converts in two calls, the first only measuring. The length is passed explicitly, so no
// terminator is counted in n, and an empty string gives an empty result.
std::wstring WideArg(const std::string& s) {
  const int n = ::MultiByteToWideChar(CP_ACP, 0, s.data(),
                                      static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()),
                        out.data(), n);
  return out;
}

// Takes the lock the arguments name; the handle stays open until the
// process ends.
int TakeLock(const std::vector<std::string>& a) {
  const DWORD share_all =
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  if (a.size() == 3 && a[0] == "flock") {
    // A file held as kivran holds its text files: shared for reading only,
    // and, for an exclusive hold, open for writing so that no one may read
    // it with that same sharing.
    const bool exclusive = a[2] == "exclusive";
    const HANDLE h = ::CreateFileW(
        WideArg(a[1]).c_str(), GENERIC_READ | (exclusive ? GENERIC_WRITE : 0),
        FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
        nullptr);
    if (h != INVALID_HANDLE_VALUE) return kHeld;
    // Only a sharing violation means that another holder is in the way; any other failure, such as
    // a missing file, counts as not opened.
    return ::GetLastError() == ERROR_SHARING_VIOLATION ? kRefused : kNotOpened;
  }
  if (a.size() == 5 && a[0] == "range") {
    const HANDLE h = ::CreateFileW(
        WideArg(a[1]).c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return kNotOpened;
    const std::uint64_t start = std::strtoull(a[2].c_str(), nullptr, 10);
    const std::uint64_t len = std::strtoull(a[3].c_str(), nullptr, 10);
    OVERLAPPED at{};
    // LockFileEx takes the offset in two 32-bit halves: a start of 4294967702 (2^32 + 406) becomes
    // Offset 406 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(start);
    at.OffsetHigh = static_cast<DWORD>(start >> 32);
    // DOSBox-X and NTVDM turn both kinds of DOS record lock into this one.
    return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                        0, static_cast<DWORD>(len),
                        static_cast<DWORD>(len >> 32), &at)
               ? kHeld
               : kRefused;
  }
  return kBadArguments;
}

void Answer(int code) {
  const char byte = static_cast<char>(code);
  DWORD n = 0;
  (void)::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), &byte, 1, &n, nullptr);
}

// Returns on a byte or when the pipe's other end closes, so the helper also ends if the test
// process dies.
void WaitForRelease() {
  char byte = 0;
  DWORD n = 0;
  (void)::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &n, nullptr);
}

// Keeps a path with spaces in one piece when the command line is split into arguments again.
std::wstring Quoted(const std::wstring& arg) { return L"\"" + arg + L"\""; }

#else

// The descriptor is deliberately left open on success: closing it would drop the lock at once.
// Both kinds of lock are tried without blocking, since a helper stuck waiting for a lock would
// never answer and the constructor would hang.
int TakeLock(const std::vector<std::string>& a) {
  if (a.size() == 3 && a[0] == "flock") {
    const int fd = ::open(a[1].c_str(), O_RDONLY);
    if (fd < 0) return kNotOpened;
    const int how = a[2] == "exclusive" ? LOCK_EX : LOCK_SH;
    return ::flock(fd, how | LOCK_NB) == 0 ? kHeld : kRefused;
  }
  if (a.size() == 5 && a[0] == "range") {
    // A write lock through fcntl needs a descriptor open for writing, unlike flock above, which
    // works on a read-only one.
    const int fd = ::open(a[1].c_str(), O_RDWR);
    if (fd < 0) return kNotOpened;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(std::strtoull(a[2].c_str(), nullptr, 10));
    fl.l_len = static_cast<off_t>(std::strtoull(a[3].c_str(), nullptr, 10));
    // An OFD lock request is refused with EINVAL unless l_pid is 0.
    fl.l_pid = 0;
    const int cmd = a[4] == "classic" ? F_SETLK : F_OFD_SETLK;
    return ::fcntl(fd, cmd, &fl) == 0 ? kHeld : kRefused;
  }
  return kBadArguments;
}

void Answer(int code) {
  const auto byte = static_cast<unsigned char>(code);
  (void)!::write(STDOUT_FILENO, &byte, 1);
}

void WaitForRelease() {
  char byte;
  // A signal may interrupt the read, so only EINTR repeats it; a byte, the end of input or another
  // error ends the wait.
  while (::read(STDIN_FILENO, &byte, 1) < 0 && errno == EINTR) {
  }
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

#endif

// Appends a msgidx.bbs entry through the machine's own host, as another
// program of the BBS adds a message, under the base lock when asked.
int AppendIndexEntry(const std::vector<std::string>& a) {
  // Neither file is closed here, so the lock and the index stay open until the process ends. With
  // "locked", a failure to open the info file or to lock it answers kNotOpened before the index is
  // touched; a failure on the index itself answers kRefused.
  Host& host = NativeHost();
  FileId lock = kNoFile, f = kNoFile;
  if (a[3] == "locked" && (host.OpenExisting(a[1], true, &lock) != 0 ||
                           host.TryLockRange(lock, 406, 2) != 0)) {
    return kNotOpened;
  }
  std::uint64_t size = 0;
  // The message number 5 in two bytes, low byte first, then the board number 1. Written at the old
  // size, so an index of 12 bytes gets them at offsets 12 to 14.
  const std::uint8_t entry[3] = {5, 0, 1};
  if (host.OpenExisting(a[2], true, &f) != 0 || host.FileSize(f, &size) != 0 ||
      host.WriteAt(f, size, entry) != 0) {
    return kRefused;
  }
  return kHeld;
}

}  // namespace

// Needs argc of at least 2, because the program name and the flag are skipped. The answer must
// come after the lock attempt and before the wait, as the constructor in the test process blocks
// on it.
int RunLockHelper(int argc, char** argv) {
  std::vector<std::string> args(argv + 2, argv + argc);
  const int code = args.size() == 4 && args[0] == "append"
                       ? AppendIndexEntry(args)
                       : TakeLock(args);
  Answer(code);
  WaitForRelease();
  return code;  // the lock goes with the process
}

#ifdef _WIN32

LockHolder::LockHolder(const std::vector<std::string>& args) {
  // Both pipes are created inheritable so that the helper can use its ends; the test's own ends
  // are taken out of inheritance below. Otherwise the helper would hold a write end of its own
  // input and never see it end.
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  HANDLE ready_read, ready_write, release_read, release_write;
  if (!::CreatePipe(&ready_read, &ready_write, &inherit, 0)) {
    throw std::runtime_error("CreatePipe");
  }
  if (!::CreatePipe(&release_read, &release_write, &inherit, 0)) {
    ::CloseHandle(ready_read);
    ::CloseHandle(ready_write);
    throw std::runtime_error("CreatePipe");
  }
  // This process keeps its own ends to itself.
  ::SetHandleInformation(ready_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(release_write, HANDLE_FLAG_INHERIT, 0);
  std::vector<wchar_t> self(32768);
  const DWORD n = ::GetModuleFileNameW(nullptr, self.data(),
                                       static_cast<DWORD>(self.size()));
  // CreateProcessW may write into the command line, so it is built in a string of our own and
  // passed as a mutable buffer.
  std::wstring command =
      Quoted(std::wstring(self.data(), n)) + L" " + WideArg(kLockHolderFlag);
  for (const std::string& a : args) command += L" " + Quoted(WideArg(a));
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = release_read;
  start.hStdOutput = ready_write;
  start.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  const BOOL started =
      ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                       nullptr, nullptr, &start, &child);
  ::CloseHandle(ready_write);
  ::CloseHandle(release_read);
  if (!started) {
    ::CloseHandle(ready_read);
    ::CloseHandle(release_write);
    throw std::runtime_error("CreateProcess");
  }
  ::CloseHandle(child.hThread);
  pid_ = child.dwProcessId;
  process_ = reinterpret_cast<std::intptr_t>(child.hProcess);
  release_ = reinterpret_cast<std::intptr_t>(release_write);
  running_ = true;
  // The helper's ends were closed in this process above, so a helper that dies without answering
  // ends the read instead of blocking it, and code_ keeps its 255.
  unsigned char answer = 255;
  DWORD got = 0;
  if (::ReadFile(ready_read, &answer, 1, &got, nullptr) && got == 1) {
    code_ = answer;
  }
  ::CloseHandle(ready_read);
}

// Clearing running_ last makes a second call, such as the destructor's after an explicit Release,
// return at once instead of using closed handles.
void LockHolder::Release() {
  if (!running_) return;
  const char go = 'G';
  DWORD n = 0;
  const auto release = reinterpret_cast<HANDLE>(release_);
  const auto process = reinterpret_cast<HANDLE>(process_);
  (void)::WriteFile(release, &go, 1, &n, nullptr);
  ::CloseHandle(release);
  ::WaitForSingleObject(process, INFINITE);
  ::CloseHandle(process);
  running_ = false;
}

#else

// If this throws, the destructor does not run, so each failure path closes the descriptors opened
// so far.
LockHolder::LockHolder(const std::vector<std::string>& args) {
  int ready[2];
  int release[2];
  // O_CLOEXEC keeps these descriptors out of every program started by exec, the helper included;
  // it keeps just the copies that dup2 makes, which do not carry the flag.
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(release, O_CLOEXEC) != 0) {
    CloseFd(ready[0]);
    CloseFd(ready[1]);
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> words = {"kivran_tests", kLockHolderFlag};
  words.insert(words.end(), args.begin(), args.end());
  // The pointers refer into `words`, which must not change from here on. All of this is built
  // before the fork so that the child has nothing to allocate.
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);  // nothing buffered is written twice
  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {ready[0], ready[1], release[0], release[1]}) CloseFd(fd);
    throw std::runtime_error("fork");
  }
  if (pid == 0) {
    // The helper's standard streams are the two pipes; it is this same
    // binary, started afresh, so nothing of the test runs in it.
    if (::dup2(release[0], STDIN_FILENO) < 0 ||
        ::dup2(ready[1], STDOUT_FILENO) < 0) {
      ::_exit(127);
    }
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(ready[1]);
  ::close(release[0]);
  process_ = pid;
  pid_ = pid;
  release_ = release[1];
  running_ = true;
  unsigned char answer = 255;
  ssize_t n;
  do {
    n = ::read(ready[0], &answer, 1);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  // A read of 0 means the helper ended without answering, for example when execv failed and it
  // left with 127; the code is then 255, not 127.
  code_ = n == 1 ? answer : 255;
}

void LockHolder::Release() {
  if (!running_) return;
  const char go = 'G';
  (void)!::write(static_cast<int>(release_), &go, 1);
  CloseFd(static_cast<int>(release_));
  int status;
  // Reaping the child leaves no zombie and guarantees that its descriptors, and the lock with
  // them, are gone.
  while (::waitpid(static_cast<pid_t>(process_), &status, 0) < 0 &&
         errno == EINTR) {
  }
  running_ = false;
}

#endif

LockHolder::~LockHolder() { Release(); }

FlockHolder::FlockHolder(const std::string& path, bool exclusive)
    : LockHolder({"flock", path, exclusive ? "exclusive" : "shared"}) {}

IndexWriterHolder::IndexWriterHolder(const std::string& info,
                                     const std::string& idx, bool with_lock)
    : LockHolder({"append", info, idx, with_lock ? "locked" : "unlocked"}) {}

// The numbers travel as decimal text and are parsed again by TakeLock: start 406 and len 2 on an
// OFD lock give "range", the path, "406", "2", "ofd".
RangeLockHolder::RangeLockHolder(const std::string& path, std::uint64_t start,
                                 std::uint64_t len, Kind kind)
    : LockHolder({"range", path, std::to_string(start), std::to_string(len),
                  kind == Kind::kOfd ? "ofd" : "classic"}) {}

}  // namespace kivran
