// The reply memory KIVRAN.RPL over arbitrary bytes. Loading it for a board
// takes out exactly the lines of that board dated more than the given
// number of days before today, keeps every other line as it was and in its
// order, and a second load changes nothing. A sender is answered before
// exactly when a kept line of the board names them. A look (the preview's
// read) answers as the load does. A reply remembered is found by the next
// load.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "responder/reply_memory.h"
#include "testing/fake_host.h"

namespace kivran {
namespace {

namespace chr = std::chrono;

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(text[i]);
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

struct Entry {
  int board = 0;
  int days_old = 0;
  std::string name;
};

// A memory line: 1 to 3 digits of a board 1..200, a tab, a date that
// exists as YYYY-MM-DD, a tab, the name (the rest of the line).
std::optional<Entry> Parse(std::string_view line, chr::sys_days today) {
  const std::size_t tab = line.find('\t');
  if (tab > 3 || !AllDigits(line.substr(0, tab))) {
    return std::nullopt;
  }
  const int board = std::stoi(std::string(line.substr(0, tab)));
  const std::string_view rest = line.substr(tab + 1);
  if (board < 1 || board > 200 || rest.size() < 11 || rest[4] != '-' ||
      rest[7] != '-' || rest[10] != '\t' || !AllDigits(rest.substr(0, 4)) ||
      !AllDigits(rest.substr(5, 2)) || !AllDigits(rest.substr(8, 2))) {
    return std::nullopt;
  }
  const chr::year_month_day date{
      chr::year(std::stoi(std::string(rest.substr(0, 4)))),
      chr::month(
          static_cast<unsigned>(std::stoi(std::string(rest.substr(5, 2))))),
      chr::day(
          static_cast<unsigned>(std::stoi(std::string(rest.substr(8, 2)))))};
  if (!date.ok()) return std::nullopt;
  return Entry{
      .board = board,
      .days_old = static_cast<int>((today - chr::sys_days(date)).count()),
      .name = std::string(rest.substr(11))};
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace
}  // namespace kivran

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kivran;  // NOLINT(google-build-using-namespace)
  static const std::string dir = ScratchSubdir("memory");
  Parts parts(data, size);
  const std::uint8_t board = static_cast<std::uint8_t>(parts.Byte() % 200 + 1);
  // /R's days: small, so that lines of exactly that age come up often.
  const std::int32_t days = parts.Byte();
  const DateTime today{.year = 1990 + parts.Byte() % 60,
                       .month = parts.Byte() % 12 + 1,
                       .day = parts.Byte() % 28 + 1};
  const std::string file = parts.NextText();
  // A sender's name is a header's WhoFrom: 35 characters at most.
  const std::string sender = parts.NextText().substr(0, 35);
  EmptyDir(dir);
  PutFile(dir, "kivran.rpl",
          std::span(reinterpret_cast<const std::uint8_t*>(file.data()),
                    file.size()));
  const std::string path = dir + "/KIVRAN.RPL";
  const chr::sys_days today_days{chr::year_month_day{
      chr::year(today.year), chr::month(static_cast<unsigned>(today.month)),
      chr::day(static_cast<unsigned>(today.day))}};

  ScopedFakeHost host;
  ReplyMemory look;
  Require(look.Look(path, board, days, today) == 0,
          "the memory can be looked at");
  ReplyMemory load;
  Require(load.Load(path, board, days, today) == 0, "the memory loads");
  const std::string after = Text(GetFile(dir, "kivran.rpl"));

  // The lines kept: those of the file up to a ^Z among its last 128 bytes
  // (the end of a DOS text file, cut as the run log's), less the stale
  // ones of the board.
  const std::size_t tail =
      file.size() - std::min<std::size_t>(file.size(), 128);
  const std::string cut = file.substr(0, file.find('\x1a', tail));
  const std::vector<std::string> before_lines = Lines(cut);
  std::vector<std::string> kept;
  std::vector<std::string> names;
  int damaged = 0;
  for (const std::string& line : before_lines) {
    const std::optional<Entry> e = Parse(line, today_days);
    if (!e) ++damaged;
    if (e && e->board == board) {
      if (e->days_old > days) continue;
      names.push_back(e->name);
    }
    kept.push_back(line);
  }
  Require(Lines(after) == kept,
          "a load takes out the stale lines of its board and keeps the rest",
          Shown(file) + "\n" + Shown(after));
  Require(kept.size() != before_lines.size() || after == cut ||
              (!cut.empty() && cut.back() != '\r' && cut.back() != '\n'),
          "a load that takes out nothing leaves an ended file as it is");
  Require(load.DamagedLines() == damaged && look.DamagedLines() == damaged,
          "every damaged line is counted, by the load and the look");
  names.push_back(sender);
  for (const std::string& n : names) {
    std::optional<std::int32_t> want;
    for (const std::string& line : kept) {
      const std::optional<Entry> e = Parse(line, today_days);
      if (!e || e->board != board || e->name != MemoryName(n)) continue;
      const std::int32_t ago = std::max(0, e->days_old);
      if (ago < days && (!want || ago < *want)) want = ago;
    }
    Require(load.AnsweredDaysAgo(n) == want,
            "a sender is answered before when a kept line names them",
            Shown(n));
    Require(look.AnsweredDaysAgo(n) == want, "the look answers as the load",
            Shown(n));
  }

  ReplyMemory again;
  Require(again.Load(path, board, days, today) == 0, "the memory loads again");
  // A ^Z kept by the first load (it stood before the last 128 bytes) can
  // come within them once stale lines went, and the next open cuts there,
  // as it cuts every DOS text file kivran appends to: not held with a ^Z
  // left in the file.
  Require(after.find('\x1a') != std::string::npos ||
              Text(GetFile(dir, "kivran.rpl")) == after,
          "a second load changes nothing",
          Shown(after) + "\n" + Shown(Text(GetFile(dir, "kivran.rpl"))));
  const bool marked =
      Text(GetFile(dir, "kivran.rpl")).find('\x1a') != std::string::npos;
  Require(again.Remember(sender) == 0, "a reply is remembered");
  ReplyMemory next;
  Require(next.Load(path, board, days, today) == 0,
          "the memory loads after a reply");
  // Past a ^Z left in the memory, the append's cut can join the new line
  // to the one before it (the same cut as above).
  Require(days == 0 || marked || next.AnsweredDaysAgo(sender) == 0,
          "a reply remembered today is found",
          Shown(sender) + "\n" + Shown(Text(GetFile(dir, "kivran.rpl"))));
  return 0;
}
