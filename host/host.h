// The one seam between kivran and the machine it runs on. Everything that DOS
// gave the program (files answering DOS codes, name lookup without regard to
// case, sharing locks, the clock, the pause, the console and the stops) is
// reached through TheHost(). main installs the POSIX host; a test installs a
// FakeHost with ScopedHost.
#ifndef KIVRAN_HOST_HOST_H_
#define KIVRAN_HOST_HOST_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivran {

// A host file descriptor; kNoFile when not open.
using FileId = int;
inline constexpr FileId kNoFile = -1;

// Local date and time of day, as the DOS clock gave them.
struct DateTime {
  int year = 1980;  // full year, e.g. 1994
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;     // 0..23
  int minute = 0;
  int second = 0;
  // The same moment as seconds since 1970-01-01 00:00 UTC (the Unix time),
  // for what counts time rather than shows it.
  std::int64_t unix_time = 0;
};

// An exit handler of the program's chain. A handler keeps the one that was
// installed before it and reinstates it first thing when it runs, so each
// handler runs once and the whole chain runs at any stop.
using ExitProc = void (*)();

// The exit code of a stop by Ctrl-C, SIGINT or SIGTERM (CheckBreak).
inline constexpr int kBreakExitCode = 255;

// A lock that another holder has on a file, as the kernel tells it: what
// `hmb locks` shows the sysop.
struct SeenLock {
  enum class Kind : std::uint8_t {
    kOfd,    // a byte-range lock of an open file description (dosemu2)
    kPosix,  // a classic byte-range lock of a process (DOSBox-X)
    kFlock,  // flock(2) on the whole file
  };
  Kind kind = Kind::kOfd;
  bool exclusive = true;  // a write lock; false: a read (shared) lock
  // The holding process, 0 when the kernel names none (an OFD lock belongs
  // to an open file, which any process may share).
  std::int64_t pid = 0;
  // The bytes locked, [start, start + len); len 0 runs to the end of the
  // file (and for a flock covers it all).
  std::uint64_t start = 0;
  std::uint64_t len = 0;
  bool operator==(const SeenLock&) const = default;
};

class Host {
 public:
  virtual ~Host() = default;

  // --- Files. Every operation answers a DOS code (host/dos_codes.h). ---

