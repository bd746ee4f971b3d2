#include "responder/handle.h"

#include <algorithm>
#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/text_file.h"
#include "msgbase/base_state.h"
#include "msgbase/index.h"
#include "msgbase/post.h"
#include "responder/exit_codes.h"
#include "responder/reply.h"
#include "responder/reply_memory.h"
#include "responder/run.h"
#include "responder/run_start.h"
#include "responder/scan.h"
#include "sharing/sharing.h"
#include "strutil/strutil.h"

namespace kivran {
LenStr<8> TodayText() {
  DateTime now = TheHost().LocalNow();
  return DateText(now.month, now.day, now.year);
}

namespace {

// As OpenTextShared waits for a log that another program holds.
constexpr int kLogAttempts = 20;
constexpr std::uint16_t kLogRetryPauseMs = 1000;

// The run log, kept open from the start-of-run lines to the end of the
// run; between groups of lines it holds no lock, so runs on other boards
// share it as before.
TextFile& KeptLog() {
  static TextFile log;
  return log;
}

// The lines of a group as one text, so that the group is one write.
std::string GroupText(std::initializer_list<std::string_view> lines) {
  std::string text;
  bool first = true;
  for (std::string_view line : lines) {
    if (!first) text += "\r\n";
    text += line;
    first = false;
  }
  return text;
}

// The lines of the console and the run log that came while the base lock
// was kept between posts, in their order, until it is let go.
// Where the lines of a reply held back in a group end for now (its
// "Responding to" line and what the base had to say before it): what
// becomes of the reply when the group is written goes there.
struct HeldMark {
  std::size_t console = 0;
  std::size_t log = 0;
};

struct Kept {
  std::string console;  // each line with its CR LF
  std::vector<std::string> log;
  std::vector<HeldMark> held;  // the replies of the held group, in order
  // In the exit chain: the kept lines go out as far as they can, and no
  // failure stops the program a second time.
  bool stopping = false;
};

Kept& KeptLines() {
  static Kept* kept = new Kept;  // outlives every exit
  return *kept;
}

ExitProc previous_exit_proc = nullptr;

// At any stop the kept lines go out first, and the base lock is let go
// before the base's own handler closes it.
void KeptLinesExitProc() {
  TheHost().SetExitProc(previous_exit_proc);
  KeptLines().stopping = true;
  LetGoOfBaseLock();
  WriteKeptLines();
  KeptLines().stopping = false;
}

// A ^Z inside a line would end the log there for the next append, which
// cuts at the first ^Z among the last 128 bytes (the end mark DOS editors
// leave): in the log it is a blank, whatever line it came in.
constexpr char kCtrlZ = '\x1a';

ExitProc previous_stop_exit_proc = nullptr;

// At a stop by a stop signal, why: on standard error, after the kept console
// lines, and in the run log kept open for the run, tried once without
// waiting (the stop goes on whatever these writes do).
void StopSignalExitProc() {
  Host& host = TheHost();
  host.SetExitProc(previous_stop_exit_proc);
  if (!host.StoppingForBreak()) return;
  const std::string name(host.BreakName());
  (void)host.WriteStandardError("kivran: stopped by " + name + "\n");
  TextFile& log = KeptLog();
  if (!log.IsOpen() || log.Relock() != kDosOk) return;
  (void)log.WriteLine("Stopped by " + name);
  (void)log.Unlock();
}

void WriteGroup(TextFile& log, std::string_view text) {
  std::string blanked;
  if (text.find(kCtrlZ) != std::string_view::npos) {
    blanked.assign(text);
    std::replace(blanked.begin(), blanked.end(), kCtrlZ, ' ');
    text = blanked;
  }
  if (std::int16_t code = log.WriteLine(text);
      code != 0 && !KeptLines().stopping) {
    TheHost().RunTimeError(code, "KIVRAN.LOG write");
  }
}

// Takes the kept log's lock for one group, waiting for another program as
// OpenTextShared does. False when it stayed held or cannot be locked: the
// group is dropped, as for a log that cannot be opened.
bool RelockKeptLog(TextFile& log) {
  for (int attempt = 1;; ++attempt) {
    const std::int16_t code = log.Relock();
    if (code == 0) return true;
    if (code != kDosAccessDenied || attempt == kLogAttempts) return false;
    DelayMs(kLogRetryPauseMs);
  }
}

}  // namespace

bool KeepConsoleText(std::string_view text) {
  if (!BaseLockKept()) {
    // A lock let go without a word (a failed post) leaves lines that still
    // go first.
    WriteKeptLines();
    return false;
  }
  KeptLines().console += text;
  return true;
}

void WriteKeptLines() {
  Kept& kept = KeptLines();
  ApplyGroupOutcome();
  if (kept.console.empty() && kept.log.empty()) return;
  Host& host = TheHost();
  // Each part leaves the store before it is written: a stop while it is
  // written (Ctrl-C, a failing write) sends out only what is left.
  host.CheckBreak();
  if (!kept.console.empty()) {
    const std::string console = std::move(kept.console);
    kept.console.clear();
    if (kept.stopping) {
      (void)host.WriteConsole(console);
    } else {
      host.WriteConsoleOrStop(console);
    }
  }
  if (!kept.log.empty()) {
    // One group: the groups kept, in their order, in one write.
    std::string text;
    for (std::size_t k = 0; k < kept.log.size(); ++k) {
      if (k > 0) text += "\r\n";
      text += kept.log[k];
    }
    kept.log.clear();
    AppendGroupToRunLog(text);
  }
}

void ForgetKeptLines() {
  KeptLines().console.clear();
  KeptLines().log.clear();
  KeptLines().held.clear();
}

void ApplyGroupOutcome() {
  GroupOutcome outcome;
  if (!TakeGroupOutcome(&outcome)) return;
  Kept& kept = KeptLines();
  const std::vector<HeldMark> marks = std::move(kept.held);
  kept.held.clear();
  const std::size_t n = std::min(marks.size(), outcome.results.size());
  std::size_t failed = n;
  for (std::size_t k = 0; k < n; ++k) {
    const std::int16_t r = outcome.results[k];
    if (r != 0 && r != kHandledByAnother) {
      failed = k;
      break;
    }
  }
  // A reply that failed ends the run there: the lines after it were never
  // to be.
  if (failed < n) {
    kept.console.resize(std::min(kept.console.size(), marks[failed].console));
    kept.log.resize(std::min(kept.log.size(), marks[failed].log));
  }
  // From the last to the first, so that the marks before stay where they
  // are.
  constexpr std::string_view kHandled = "Already handled by another run";
  for (std::size_t k = failed; k-- > 0;) {
    if (outcome.results[k] != kHandledByAnother) continue;
    const HeldMark& m = marks[k];
    kept.console.insert(std::min(kept.console.size(), m.console),
                        std::string(kHandled) + "\r\n");
    const std::size_t at = std::min(kept.log.size(), m.log + 1);
    kept.log.insert(kept.log.begin() + static_cast<std::ptrdiff_t>(at),
                    std::string(kHandled));
  }
  if (failed == n) return;
  // A stop came while the replies were posted again after a failed write:
  // the lines end at the first that was not, and the stop says the rest.
  if (outcome.results[failed] == kNotPosted) return;
  SetBaseFailure(outcome.failure);
  if (kept.stopping) {
    // In the exit chain: said with the lines that go out, and the stop goes
    // on.
    kept.console += "Error: Problem responding to previous message \r\n";
    kept.console += Join("Error: ", Str255(outcome.failure)).str() + "\r\n";
    kept.log.emplace_back("Problem responding to previous message ");
    kept.log.emplace_back(Str255(outcome.failure).str());
    return;
  }
  ReportBaseNotice();
  ReportPostFailure(outcome.results[failed]);
}

void LetGoOfTheBase() {
  LetGoOfBaseLock();
  WriteKeptLines();
}

void KeepBaseLockForTheRun() {
  ForgetKeptLines();
  KeptLines().stopping = false;
  SetBaseLockLetGo(WriteKeptLines);
  KeepBaseLock(true);
  Host& host = TheHost();
  // Installed once: keeping itself as the one before would never let the
  // chain end.
  if (host.CurrentExitProc() != KeptLinesExitProc) {
    previous_exit_proc = host.SetExitProc(KeptLinesExitProc);
  }
}

void SayWhyAStopSignalStops() {
  Host& host = TheHost();
  // Installed once: keeping itself as the one before would never let the
  // chain end.
  if (host.CurrentExitProc() != StopSignalExitProc) {
    previous_stop_exit_proc = host.SetExitProc(StopSignalExitProc);
  }
}

void ReportBaseNotice() {
  if (BaseNotice().empty()) return;
  const Str255 notice(BaseNotice());
  SetBaseNotice("");
  WriteConsoleLines({notice.str()});
  AppendToRunLog({notice});
}

void CloseRunLog() {
  if (KeptLog().IsOpen()) (void)KeptLog().Close();
}

void AppendToRunLog(std::initializer_list<std::string_view> lines) {
  if (BaseLockKept()) {
    for (std::string_view line : lines) KeptLines().log.emplace_back(line);
    return;
  }
  WriteKeptLines();
  AppendGroupToRunLog(GroupText(lines));
}

void AppendGroupToRunLog(const std::string& text) {
  TextFile& kept = KeptLog();
  if (kept.IsOpen()) {
    if (!RelockKeptLog(kept)) return;
    WriteGroup(kept, text);
    // A lock that cannot be let go is not kept: the file is closed, and
    // later groups open it afresh.
    if (kept.Unlock() != 0) CloseRunLog();
    return;
  }
  TextFile log;
  if (!OpenTextShared('A', kRunLogName, log)) return;
  WriteGroup(log, text);
  if (std::int16_t code = log.Close(); code != 0 && !KeptLines().stopping) {
    TheHost().RunTimeError(code, "KIVRAN.LOG close");
  }
}

void WriteStartOfRunLines() {
  const RunState& run = Run();
  CloseRunLog();
  TextFile& log = KeptLog();
  if (!OpenTextShared('A', kRunLogName, log)) return;
  std::string text(TodayText().view());
  for (const Str255& name : WatchedNamesOf(run)) {
    text += "\r\n";
    text += Join(run.SenderName, " will Answer Board ", run.BoardText,
                 " Messages Addressed To ", name)
                .view();
  }
  WriteGroup(log, text);
  if (log.Unlock() != 0) CloseRunLog();
}

void HandleMessage(std::int16_t msg_num) {
  RunState& run = Run();
  // A reply of the run's held group is read from the files: they hold it
  // once the group is written.
  if (const std::int16_t first = HeldGroupFirst();
      first != 0 && msg_num >= first) {
    WriteHeldGroup();
    ApplyGroupOutcome();
  }
  if (ReadHeader(msg_num, &run.FoundHdr) != 0) return;
  const MsgHdr& hdr = run.FoundHdr;
  const Str255 log_line = Join("Bd ", run.BoardText, " ", hdr.PostDate, " ",
                               hdr.WhoFrom, "  ", hdr.Subject);
  // "Updateing", the two blanks and "KIVRan" are the program's own text:
  // sysops' scripts and other programs read the console as it is, so it
  // stays as it always was.
  constexpr std::string_view kUpdating = "Updateing  KIVRan.Log";
  run.ReplyTo = hdr.WhoFrom;
  run.ReplySubject = hdr.Subject;
  if (VerdictIsSettled(run, hdr)) {
    const Verdict settled = DecideAnswer(run, hdr);
    if (settled == Verdict::kNotExactMatch || settled == Verdict::kOwnMessage ||
        settled == Verdict::kNoTemplate) {
      // No reply and nothing to wait for between the two lines: one write.
      WriteConsoleLines(
          {Join("Responding to ", hdr.WhoFrom).str(), std::string(kUpdating)});
      run.LastHandled = msg_num;
      AppendToRunLog({log_line});
      return;
    }
  }
  WriteConsoleViews({Join("Responding to ", hdr.WhoFrom).view()});
  run.LastHandled = msg_num;
  // The template's first read may wait for another program: never under
  // the base lock.
  if (!VerdictIsSettled(run, hdr)) LetGoOfTheBase();
  const Verdict verdict = DecideAnswer(run, hdr);
  if (verdict == Verdict::kTemplateUnreadable) {
    StopWithError(kExitTemplateUnreadable, TemplateFailure(run.Template));
  }
  Str255 answered_before;
  if (verdict == Verdict::kAnsweredBefore) {
    answered_before =
        Join("Already answered ",
             IntToStr(Memory().AnsweredDaysAgo(hdr.WhoFrom).value_or(0)),
             " days ago");
    WriteConsoleLines({answered_before.str()});
  }
  if (verdict == Verdict::kAnswer &&
      !AnswerMessage({.MsgNum = msg_num, .Hdr = hdr, .Text = {}})) {
    // Said as the line of /R is, on the console and in the log.
    answered_before = "Already handled by another run";
    WriteConsoleLines({answered_before.str()});
  }
  WriteConsoleViews({kUpdating});
  if (answered_before.empty()) {
    AppendToRunLog({log_line});
  } else {
    AppendToRunLog({log_line, answered_before});
  }
}

bool AnswerMessage(const AnsweredMsg& answered) {
  RunState& run = Run();
  AnsweredMsg with_text = answered;
  ReadAnsweredText(run, &with_text);
  // One reply composed over the one before: its lines keep their storage.
  static ComposedReply* reused = new ComposedReply;  // outlives every exit
  ComposedReply& reply = *reused;
  ComposeReply(run, with_text, run.Template.Lines, &reply);
  // With /R each reply is posted alone: the memory's line follows it.
  bool held = false;
  const std::int16_t result =
      PostReply(reply, answered.MsgNum, run.OnceDays ? nullptr : &held);
  // A group written meanwhile goes first: its replies came before.
  ApplyGroupOutcome();
  ReportBaseNotice();
  if (held) {
    const Kept& kept = KeptLines();
    KeptLines().held.push_back(
        {.console = kept.console.size(), .log = kept.log.size()});
  }
  if (result == kHandledByAnother) return false;
  if (result != 0) ReportPostFailure(result);
  if (run.OnceDays) {
    // The memory's line may wait for another program: never under the base
    // lock, and right after the post, so that a stop forgets no reply.
    LetGoOfTheBase();
    if (std::int16_t r = Memory().Remember(answered.Hdr.WhoFrom); r != 0) {
      StopWithError(kExitReplyMemoryUnusable, ReplyMemoryFailure(r));
    }
  }
  return true;
}

void ReportPostFailure(std::int16_t result) {
  // The trailing blank is part of the line that scripts look for, on the
  // console and in the log alike; the cause follows on a line of its own.
  const Str255 cause =
      LastBaseFailure().empty()
          ? Join("posting the reply: result ", IntToStr(result))
          : Str255(LastBaseFailure());
  LetGoOfTheBase();
  TheHost().WriteLine("Error: Problem responding to previous message ");
  TheHost().WriteLine(Join("Error: ", cause));
  AppendToRunLog({"Problem responding to previous message ", cause});
  TheHost().Exit(kExitPostFailed);
}

}  // namespace kivran
