// Handling of one message that the scan found, and the run log KIVRAN.LOG in
// the current directory: every line the program ever writes into it.
#ifndef KIVRAN_RESPONDER_HANDLE_H_
#define KIVRAN_RESPONDER_HANDLE_H_

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "responder/reply.h"
#include "strutil/lenstr.h"

namespace kivran {

inline constexpr std::string_view kRunLogName = "KIVRAN.LOG";

// The date as MM-DD-YY from the host's clock.
LenStr<8> TodayText();

// Appends `lines` to the run log as one group, in one write. Once the
// start-of-run lines have opened the log, it stays open for the run and
// each group takes its exclusive lock (waiting for another program as
// OpenTextShared does) and lets go after it; before that, or when that
// open failed, each group opens the log with OpenTextShared 'A' and closes
// it. A log that cannot be opened or locked drops the lines without a
// word; a failing write or close stops the run with its run-time error.
void AppendToRunLog(std::initializer_list<std::string_view> lines);

// Appends `text` (lines joined by CR LF) to the run log as one group, now.
void AppendGroupToRunLog(const std::string& text);

// While the base lock is kept between posts (BaseLockKept), the run's
// console and log lines are kept, in their order, and written when it is
// let go: AppendToRunLog keeps its lines then, and KeepConsoleText keeps
// console bytes (true when kept).
bool KeepConsoleText(std::string_view text);
// Writes the kept lines: the console's in one write, then the log's as one
// group. Ctrl-C and a failing write stop the run as for any line; in the
// exit chain the lines go out as far as they can.
void WriteKeptLines();
// Drops the kept lines unwritten (start of a run, tests).
void ForgetKeptLines();
// Once a group of replies was written (TakeGroupOutcome): a reply that
// another run had answered meanwhile gets its "Already handled by another
// run" line among the kept lines, and a reply that could not be posted ends
// the kept lines at it and the run as ReportPostFailure does (in the exit
// chain its lines are kept instead, and the stop goes on). After a stop
// while its replies were posted again, the kept lines end at the first reply
// not posted again.
void ApplyGroupOutcome();
// Lets go of a kept base lock and writes the kept lines: before anything
// that may wait, and before every stop line.
void LetGoOfTheBase();
// A run keeps the base lock across its posts: PostMsg keeps it, the kept
// lines go out whenever it is let go, and at any stop the exit chain lets
// it go and writes them before the base is closed.
void KeepBaseLockForTheRun();

// From now on, a stop by a stop signal says so: "kivran: stopped by SIGINT"
// (or SIGTERM) on standard error, after the kept console lines, and
// "Stopped by SIGINT" appended to the run log when the run keeps it open,
// tried once without waiting. Installed at the start of a run, before the
// base is opened, so that it runs after the kept lines go out and before
// the base is closed.
void SayWhyAStopSignalStops();

// Closes the run log kept open by the run (start of a run, tests).
void CloseRunLog();

// The two start-of-run lines of the run log, which open it for the run:
// TodayText, then SenderName + " will Answer Board " + BoardText + " Messages
// Addressed To " + the name, for each watched name in order.
void WriteStartOfRunLines();

// Reads the header of `msg_num` into FoundHdr and, if that worked, reports
// the message, moves LastHandled to it, answers it when it passes the answer
// test and the board has a template, and logs it; a message that another
// run answered meanwhile gets the line "Already handled by another run"
// after "Responding to ..." and after its log line. A header that cannot be
// read is skipped silently. May stop the run with exit code 1
// (ReportPostFailure).
void HandleMessage(std::int16_t msg_num);

// Composes the reply to `answered` from the run's template and posts it; a
// failed post ends the run through ReportPostFailure. False when nothing
// was posted because another run (or the BBS) had moved the sender's
// pointer to the message or past it meanwhile.
[[nodiscard]] bool AnswerMessage(const AnsweredMsg& answered);

// A reply could not be posted (PostMsg gave `result`): the fixed console
// and log line, then "Error: " + the cause (the step, its file and code, as
// the base tells it) on the console and the cause alone in the log; exit
// code 1. The base is closed by its exit handler; what was posted before
// stays posted, with the board's pointer on the message it answered.
[[noreturn]] void ReportPostFailure(std::int16_t result);

// A line the base has for the sysop (a journal of a dead run dropped or
// rolled back at the open or at a post): on the console and in the log,
// once.
void ReportBaseNotice();

}  // namespace kivran

#endif  // KIVRAN_RESPONDER_HANDLE_H_
