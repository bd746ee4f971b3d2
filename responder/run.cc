/*
 * Carries one run of a mail responder from the command line to an exit code. KivranMain starts
 * file sharing and the message base code, then hands the split words to RunKivran, which answers
 * help and version requests before it touches anything else. A real run then settles options,
 * configuration, watched names, reply memory and message base in that order, and each step can end
 * it with a code and a cause through StopWithError. The steps and the scan loop share the one run
 * state behind Run(). After the loop the last-read pointer is set and the base closed, and the
 * result of the close decides the exit code.
 */
#include "responder/run.h"

#include <algorithm>
#include <new>
#include <string>

#include "host/dos_codes.h"
#include "host/host.h"
#include "msgbase/base_state.h"
#include "msgbase/config.h"
#include "msgbase/index.h"
#include "msgbase/open_base.h"
#include "msgbase/post.h"
#include "responder/exit_codes.h"
#include "responder/handle.h"
#include "responder/run_start.h"
#include "responder/scan.h"
#include "sharing/sharing.h"
#include "strutil/strutil.h"

namespace kivran {
namespace {

RunState run_state;

// DOS ends a word at any character up to the blank: controls count as
// blanks, while bytes of 128 and above are ordinary characters.
bool IsSeparator(char c) { return static_cast<unsigned char>(c) <= 32; }

// The word at position i (from 0) or empty text past the last one.
std::string_view WordAt(const std::vector<std::string>& words, std::size_t i) {
  // The view points into `words`, so it is good only while that vector stays unchanged.
  return i < words.size() ? std::string_view(words[i]) : std::string_view();
}

// The blank is put in even when a word is missing: "/A John" at the end of the line gives "John "
// with a trailing blank, not "John".
Str255 TwoWordValue(const std::vector<std::string>& words, std::size_t i) {
  return Join(WordAt(words, i + 1), " ", WordAt(words, i + 2));
}

// True when msgidx.bbs, as read at the open, lists a message of `board`
// that is not deleted.
bool HasLiveEntry(std::uint8_t board) {
  // Reads the index table in memory, so the base has to be open already; with no entries the
  // answer is false.
  const MsgBaseState& base = Base();
  for (int p = 0; p < base.IdxCount; ++p) {
    const MsgIdx& e = base.IdxTable[p];
    if (e.Board == board && e.MsgNum != kDeletedMsgNum) return true;
  }
  return false;
}

}  // namespace

Str255 BaseOpenFailure(std::int16_t result, std::string_view sender) {
  Str255 cause =
      Join("Cannot open the message base, result ", IntToStr(result));
  // The two results with a wording of their own are tested first, so they win over whatever text
  // LastBaseFailure() holds.
  if (result == kUnknownUser) {
    return Join(cause, " (", sender, " is not a user of the BBS)");
  }
  if (result == kDosNotEnoughMemory) {
    return Join(cause, " (msgidx.bbs holds more entries than fit in memory)");
  }
  // The base says what it was doing, on which file, in words.
  if (!LastBaseFailure().empty()) {
    return Join(cause, " (", LastBaseFailure(), ")");
  }
  return cause;
}

std::optional<Str255> DamagedBoardCause(std::uint8_t board,
                                        std::string_view board_text) {
  const std::int16_t active = ActiveOnBoard(board);
  // A count above 0 settles it without walking the index. With a count of 0, one live entry of the
  // board is enough for a cause, while a board with none is simply empty and gives nullopt.
  if (active > 0 || !HasLiveEntry(board)) return std::nullopt;
  return Join("The message base is damaged: msginfo.bbs counts ",
              IntToStr(active), " active messages on board ", board_text,
              " while msgidx.bbs lists live ones");
}

RunState& Run() { return run_state; }

void ResetRunState() {
  // Assigning a fresh value keeps the object in place, so references from Run() stay valid but see
  // the defaults. TakeCommandLine resets before it stores options; anything put into the state
  // earlier is lost.
  run_state = RunState();
  KeepBaseLock(false);
  ForgetKeptLines();
  CloseRunLog();
}

std::vector<std::string> SplitCommandTail(std::string_view tail) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < tail.size()) {
    while (i < tail.size() && IsSeparator(tail[i])) ++i;
    std::size_t start = i;
    while (i < tail.size() && !IsSeparator(tail[i])) ++i;
    // Blanks at the end of the tail leave i equal to start, so no empty word is added: " /B  7 "
    // gives "/B" and "7".
    if (i > start) words.emplace_back(tail.substr(start, i - start));
  }
  return words;
}

