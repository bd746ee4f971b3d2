// The start of a run, up to the scan: the command line taken, the watched
// names settled, the reply memory and the message base opened. kivran runs
// these steps and stops on what they answer; hmb preview runs the very same
// steps to look and prints what they answer, so the two cannot drift.
#ifndef KIVRAN_RESPONDER_RUN_START_H_
#define KIVRAN_RESPONDER_RUN_START_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "responder/run.h"
#include "strutil/lenstr.h"

namespace kivran {

// The list of further watched names that /W reads, in the current
// directory.
inline constexpr std::string_view kNameListName = "KIVRAN.NAM";
// At most this many watched names, the one of /A (or its default) included.
inline constexpr std::size_t kMaxWatchedNames = 20;

// What stops a run at its start: the exit code, and the cause that follows
// "Error: " on the console and stands alone in the run log.
struct StartStop {
  int code = 0;
  Str255 cause;
};

// kivran's own start (files created when missing, the reply memory's old
// lines taken out, the base's journal recovered), or hmb preview's look,
// which writes and creates nothing.
enum class StartMode { kRun, kLook };

// The options: the run state reset and given the sender and /L, /R, /M,
// the last /D made the data path, and the board checked (exit 2 outside 1
// to 200, before anything is read). *cl is what the words asked for.
std::optional<StartStop> TakeCommandLine(const std::vector<std::string>& words,
                                         CommandLine* cl);

// The configuration read into Config (its result in *config_result, told
// by ConfigStop after the banner), the watched name settled (/A, else the
// configuration's user name) and, with /W, the names of KIVRAN.NAM after
// it. Stops only for a name list that cannot be read (exit 5).
std::optional<StartStop> SettleWatchedNames(const CommandLine& cl,
                                            std::int16_t* config_result);

// The names of the list file `name` after `first` (the watched name): each
// line trimmed of blanks at both ends, empty lines and lines that begin
// with ";" skipped, a name cut to 35 characters and trimmed again, a name
// equal to one before it (case distinguished) counted once, at most
// kMaxWatchedNames in all. 0, or the DOS code of the open (waited for while
// another program holds it) or of the read.
std::int16_t ReadNameList(std::string_view name, const Str255& first,
                          std::vector<Str255>* names);

// The stop for a configuration that could not be read (exit 3), naming the
// file that failed and the code in words; nothing when it was read.
std::optional<StartStop> ConfigStop(std::int16_t config_result);

// With /R, the reply memory of the board: loaded for the run (its old lines
// of the board taken out) or, to look, read as it stands. Exit 5 when it
// cannot be used. *note is the line about damaged lines it holds, or empty.
std::optional<StartStop> OpenReplyMemory(StartMode mode, std::string* note);

// The message base opened as SenderName's, checked and placed for the
// scan: OpenMsgBase (exit 4 with its cause), in a run the base's notice
// told, the board's counters checked (exit 4 for a damaged counter), then
// BoardHigh and StartLastRead. To look, the base is opened read only; with
// `has_last_read` false (no lastread.bbs, which a run would create) every
// pointer starts at 0 and is brought up to the board's lowest message.
std::optional<StartStop> OpenRunBase(StartMode mode, bool has_last_read = true);

// The lines of the banner between the date and the empty line, and the
// second start-of-run lines of the log: one for each watched name.
std::vector<Str255> WatchedNamesOf(const RunState& run);

}  // namespace kivran

#endif  // KIVRAN_RESPONDER_RUN_START_H_
