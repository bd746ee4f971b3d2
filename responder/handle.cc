#include "responder/handle.h"

#include "host/host.h"
#include "host/text_file.h"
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

void AppendToRunLog(std::initializer_list<std::string_view> lines) {
  TextFile log;
  if (!OpenTextShared('A', kRunLogName, log)) return;
  for (std::string_view line : lines) {
    if (std::int16_t code = log.WriteLine(line); code != 0) {
      TheHost().RunTimeError(code, "KIVRAN.LOG write");
    }
  }
  if (std::int16_t code = log.Close(); code != 0) {
    TheHost().RunTimeError(code, "KIVRAN.LOG close");
  }
}

void WriteStartOfRunLines() {
  const RunState& run = Run();
  AppendToRunLog(
      {TodayText(), Join(run.SenderName, " will Answer Board ", run.BoardText,
                         " Messages Addressed To ", run.WatchedName)});
}

void HandleMessage(std::int16_t msg_num) {
  RunState& run = Run();
  if (ReadHeader(msg_num, &run.FoundHdr) != 0) return;
  const MsgHdr& hdr = run.FoundHdr;
  TheHost().WriteLine(Join("Responding to ", hdr.WhoFrom));
  run.LastHandled = msg_num;
  run.ReplyTo = hdr.WhoFrom;
  run.ReplySubject = hdr.Subject;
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
  TheHost().WriteLine("Updateing  KIVRan.Log");
  const Str255 handled = Join("Bd ", run.BoardText, " ", hdr.PostDate, " ",
                              hdr.WhoFrom, "  ", hdr.Subject);
  if (answered_before.empty()) {
    AppendToRunLog({handled});
  } else {
    AppendToRunLog({handled, answered_before});
  }
}

void AnswerMessage(const AnsweredMsg& answered) {
  RunState& run = Run();
  AnsweredMsg with_text = answered;
  ReadAnsweredText(run, &with_text);
  ComposedReply reply = ComposeReply(run, with_text, run.Template.Lines);
  if (PostReply(reply, answered.MsgNum) != 0) ReportPostFailure();
  if (run.OnceDays) {
    if (std::int16_t r = Memory().Remember(answered.Hdr.WhoFrom); r != 0) {
      StopWithError(kExitReplyMemoryUnusable, ReplyMemoryFailure(r));
    }
  }
}

void ReportPostFailure() {
  TheHost().WriteLine("Error: Problem responding to previous message ");
  AppendToRunLog({"Problem responding to previous message "});
  TheHost().Exit(kExitPostFailed);
}

}  // namespace kivran
