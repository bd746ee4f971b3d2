// The memory of once-per-sender replies, KIVRAN.RPL beside the run log: one
// line per reply posted, "board TAB YYYY-MM-DD TAB name" with CR LF, so that
// a sender who got a reply on a board less than a given number of days ago
// gets no new one there. The file is shared by the runs on every board, as
// the run log is: opened through the text-file sharing, held under its
// exclusive lock while it is changed.
#ifndef KIVRAN_RESPONDER_REPLY_MEMORY_H_
#define KIVRAN_RESPONDER_REPLY_MEMORY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "strutil/lenstr.h"

namespace kivran {

inline constexpr std::string_view kReplyMemoryName = "KIVRAN.RPL";

// A calendar date as a count of days (1970-01-01 is 0), for differences.
std::int32_t DayNumber(int year, int month, int day);

// "YYYY-MM-DD", the date of a memory line.
std::string MemoryDate(const DateTime& d);

// The name a memory line keeps for a sender: WhoFrom without its trailing
// blanks, characters below 32 made blanks (a line end in a name would break
// the line in two).
std::string MemoryName(std::string_view who_from);

class ReplyMemory {
 public:
  // At the start of the run: opens `path` (created when missing) for
  // appending under its exclusive lock, waiting as for the run log, reads
  // it, and takes out the lines of `board` dated more than `days` days
  // before `today`; every other line stays as it is. A line that does not
  // read as a memory line is kept and not used (DamagedLines counts them).
  // Keeps the remaining replies of `board`. 0, or the DOS code of what
  // failed: the open (5 also when the file stayed held through every
  // attempt), the read, the rewrite.
  [[nodiscard]] std::int16_t Load(std::string path, std::uint8_t board,
                                  std::int32_t days, const DateTime& today);

  // As Load, for a look that changes nothing (hmb preview): reads `path`
  // under its shared lock, waiting as for a template, and takes out no line.
  // It reads the lines Load would read: the file cut, as the run's append
  // cuts it, at the first ^Z among its last 128 bytes only.
  // A missing file is an empty memory. 0 or the DOS code of the open or the
  // read.
  [[nodiscard]] std::int16_t Look(std::string path, std::uint8_t board,
                                  std::int32_t days, const DateTime& today);

  int DamagedLines() const { return damaged_lines_; }
  int FirstDamagedLine() const { return first_damaged_line_; }

  // How many days ago `who_from` last got a reply on the board, when that
  // was less than `days` days ago. A line dated after today counts as today.
  std::optional<std::int32_t> AnsweredDaysAgo(std::string_view who_from) const;

  // Appends the line of a reply just posted to `who_from`, dated today, and
  // keeps it for the rest of the run. 0 or the DOS code of the open or the
  // write.
  [[nodiscard]] std::int16_t Remember(std::string_view who_from);
  // Keeps a reply to `who_from` for the rest of the run without writing it
  // (what Remember would add, for a look).
  void Note(std::string_view who_from);

 private:
  // Starts afresh on `path` for `board`, `days` and `today`; answers
  // today's day number.
  std::int32_t Begin(std::string path, std::uint8_t board, std::int32_t days,
                     const DateTime& today);
  // Takes one line of the file: a reply of this board is kept in memory, a
  // damaged line counted. False for a line of this board dated more than
  // `days_` days before `today_day`, which goes.
  bool Take(std::string_view line, int line_no, std::int32_t today_day);
  // Takes every line of `text` (the file as a run reads it), the lines that
  // stay into *kept with CR LF. True when a line went. Load and Look read
  // the memory through this, so that both see the same lines.
  bool TakeText(std::string_view text, std::int32_t today_day,
                std::string* kept);

  struct Reply {
    std::string name;
    std::int32_t day = 0;
  };
  std::string path_;
  std::uint8_t board_ = 0;
  std::int32_t days_ = 0;
  DateTime today_;
  std::vector<Reply> replies_;
  int damaged_lines_ = 0;
  int first_damaged_line_ = 0;
};

// The cause of a stop on a memory that cannot be used: "Cannot use the
// reply memory KIVRAN.RPL, result N".
Str255 ReplyMemoryFailure(std::int16_t result);

// The memory of the run.
ReplyMemory& Memory();
// Forgets it (tests).
void ResetReplyMemory();

}  // namespace kivran

#endif  // KIVRAN_RESPONDER_REPLY_MEMORY_H_