std::vector<std::string> CommandWords(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    // The argument boundaries are lost here on purpose: one argument "John Smith" becomes two
    // words, and an empty argument vanishes in the split.
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return SplitCommandTail(tail);
}

CommandLine ParseCommandLine(const std::vector<std::string>& words) {
  CommandLine cl;
  // For each position taken as a value, the option that took it first.
  std::vector<std::string_view> value_of(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Only two characters are compared, so "/Bxyz" acts as /B, and its value is still the next
    // word, not "xyz".
    std::string_view prefix = std::string_view(words[i]).substr(0, 2);
    // How many following words the option takes. It only feeds the bookkeeping below; i still
    // moves on by one, so the values are examined as options too.
    std::size_t values = 0;
    bool acts = true;
    if (prefix == "/D") {
      cl.DataPath = std::string(WordAt(words, i + 1));
      values = 1;
    } else if (prefix == "/B") {
      cl.Board = StrToInt(WordAt(words, i + 1));
      values = 1;
    } else if (prefix == "/A") {
      cl.WatchedName = TwoWordValue(words, i);
      values = 2;
    } else if (prefix == "/C") {
      cl.SenderName = TwoWordValue(words, i);
      values = 2;
    } else if (prefix == "/L") {
      cl.Linked = true;
    } else if (prefix == "/R") {
      // "/R -3" gives 0, which still turns the option on: an empty OnceDays, not 0, means that /R
      // was not given.
      cl.OnceDays = std::max(0, StrToInt(WordAt(words, i + 1)));
      values = 1;
    } else if (prefix == "/M") {
      cl.Personal = true;
    } else if (prefix == "/W") {
      // Keeps the first word, unlike the other options, because SettleWatchedNames quotes it when
      // the name list cannot be read.
      if (!cl.WatchWord) cl.WatchWord = words[i];
    } else {
      acts = false;
    }
    // Options mark only later positions, so value_of[i] is final by now. For "/D /Work/bbs", i = 0
    // marks position 1 with "/D"; at i = 1 the word acts as /W and is recorded as a value of "/D".
    if (acts && !value_of[i].empty()) {
      cl.ActingValues.push_back(
          {.word = words[i], .option = std::string(value_of[i])});
    }
    for (std::size_t k = i + 1; k <= i + values && k < words.size(); ++k) {
      // The first taker stays: in "/A /C John Smith" the word "John" belongs to both options but
      // is noted under "/A". The bound on k covers an option whose values run past the last word.
      if (value_of[k].empty()) value_of[k] = words[i];
    }
  }
  return cl;
}

namespace {

// A template so that owned strings and plain views share one body; the lines are joined first and
// go out in a single write.
template <typename Lines>
void WriteConsoleText(const Lines& lines) {
  Host& host = TheHost();
  host.CheckBreak();
  // One message's lines after another: the storage is kept, but for lines
  // written while others are (a stop's, from the exit chain).
  static std::string* kept = new std::string;  // outlives every exit
  static bool in_use = false;
  std::string own;
  // A call made while another is still using the kept buffer gets its own string, so it cannot
  // clear text that is being written.
  std::string& text = in_use ? own : *kept;
  struct Use {
    explicit Use(bool* flag) : flag_(flag), was_(*flag) { *flag = true; }
    // Puts back the earlier value instead of false: a nested call leaves the flag set, and the
    // outer call's buffer stays guarded.
    ~Use() { *flag_ = was_; }
    bool* flag_;
    bool was_;
  } use(&in_use);
  text.clear();
  for (std::string_view line : lines) {
    text.append(line);
    text.append("\r\n");
  }
  // When this returns true the text has been taken over and nothing is written here.
  if (KeepConsoleText(text)) return;
  host.WriteConsoleOrStop(text);
}

}  // namespace

