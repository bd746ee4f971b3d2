#include "responder/reply_memory.h"

#include <algorithm>
#include <vector>

#include "host/dos_codes.h"
#include "host/record_file.h"
#include "host/text_file.h"
#include "msgbase/records.h"
#include "sharing/sharing.h"
#include "strutil/strutil.h"

namespace kivran {
namespace {

ReplyMemory memory;

constexpr char kTab = '\t';

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int32_t DaysFromCivil(int y, int m, int d) {
  // Years are counted from March, which puts a leap day at the end of its year; January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted by 399 to round down.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468 =
  // 0.
  return era * 146097 + doe - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table; ParseLine tests the month before it calls this.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// `n` decimal digits at the start of `s`.
std::optional<int> Digits(std::string_view s, std::size_t n) {
  // The callers ask for at most 4 digits, so `v` cannot overflow.
  if (s.size() < n) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

struct MemoryLine {
  std::uint8_t board = 0;
  std::int32_t day = 0;
  std::string name;
};

// "board TAB YYYY-MM-DD TAB name": a board 1 to 200 in decimal, a date
// that exists, any name.
std::optional<MemoryLine> ParseLine(std::string_view line) {
  std::size_t tab = line.find(kTab);
  if (tab == std::string_view::npos || tab == 0 || tab > 3) return std::nullopt;
  std::optional<int> board = Digits(line, tab);
  if (!board || !IsBoard(*board)) return std::nullopt;
  std::string_view rest = line.substr(tab + 1);
  // Eleven characters are the date and its tab, so an empty name passes. The size test has to come
  // first: it guards the indexing here and the substr calls below.
  if (rest.size() < 11 || rest[4] != '-' || rest[7] != '-' ||
      rest[10] != kTab) {
    return std::nullopt;
  }
  std::optional<int> y = Digits(rest, 4);
  std::optional<int> m = Digits(rest.substr(5), 2);
  std::optional<int> d = Digits(rest.substr(8), 2);
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 ||
      *d > DaysInMonth(*y, *m)) {
    return std::nullopt;
  }
  // The name is everything behind the second tab, further tabs included.
  return MemoryLine{.board = static_cast<std::uint8_t>(*board),
                    .day = DaysFromCivil(*y, *m, *d),
                    .name = std::string(rest.substr(11))};
}

// The lines of a text file: ended by CR LF, CR or LF; a last line without
// its end counts.
std::vector<std::string_view> SplitLines(std::string_view text) {
  // The views point into `text`, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, end));
    std::size_t skip = end + 1;
    // CR LF is one line end; taken as two, it would add an empty line that ParseLine rejects and
    // Take counts as damaged.
    if (text[end] == '\r' && skip < text.size() && text[skip] == '\n') ++skip;
    text.remove_prefix(skip);
  }
  return lines;
}

// Opens the memory for appending, waiting while another program holds it.
// 0 or the code of the open that failed.
std::int16_t OpenForAppend(const std::string& path, TextFile& f) {
  if (OpenTextShared('A', path, f)) return kDosOk;
  // The wait is over: one more plain open names the reason (5 while it is
  // still held), and should the file have come free meanwhile, it is open.
  return f.OpenAppend();
}

// The whole file `path` as bytes, through an open of its own (the text file
// that holds the lock writes only).
std::int16_t ReadWhole(RecordFile& f, std::string* text) {
  std::uint64_t size = 0;
  if (std::int16_t r = f.SizeInBytes(&size); r != kDosOk) return r;
  std::vector<std::uint8_t> bytes(size);
  if (size > 0) {
    if (std::int16_t r = f.Read(bytes); r != kDosOk) return r;
  }
  text->assign(bytes.begin(), bytes.end());
  return kDosOk;
}

// Writes from the start and then cuts off what is left of the old content behind the new; an empty
// `text` leaves an empty file.
std::int16_t Rewrite(RecordFile& f, std::string_view text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  if (std::int16_t r = f.Seek(0); r != kDosOk) return r;
  if (!bytes.empty()) {
    if (std::int16_t r = f.Write(bytes); r != kDosOk) return r;
  }
  return f.TruncateHere();
}

}  // namespace

std::int32_t DayNumber(int year, int month, int day) {
  return DaysFromCivil(year, month, day);
}

// The padding gives the fixed widths ParseLine relies on: 7 March 2026 is "2026-03-07".
std::string MemoryDate(const DateTime& d) {
  std::string year = ZeroPad(IntToStr(d.year), 4).str();
  return year + "-" + TwoDigits(d.month) + "-" + TwoDigits(d.day);
}

// Control characters become blanks before the trim, so a tab or line end in a name cannot break up
// its line in the file, and trailing ones are cut as well. Storing and searching both go through
// here, which is what makes the names comparable.
std::string MemoryName(std::string_view who_from) {
  std::string name(who_from);
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  return RTrim(name).str();
}

// Starts from an empty object, so replies and damage counts of an earlier load do not linger.
// Returns today's day number.
std::int32_t ReplyMemory::Begin(std::string path, std::uint8_t board,
                                std::int32_t days, const DateTime& today) {
  *this = ReplyMemory();
  path_ = std::move(path);
  board_ = board;
  days_ = days;
  today_ = today;
  return DayNumber(today.year, today.month, today.day);
}

std::int16_t ReplyMemory::Load(std::string path, std::uint8_t board,
                               std::int32_t days, const DateTime& today) {
  const std::int32_t today_day = Begin(std::move(path), board, days, today);

  TextFile lock;
  if (std::int16_t r = OpenForAppend(path_, lock); r != kDosOk) return r;
  RecordFile f;
  std::string text;
  std::int16_t r = f.OpenExisting(path_, 1);
  if (r == kDosOk) r = ReadWhole(f, &text);

  if (r == kDosOk) {
    std::string kept;
    const bool pruned = TakeText(text, today_day, &kept);
    // A last line without its end would run into the next line appended.
    bool unended = !text.empty() && text.back() != '\r' && text.back() != '\n';
    if (pruned || unended) r = Rewrite(f, kept);
  }
  std::int16_t closed = f.IsOpen() ? f.Close() : kDosOk;
  std::int16_t unlocked = lock.Close();
  if (r == kDosOk) r = closed;
  if (r == kDosOk) r = unlocked;
  return r;
}

// False means the line is to be dropped: it is for this board and more than days_ old. Damaged
// lines and those of other boards stay, since the limit was given for this board only. With a
// limit of 7, a reply 8 days old goes and one 7 days old stays, though AnsweredDaysAgo no longer
// counts it.
bool ReplyMemory::Take(std::string_view line, int line_no,
                       std::int32_t today_day) {
  std::optional<MemoryLine> m = ParseLine(line);
  if (!m) {
    if (damaged_lines_++ == 0) first_damaged_line_ = line_no;
    return true;
  }
  if (m->board != board_) return true;
  if (today_day - m->day > days_) return false;
  replies_.push_back({.name = m->name, .day = m->day});
  return true;
}

std::int16_t ReplyMemory::Look(std::string path, std::uint8_t board,
                               std::int32_t days, const DateTime& today) {
  const std::int32_t today_day = Begin(std::move(path), board, days, today);
  TextFile f;
  if (!OpenTextShared('R', path_, f)) {
    // Missing is an empty memory; anything else is what Load would meet.
    std::int16_t r = f.OpenRead();
    if (r == kDosFileNotFound) return kDosOk;
    if (r != kDosOk) return r;
  }
  // The bytes as the run's append leaves them to read: cut at the first ^Z
  // among their last 128 bytes, and not at a ^Z before.
  RecordFile whole;
  std::string text;
  std::int16_t r = whole.OpenExisting(path_, 1);
  if (r == kDosOk) r = ReadWhole(whole, &text);
  if (whole.IsOpen()) {
    std::int16_t closed = whole.Close();
    if (r == kDosOk) r = closed;
  }
  std::int16_t closed = f.Close();
  if (r == kDosOk) r = closed;
  if (r != kDosOk) return r;
  std::string kept;
  (void)TakeText(std::string_view(text).substr(0, LengthAfterEndMarkCut(text)),
                 today_day, &kept);
  return kDosOk;
}

bool ReplyMemory::TakeText(std::string_view text, std::int32_t today_day,
                           std::string* kept) {
  bool pruned = false;
  int line_no = 0;
  for (std::string_view line : SplitLines(text)) {
    if (!Take(line, ++line_no, today_day)) {
      pruned = true;
      continue;
    }
    kept->append(line);
    kept->append("\r\n");
  }
  return pruned;
}

// Nothing reaches the file: the reply counts only for later searches of this object.
void ReplyMemory::Note(std::string_view who_from) {
  replies_.push_back({.name = MemoryName(who_from),
                      .day = DayNumber(today_.year, today_.month, today_.day)});
}

std::optional<std::int32_t> ReplyMemory::AnsweredDaysAgo(
    std::string_view who_from) const {
  const std::string name = MemoryName(who_from);
  const std::int32_t today = DayNumber(today_.year, today_.month, today_.day);
  std::optional<std::int32_t> newest;
  for (const Reply& reply : replies_) {
    if (reply.name != name) continue;
    // A reply dated in the future counts as given today.
    std::int32_t ago = std::max(0, today - reply.day);
    if (!newest || ago < *newest) newest = ago;
  }
  // The limit itself is outside: with days_ 7, 6 days ago is reported and 7 is not. With days_ 0
  // nothing is.
  if (newest && *newest < days_) return newest;
  return std::nullopt;
}

std::int16_t ReplyMemory::Remember(std::string_view who_from) {
  const std::string name = MemoryName(who_from);
  TextFile f;
  if (std::int16_t r = OpenForAppend(path_, f); r != kDosOk) return r;
  std::int16_t r =
      f.WriteLine(Join(IntToStr(board_), std::string(1, kTab),
                       MemoryDate(today_), std::string(1, kTab), name));
  std::int16_t closed = f.Close();
  if (r == kDosOk) r = closed;
  // The list takes the reply only once the line is written and the file closed without error, so
  // it does not claim what the file may lack.
  if (r == kDosOk) {
    replies_.push_back(
        {.name = name,
         .day = DayNumber(today_.year, today_.month, today_.day)});
  }
  return r;
}

Str255 ReplyMemoryFailure(std::int16_t result) {
  return Join("Cannot use the reply memory ", kReplyMemoryName, ", result ",
              IntToStr(result));
}

ReplyMemory& Memory() { return memory; }

void ResetReplyMemory() { memory = ReplyMemory(); }

}  // namespace kivran
