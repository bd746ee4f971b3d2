// The spine of a kivran run: the command line, the run state shared by the
// responder, and the run sequence that scans one board and answers the
// messages addressed to the watched name.
#ifndef KIVRAN_RESPONDER_RUN_H_
#define KIVRAN_RESPONDER_RUN_H_

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/records.h"
#include "responder/template.h"
#include "strutil/lenstr.h"

namespace kivran {

inline constexpr std::string_view kDefaultSender = "CoSysop";

// The run state: lives for the whole run and is read by message handling and
// reply composition.
struct RunState {
  std::uint8_t BoardNum = 1;
  LenStr<5> BoardText;
  Str255 WatchedName;
  // Every name watched, WatchedName first; with /W the names of KIVRAN.NAM
  // follow. Empty means WatchedName alone.
  std::vector<Str255> WatchedNames;
  Str255 SenderName;
  QuickCfg Config;
  std::int16_t StartLastRead = 0;
  std::int16_t BoardHigh = 0;
  std::int16_t ScanMsg = 0;
  std::int16_t LastHandled = 0;
  bool Done = false;
  // Of the message being handled.
  MsgHdr FoundHdr;
  Str255 ReplyTo;
  Str255 ReplySubject;
  // The board's template, read at its first use.
  BoardTemplate Template;
  // The options /L, /R and /M (see CommandLine).
  bool Linked = false;
  std::optional<std::int32_t> OnceDays;
  bool Personal = false;
};

// The one run state of the program.
RunState& Run();
// Puts the run state back to its values before the options (tests).
void ResetRunState();

// The words of the command line as DOS formed them: the arguments joined by
// single blanks into one command tail, split at every run of characters
// with a code of 32 or less.
std::vector<std::string> CommandWords(int argc, const char* const* argv);
std::vector<std::string> SplitCommandTail(std::string_view tail);

// What the options asked for. Every word is examined in turn, the values of
// an option included; the first two characters decide, exactly; a value past
// the last word is empty; when an option comes again, the later one wins.
struct CommandLine {
  // /D: the last value given, if any.
  std::optional<std::string> DataPath;
  // /B: StrToInt of the value, not yet narrowed to a board byte (text that
  // is no number gives 0).
  std::int32_t Board = 1;
  // /A: value 1 + " " + value 2.
  std::optional<Str255> WatchedName;
  // /C: value 1 + " " + value 2.
  Str255 SenderName = Str255(kDefaultSender);
  // /L: linked replies (MSGID, REPLY and the header links).
  bool Linked = false;
  // /R: StrToInt of the value, once per sender in that many days; a value
  // below 0 counts as 0.
  std::optional<std::int32_t> OnceDays;
  // /M: personal replies (the macros of the template).
  bool Personal = false;
  // /W: the first word that turned it on (the list KIVRAN.NAM is read).
  std::optional<std::string> WatchWord;
  // Words that an option took as its value and that acted as an option of
  // their own as well ("/D /Work/bbs" also turns /W on).
  struct ActingValue {
    std::string word;    // the value, acting as an option
    std::string option;  // the word of the option it is a value of
  };
  std::vector<ActingValue> ActingValues;
};
CommandLine ParseCommandLine(const std::vector<std::string>& words);

// Console lines that follow one another with nothing between them, in one
// write: each line and CR LF. Ctrl-C and a failing write stop the run as
// for a single line.
void WriteConsoleLines(const std::vector<std::string>& lines);
// The same for lines that need no storage of their own.
void WriteConsoleViews(std::initializer_list<std::string_view> lines);

// The run state's share of the options: the sender name and /L, /R, /M
// (the board, the data path and the watched name are taken in the run's
// own steps).
void TakeOptions(const CommandLine& cl, RunState& run);

// What a word of its own asks for before any run: --help, -h and /? the
// usage, --version the version. The first such word decides.
enum class InfoRequest { kNone, kUsage, kVersion };
InfoRequest FindInfoRequest(const std::vector<std::string>& words);

// kivran's version, e.g. "1.0.0".
std::string_view KivranVersion();
// The lines of the usage text (each written with CR LF).
std::vector<std::string> UsageLines();

// The program: start-up of the subsystems in their order (the string
// helpers have none), then the run on the words of the command line. A heap
// that runs out anywhere is run-time error 203, after the exit handlers.
// Never returns.
[[noreturn]] void KivranMain(int argc, const char* const* argv);

// The whole run on the words of the command line. Never returns: every way
// out goes through TheHost().Exit with one of the codes of ExitCode.
// Start-up of the subsystems is done by the caller.
[[noreturn]] void RunKivran(const std::vector<std::string>& words);

// The cause named after a result of OpenMsgBase other than 0.
Str255 BaseOpenFailure(std::int16_t result, std::string_view sender);

// The cause when `board` is counted in msginfo.bbs as holding no messages
// (0 or fewer) while the index of the open base lists live ones of it: a
// damaged base that kivran does not answer in. nullopt for a sound board.
std::optional<Str255> DamagedBoardCause(std::uint8_t board,
                                        std::string_view board_text);

// A failure that ends the run with `code`: the console line "Error: " +
// `cause` (the cause cut at 255 characters, the line not cut again), then
// the cause appended to the run log when it opens.
[[noreturn]] void StopWithError(int code, std::string_view cause);

}  // namespace kivran

#endif  // KIVRAN_RESPONDER_RUN_H_