void WriteConsoleLines(const std::vector<std::string>& lines) {
  WriteConsoleText(lines);
}

void WriteConsoleViews(std::initializer_list<std::string_view> lines) {
  WriteConsoleText(lines);
}

void TakeOptions(const CommandLine& cl, RunState& run) {
  run.SenderName = cl.SenderName;
  run.Linked = cl.Linked;
  run.OnceDays = cl.OnceDays;
  run.Personal = cl.Personal;
}

InfoRequest FindInfoRequest(const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    // Whole words are compared, not two characters, and position does not matter: "/D --help"
    // shows the usage too.
    if (w == "--help" || w == "-h" || w == "/?") return InfoRequest::kUsage;
    if (w == "--version") return InfoRequest::kVersion;
  }
  return InfoRequest::kNone;
}

std::string_view KivranVersion() { return KIVRAN_VERSION; }

// Defaults, ranges and exit codes are plain text here, so a change to the constants or to
// ParseCommandLine has to be repeated by hand.
std::vector<std::string> UsageLines() {
  // A line too long for one literal is two, joined on purpose.
  // NOLINTBEGIN(bugprone-suspicious-missing-comma)
  return {
      "kivran " + std::string(KivranVersion()) +
          ": answers the mail to one name on one board of a Hudson message",
      "base, from a template, and logs what it did.",
      "",
      "Usage: kivran [/D path] [/B board] [/A first last] [/C first last]",
      "              [/L] [/R days] [/M] [/W]",
      "",
      "  /D path        the directory of the BBS files (default: the current",
      "                 directory)",
      "  /B board       the board to scan and answer on, 1 to 200 (default: 1)",
      "  /A first last  the name whose messages are answered, two words",
      "                 (default: the user name of the BBS configuration)",
      "  /C first last  the user the replies come from, whose last-read",
      "                 pointers kivran keeps, two words (default: CoSysop);",
      "                 it must be a user of the BBS",
      "  /L             linked replies: MSGID and REPLY lines, header links",
      "  /R days        once per sender: no new reply to a sender answered on",
      "                 the board less than that many days ago (KIVRAN.RPL)",
      "  /M             personal replies: @FROM@, @SUBJECT@, @DATE@, @BOARD@",
      "                 and @@ in the template are filled in",
      "  /W             several watched names: also those of KIVRAN.NAM,",
      "                 one a line, in the current directory",
      "  --help, -h, /? this text          --version  the version",
      "",
      "Options count by their first two characters, upper case only; a",
      "value that begins with an option acts as that option too. There is",
      "no quoting: a name is two words, /A John Smith.",
      "",
      "The template of board N is KIVRANN.Txt and the run log KIVRAN.LOG,",
      "both in the current directory (not in the /D directory). A board",
      "without a template gets no replies.",
      "",
      "Every other invocation is a live run: it answers the waiting",
      "messages and moves kivran's last-read pointer of the board. To see",
      "what a run would do, run hmb preview -- with the same options.",
      "",
      "Exit codes:",
      "  0    the run ended well",
      "  1    a reply could not be posted",
      "  2    the board is outside 1 to 200",
      "  3    the BBS configuration cannot be read",
      "  4    the message base cannot be opened, or it is damaged",
      "  5    the board's template is there but cannot be read, or the",
      "       reply memory of /R cannot be used",
      "  6    the last-read pointer could not be stored at the end",
      "  255  stopped by Ctrl-C or a signal",
      "  other: a run-time error, \"Runtime error NNN at ...\", exit NNN",
      "       modulo 256 (203: the memory ran out)",
  };
  // NOLINTEND(bugprone-suspicious-missing-comma)
}

void StopWithError(int code, std::string_view cause) {
  // The log line is the console line without "Error: ": the cause is cut
  // once, where it is formed, and not again behind the prefix.
  Str255 text(cause);
  // Comes before the output, since a failing console write can itself stop the run.
  LetGoOfTheBase();
  TheHost().WriteLine(std::string("Error: ") + text.str());
  AppendToRunLog({text});
  TheHost().Exit(code);
}

