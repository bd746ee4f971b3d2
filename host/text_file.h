// A DOS text file: lines read up to CR, CR LF or LF, ended by ^Z or the end
// of the file; lines written with CR LF. The file's last name component is
// resolved as DOS would, and while it is open it holds a flock(2) lock:
// shared when read, exclusive when appended to, so another program of the
// BBS sees it as held.
#ifndef KIVRAN_HOST_TEXT_FILE_H_
#define KIVRAN_HOST_TEXT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"

namespace kivran {

class TextFile {
 public:
  TextFile() = default;
  ~TextFile();  // closes a file still open, ignoring the result
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;

  // Binds the object to a name (relative to the current directory unless
  // absolute). Closes nothing.
  void Assign(std::string name) { name_ = std::move(name); }
  const std::string& BoundName() const { return name_; }

  // Opens for reading at the start, with a shared lock. 2 when missing, 5
  // when another process holds an exclusive lock, 5 for twins.
  [[nodiscard]] std::int16_t OpenRead();
  // Opens the existing file for appending, with an exclusive lock: cuts it at
  // the first ^Z among its last 128 bytes, then writes at the end. 2 when
  // missing, 5 when another process holds a lock on it.
  [[nodiscard]] std::int16_t OpenAppend();
  // For a file kept open for appending between groups of lines: Unlock lets
  // go of its lock, the file staying open; Relock takes the exclusive lock
  // again (5 while another process holds one) and, as OpenAppend does, cuts
  // the file at the first ^Z among its last 128 bytes and moves to its end,
  // so that what other programs appended meanwhile is kept. When the file
  // has the size this object's last look or write left, those last bytes
  // are known and not read again. 103 when the file is not open for
  // appending.
  [[nodiscard]] std::int16_t Unlock();
  [[nodiscard]] std::int16_t Relock();
  // Creates the file when it does not exist and opens it for writing at its
  // end, with an exclusive lock. An existing file is never cut.
  [[nodiscard]] std::int16_t Create();

  // True at the physical end or at a ^Z, and whenever the file is not open
  // for reading. False while a read has failed, so that the next ReadLine
  // answers the failure's code.
  bool AtEof();
  // Reads the next line, without its line end. 0 or a DOS code. Only the
  // first `max_chars` characters are kept: the rest of a longer line is
  // skipped up to its end (a ^Z there still ends the file), so that a line
  // without end (a link to /dev/zero) takes no more memory than a short one.
  [[nodiscard]] std::int16_t ReadLine(std::string* line,
                                      std::size_t max_chars = kWholeLine);
  static constexpr std::size_t kWholeLine = static_cast<std::size_t>(-1);
  // Writes `text` and CR LF at the end.
  [[nodiscard]] std::int16_t WriteLine(std::string_view text);
  // Closes the file and releases its lock. 103 when not open.
  [[nodiscard]] std::int16_t Close();

  bool IsOpen() const { return id_ != kNoFile; }
  // True when the last open answered 5 while resolving the name (twins),
  // before any lock was tried: no wait for another process settles that.
  bool RefusedByName() const { return refused_by_name_; }
  // True when the last open answered 5 because another process holds a
  // conflicting lock on the file: the one failure that waiting can settle.
  bool HeldByOther() const { return held_by_other_; }

 private:
  // Fills buf_ from the file when it is used up; false at the physical end
  // or after a failing read (then read_error_ holds its code).
  bool Fill();
  // Closes a file still open (ignoring the result) and forgets its state.
  void Reset();
  // Resolves the bound name as DOS would and opens it, with an exclusive or
  // shared flock; on any failure nothing stays open.
  std::int16_t OpenLocked(bool create, bool writable, bool exclusive);
  // Cuts the open file at the first ^Z among its last 128 bytes and sets
  // the write position to its end.
  std::int16_t SeekAppendEnd();

  std::string name_;
  FileId id_ = kNoFile;
  bool writing_ = false;
  std::uint64_t file_pos_ = 0;  // next byte of the file to read or write
  std::vector<std::uint8_t> buf_;
  std::size_t buf_pos_ = 0;
  std::int16_t read_error_ = 0;
  // The file's last bytes (up to 128) as the last look or write left them,
  // while tail_known_; tail_end_ is the size they end at.
  std::vector<std::uint8_t> tail_;
  bool tail_known_ = false;
  std::uint64_t tail_end_ = 0;
  bool refused_by_name_ = false;
  bool held_by_other_ = false;
};

// How much of a text file's bytes `text` an append keeps: it cuts the file
// at the first ^Z among its last 128 bytes (the end mark of DOS editors).
std::size_t LengthAfterEndMarkCut(std::string_view text);

}  // namespace kivran

#endif  // KIVRAN_HOST_TEXT_FILE_H_
