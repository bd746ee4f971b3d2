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
struct Kept {
  std::string console;  // each line with its CR LF
  std::vector<std::string> log;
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
  WriteConsoleLines({Join("Responding to ", hdr.WhoFrom).str()});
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
  WriteConsoleLines({std::string(kUpdating)});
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
  const std::int16_t result = PostReply(reply, answered.MsgNum);
  ReportBaseNotice();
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