void KivranMain(int argc, const char* const* argv) {
  try {
    InitFileSharing();
    InitMsgBase();
    RunKivran(CommandWords(argc, argv));
  } catch (const std::bad_alloc&) {
    // Turns an allocation failure from anywhere in start-up or the run into a run-time error exit;
    // other exceptions are not caught here.
    TheHost().RunTimeError(kDosHeapOverflow, "heap");
  }
}

void RunKivran(const std::vector<std::string>& words) {
  Host& host = TheHost();
  // A sysop asking for help gets it, and nothing is opened: the words are
  // never taken as a run.
  switch (FindInfoRequest(words)) {
    case InfoRequest::kUsage:
      WriteConsoleLines(UsageLines());
      // No break is needed after this or the next case, because Exit does not return.
      host.Exit(kExitOk);
    case InfoRequest::kVersion:
      host.WriteLine(Join("kivran ", KivranVersion()));
      host.Exit(kExitOk);
    case InfoRequest::kNone:
      break;
  }
  SayWhyAStopSignalStops();
  RunState& run = Run();
  CommandLine cl;
  // Ends the run when a step hands back a stop and does nothing on nullopt, so each later step can
  // count on the earlier ones having succeeded.
  auto stop_on = [](const std::optional<StartStop>& stop) {
    if (stop) StopWithError(stop->code, stop->cause.view());
  };
  stop_on(TakeCommandLine(words, &cl));
  // The configuration result is held back until ConfigStop below, so that failure appears after
  // the banner, while a bad board or name list stops before it.
  std::int16_t config_result = 0;
  stop_on(SettleWatchedNames(cl, &config_result));

  std::vector<std::string> banner = {"", "", TodayText().str()};
  for (const Str255& name : WatchedNamesOf(run)) {
    banner.push_back(
        Join(run.SenderName, " will Answer Messages Addressed To ", name)
            .str());
  }
  banner.emplace_back();
  WriteConsoleLines(banner);
  WriteStartOfRunLines();

  stop_on(ConfigStop(config_result));
  // A note is not a stop: damaged lines in the reply memory are told and the run goes on. An
  // unusable memory ends the run before the base is opened.
  std::string memory_note;
  stop_on(OpenReplyMemory(StartMode::kRun, &memory_note));
  if (!memory_note.empty()) host.WriteLine(memory_note);
  stop_on(OpenRunBase(StartMode::kRun));

  // The grave accent in "KIVRan`s" is the program's own spelling: sysops'
  // scripts and other programs read this line as it is.
  host.WriteLine(Join("KIVRan`s Last Read Msg on Board ", run.BoardText,
                      " Was ", IntToStr(run.StartLastRead)));

  // The base lock stays from one post to the next, up to 250 ms at a time.
  KeepBaseLockForTheRun();
  // Has to follow OpenRunBase, which fills in the board's highest message and the starting
  // last-read value.
  StartScan(run);
  std::int16_t found = 0;
  while (NextToHandle(run, &found)) {
    (void)LetGoOfBaseLockWhenDue();
    HandleMessage(found);
  }
  // Ends the lock kept across posts before the pointer is stored and the base closed.
  LetGoOfTheBase();

  // Set before the close, whose result tells whether the pointer was stored. The value is the last
  // message handled, not the board's highest, which is only reported below.
  SetLastRead(run.BoardNum, run.LastHandled);
  const std::int16_t close_result = CloseMsgBase();
  host.WriteLine(
      Join("Last Msg checked by KIVRan was ", IntToStr(run.BoardHigh)));
  // A pointer that was not stored answers the same mail again next run.
  if (close_result != 0) {
    StopWithError(
        kExitCloseFailed,
        LastBaseFailure().empty()
            ? Join("Cannot store the last-read pointer or close the "
                   "message base, result ",
                   IntToStr(close_result))
            : Join("Cannot close the message base: ", LastBaseFailure()));
  }
  // Reached only when the close gave 0, as StopWithError does not return.
  host.Exit(kExitOk);
}

}  // namespace kivran
