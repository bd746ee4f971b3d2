#include "responder/scan.h"

#include "host/host.h"
#include "msgbase/index.h"
#include "responder/reply_memory.h"
#include "responder/template.h"
#include "strutil/strutil.h"

namespace kivran {

std::string_view VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::kAnswer:
      return "";
    case Verdict::kNotExactMatch:
      return "not addressed to the watched name exactly";
    case Verdict::kNoTemplate:
      return "no template";
    case Verdict::kAnsweredBefore:
      return "the sender was answered before";
  }
  return "";
}

void StartScan(RunState& run) {
  run.Done = false;
  run.LastHandled = run.StartLastRead;
  run.ScanMsg = run.StartLastRead;
}

bool NextToHandle(RunState& run, std::int16_t* msg_num) {
  while (!run.Done) {
    TheHost().CheckBreak();
    // Message numbers are 16-bit: 32767 steps on to -32768.
    run.ScanMsg =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(run.ScanMsg) + 1u);
    std::int16_t result =
        FindNextTo(run.BoardNum, &run.ScanMsg, run.WatchedName);
    const bool found = result == 0 && run.ScanMsg > -1;
    if (run.ScanMsg >= run.BoardHigh || run.ScanMsg == -1) run.Done = true;
    if (found) {
      *msg_num = run.ScanMsg;
      return true;
    }
  }
  return false;
}

Verdict DecideAnswer(RunState& run, const MsgHdr& hdr) {
  if (RTrim(hdr.WhoTo) != RTrim(run.WatchedName)) {
    return Verdict::kNotExactMatch;
  }
  if (run.OnceDays && Memory().AnsweredDaysAgo(hdr.WhoFrom)) {
    return Verdict::kAnsweredBefore;
  }
  const BoardTemplate& tpl =
      UseTemplate(run.Template, TemplateFileName(run.BoardText));
  switch (tpl.Status) {
    case BoardTemplate::State::kRead:
      return Verdict::kAnswer;
    default:
      return Verdict::kNoTemplate;
  }
}

}  // namespace kivran
