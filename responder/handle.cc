#include "responder/handle.h"

#include <string>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/text_file.h"
#include "msgbase/base_state.h"
#include "msgbase/index.h"
#include "responder/exit_codes.h"
#include "responder/reply.h"
#include "responder/reply_memory.h"
#include "responder/run.h"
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

void WriteGroup(TextFile& log, std::string_view text) {
  if (std::int16_t code = log.WriteLine(text); code != 0) {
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

void ReportBaseNotice() {
  if (BaseNotice().empty()) return;
  const Str255 notice(BaseNotice());
  SetBaseNotice("");
  TheHost().WriteLine(notice);
  AppendToRunLog({notice});
}

void CloseRunLog() {
  if (KeptLog().IsOpen()) (void)KeptLog().Close();
}

void AppendToRunLog(std::initializer_list<std::string_view> lines) {
  const std::string text = GroupText(lines);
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
  if (std::int16_t code = log.Close(); code != 0) {
    TheHost().RunTimeError(code, "KIVRAN.LOG close");
  }
}

void WriteStartOfRunLines() {
  const RunState& run = Run();
  CloseRunLog();
  TextFile& log = KeptLog();
  if (!OpenTextShared('A', kRunLogName, log)) return;
  WriteGroup(
      log, GroupText({TodayText(),
                      Join(run.SenderName, " will Answer Board ", run.BoardText,
                           " Messages Addressed To ", run.WatchedName)}));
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
  TheHost().WriteLine(Join("Responding to ", hdr.WhoFrom));
  run.LastHandled = msg_num;
  const Verdict verdict = DecideAnswer(run, hdr);
  if (verdict == Verdict::kTemplateUnreadable) {
    StopWithError(kExitTemplateUnreadable,
                  Join("Cannot read the template ", run.Template.FoundName,
                       ", result ", IntToStr(run.Template.Result)));
  }
  Str255 answered_before;
  if (verdict == Verdict::kAnsweredBefore) {
    answered_before =
        Join("Already answered ",
             IntToStr(Memory().AnsweredDaysAgo(hdr.WhoFrom).value_or(0)),
             " days ago");
    TheHost().WriteLine(answered_before);
  }
  if (verdict == Verdict::kAnswer) {
    AnswerMessage({.MsgNum = msg_num, .Hdr = hdr, .Text = {}});
  }
  TheHost().WriteLine(kUpdating);
  if (answered_before.empty()) {
    AppendToRunLog({log_line});
  } else {
    AppendToRunLog({log_line, answered_before});
  }
}

void AnswerMessage(const AnsweredMsg& answered) {
  RunState& run = Run();
  AnsweredMsg with_text = answered;
  ReadAnsweredText(run, &with_text);
  ComposedReply reply = ComposeReply(run, with_text, run.Template.Lines);
  const std::int16_t result = PostReply(reply, answered.MsgNum);
  ReportBaseNotice();
  if (result != 0) ReportPostFailure(result);
  if (run.OnceDays) {
    if (std::int16_t r = Memory().Remember(answered.Hdr.WhoFrom); r != 0) {
      StopWithError(kExitReplyMemoryUnusable, ReplyMemoryFailure(r));
    }
  }
}

void ReportPostFailure(std::int16_t result) {
  // The trailing blank is part of the line that scripts look for, on the
  // console and in the log alike; the cause follows on a line of its own.
  const Str255 cause =
      LastBaseFailure().empty()
          ? Join("posting the reply: result ", IntToStr(result))
          : Str255(LastBaseFailure());
  TheHost().WriteLine("Error: Problem responding to previous message ");
  TheHost().WriteLine(Join("Error: ", cause));
  AppendToRunLog({"Problem responding to previous message ", cause});
  TheHost().Exit(kExitPostFailed);
}

}  // namespace kivran