  // DOS name lookup: the entry of the directory of `path` whose name equals
  // the last component of `path` with the letters a to z folded. Answers 0
  // with that entry's full name in *resolved; 0 with `path` as spelled when
  // no entry matches (a file then created gets that name); 5 when two or more
  // entries match (twins); 3 when the directory itself is missing. The
  // listing of a directory may be kept for the run while the directory's
  // modification time stays the same; an open that fails drops it.
  [[nodiscard]] virtual std::int16_t ResolveDosName(const std::string& path,
                                                    std::string* resolved) = 0;
  // Every entry of the directory of `path` whose name equals the last
  // component of `path` with the letters a to z folded, as the directory
  // holds them now (read afresh), in no set order: what twins are made of.
  // 3 when the directory itself is missing.
  [[nodiscard]] virtual std::int16_t DosNamesOf(
      const std::string& path, std::vector<std::string>* names) = 0;
  // Running as root, no open follows a symbolic link of another user (5),
  // and a file that is created takes the owner and group of its directory,
  // so that the BBS's own user can go on using it.
  //
  // Opens an existing file, read and write or read only.
  [[nodiscard]] virtual std::int16_t OpenExisting(const std::string& path,
                                                  bool writable,
                                                  FileId* id) = 0;
  // Opens a file read and write, creating it empty when it does not exist.
  // An existing file is never cut, and no file is made beside one that has
  // the name under another case: when the directory holds the name only in
  // another case (it appeared since the name was resolved) the answer is 2,
  // and the caller resolves the name again.
  [[nodiscard]] virtual std::int16_t OpenOrCreate(const std::string& path,
                                                  FileId* id) = 0;
  // Reads up to buf.size() bytes at `offset`; *got tells how many came (fewer
  // at the end of the file is not a failure here).
  [[nodiscard]] virtual std::int16_t ReadAt(FileId id, std::uint64_t offset,
                                            std::span<std::uint8_t> buf,
                                            std::size_t* got) = 0;
  // Writes all of `data` at `offset`; fewer bytes stored is 101.
  [[nodiscard]] virtual std::int16_t WriteAt(
      FileId id, std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
  [[nodiscard]] virtual std::int16_t FileSize(FileId id,
                                              std::uint64_t* bytes) = 0;
  [[nodiscard]] virtual std::int16_t Truncate(FileId id,
                                              std::uint64_t bytes) = 0;
  [[nodiscard]] virtual std::int16_t Close(FileId id) = 0;
  // Whether the open file `id` is still the file that `path` names now (same
  // device and inode), as after another program renamed or replaced it.
  // Answers 0 with *same; a `path` that no longer exists is *same = false
  // with 0; any other failure to look at either is its DOS code.
  [[nodiscard]] virtual std::int16_t SameFile(FileId id,
                                              const std::string& path,
                                              bool* same) = 0;

  // Non-blocking flock(2) on the whole file, shared or exclusive, held until
  // the descriptor is closed. A conflicting lock of another process is 5,
  // and only that: any other failure is its own code.
  [[nodiscard]] virtual std::int16_t TryFlock(FileId id, bool exclusive) = 0;
  // Lets go of the flock(2) lock of `id`; the file stays open.
  [[nodiscard]] virtual std::int16_t Unflock(FileId id) = 0;
  // Non-blocking OFD write lock on bytes [start, start + len); 5 when
  // another process (or another descriptor) holds a conflicting lock, and
  // only then.
  [[nodiscard]] virtual std::int16_t TryLockRange(FileId id,
                                                  std::uint64_t start,
                                                  std::uint64_t len) = 0;
  [[nodiscard]] virtual std::int16_t UnlockRange(FileId id, std::uint64_t start,
                                                 std::uint64_t len) = 0;
  // Looks, taking no lock, for the locks that other open files or
  // processes hold on the file `id` and that touch bytes [start, start +
  // len) (len 0: to the end of the file): byte-range locks of both kinds,
  // and flocks, which touch every byte. 0 with them in *locks (empty when
  // there is none); the DOS code of a failure. A host that cannot tell a
  // kind of lock leaves that kind out. This process's own locks are listed
  // as well, but for those on `id` itself.
  [[nodiscard]] virtual std::int16_t FindLocks(
      FileId id, std::uint64_t start, std::uint64_t len,
      std::vector<SeenLock>* locks) = 0;
  // Creates `path` empty when missing, otherwise sets its modification time
  // to now; the file is left in place.
  [[nodiscard]] virtual std::int16_t Touch(const std::string& path) = 0;
  // The modification time of the file `path` (no name resolution), in
  // nanoseconds: 0 with *exists and *ns; a missing file is *exists false
  // with 0; any other failure to look is its DOS code.
  [[nodiscard]] virtual std::int16_t ModificationTime(const std::string& path,
                                                      bool* exists,
                                                      std::int64_t* ns) = 0;
  // Deletes the file `path` (no name resolution: pass the name on disk).
  // 2 when it does not exist.
  [[nodiscard]] virtual std::int16_t RemoveFile(const std::string& path) = 0;

  // The current directory as an absolute host path, without a trailing "/"
  // (except for the root).
  virtual std::string CurrentDir() = 0;

  // --- Clock and pause. ---
  virtual DateTime LocalNow() = 0;
  virtual void PauseMs(std::uint16_t ms) = 0;
  // Milliseconds from an arbitrary start, on a clock that never goes back
  // (the time of day may be set back): what measures how long a lock is
  // held.
  virtual std::int64_t MonotonicMs() = 0;

  // --- Console and stops. ---

  // Writes raw bytes to standard output; answers a DOS code. A write that
  // blocks (a full pipe that nothing reads) is given up with 101 once a stop
  // signal has come; in the exit chain (InExitChain) it waits at most 100 ms
  // for the console and is then given up with 101. Standard output is never
  // made non-blocking.
  [[nodiscard]] virtual std::int16_t WriteConsole(std::string_view bytes) = 0;
  // The same on standard error, where the program says why it stopped and
  // what it waits for.
  [[nodiscard]] virtual std::int16_t WriteStandardError(
      std::string_view bytes) = 0;
  // True once SIGINT or SIGTERM has arrived (Ctrl-C).
  virtual bool BreakRequested() = 0;
  // True when the last open that failed was refused because another
  // process has the file open in a way that excludes it (a Windows sharing
  // violation): a held file, waited for as a held lock. POSIX opens are
  // never refused so.
  virtual bool OpenRefusedByHolder() { return false; }
  // The name of the stop signal that arrived first ("SIGINT", "SIGTERM"), for
  // the line that says why the program stopped; empty while none has.
  virtual std::string_view BreakName() = 0;
  // Ends the process with `code`; the exit chain has already run.
  [[noreturn]] virtual void Terminate(int code) = 0;

  // --- Shared logic on top of the virtuals. ---

  // One console line: `text` and CR LF. A failing write stops the program
  // with the run-time error of its code; a pending Ctrl-C stops it with 255.
  void WriteLine(std::string_view text);
  // Writes `bytes` to the console; a failing write stops the program as
  // WriteLine's does (with 255 when a stop signal cut it short).
  void WriteConsoleOrStop(std::string_view bytes);
  // Installs `proc` as the head of the exit chain; answers the one before.
  ExitProc SetExitProc(ExitProc proc);
  ExitProc CurrentExitProc() const { return exit_proc_; }
  // Runs the exit chain, then ends the process with `code`; when the heap
  // ran out inside a handler, with run-time error 203 instead.
  [[noreturn]] void Exit(int code);
  // Runs the exit chain, prints "Runtime error NNN at LOCATION." and ends
  // with NNN modulo 256.
  [[noreturn]] void RunTimeError(std::int16_t code, std::string_view location);
  // Stops with 255 when Ctrl-C is pending; the run calls it at every step.
  void CheckBreak();
  // True in the exit chain of a stop that CheckBreak made (Ctrl-C, SIGINT,
  // SIGTERM): the handlers say so.
  bool StoppingForBreak() const { return stopping_ && break_stop_; }

 protected:
  // True while the exit chain runs: console writes then wait only briefly.
  bool InExitChain() const { return stopping_; }

 private:
  void RunExitChain();
  // Prints "Runtime error NNN at LOCATION." and ends with NNN modulo 256.
  [[noreturn]] void StopLine(std::int16_t code, std::string_view location);
  ExitProc exit_proc_ = nullptr;
  bool stopping_ = false;
  bool break_stop_ = false;    // the stop under way is CheckBreak's
  bool heap_ran_out_ = false;  // in a handler of the exit chain
};

// The host installed now. Before any is installed it is the machine's own
// (host/native_host.h).
Host& TheHost();

// Installs `host` for the lifetime of the guard (tests).
class ScopedHost {
 public:
  explicit ScopedHost(Host& host);
  ~ScopedHost();
  ScopedHost(const ScopedHost&) = delete;
  ScopedHost& operator=(const ScopedHost&) = delete;

 private:
  Host* previous_;
};

}  // namespace kivran

#endif  // KIVRAN_HOST_HOST_H_
