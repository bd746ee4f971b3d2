#include "responder/scan.h"

#include <algorithm>
#include <span>
#include <string_view>

#include "host/host.h"
#include "msgbase/index.h"
#include "responder/reply_memory.h"
#include "responder/template.h"
#include "strutil/lenstr.h"

namespace kivran {
namespace {

// RTrim(s) seen in place: `s` cut to 80 characters, the blanks at its end
// left off.
std::string_view Trimmed(std::string_view s) {
  std::string_view v = s.substr(0, LenStr<80>::kMax);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  return v;
}

}  // namespace

std::string_view VerdictText(Verdict verdict) {
  switch (verdict) {
    case Verdict::kAnswer:
      return "";
    case Verdict::kNotExactMatch:
      return "not addressed to the watched name exactly";
    case Verdict::kOwnMessage:
      return "sent by the sender name: kivran's own";
    case Verdict::kNoTemplate:
      return "no template";
    case Verdict::kTemplateUnreadable:
      return "the template cannot be read";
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
    const std::int16_t started = run.ScanMsg;
    // Several watched names (/W): a message to any of them, once.
    std::int16_t result =
        run.WatchedNames.size() > 1
            ? FindNextTo(run.BoardNum, &run.ScanMsg,
                         std::span<const Str255>(run.WatchedNames))
            : FindNextTo(run.BoardNum, &run.ScanMsg, run.WatchedName);
    // On a sound index FindNextTo only moves on; going back (a damaged
    // index) would hand out messages handled before and could keep the scan
    // going for ever.
    const bool went_back = run.ScanMsg < started;
    const bool found = !went_back && result == 0 && run.ScanMsg > -1;
    if (went_back || run.ScanMsg >= run.BoardHigh || run.ScanMsg == -1) {
      run.Done = true;
    }
    if (found) {
      *msg_num = run.ScanMsg;
      return true;
    }
  }
  return false;
}

Verdict AnswerTest(const RunState& run, const MsgHdr& hdr) {
  const std::string_view to = Trimmed(hdr.WhoTo);
  const bool exact =
      run.WatchedNames.size() > 1
          ? std::any_of(run.WatchedNames.begin(), run.WatchedNames.end(),
                        [&](const Str255& n) { return Trimmed(n) == to; })
          : to == Trimmed(run.WatchedName);
  if (!exact) return Verdict::kNotExactMatch;
  // A robot that answered itself would answer its own replies for ever
  // where the sender is also the watched name.
  if (Trimmed(hdr.WhoFrom) ==
      Trimmed(run.SenderName.view().substr(0, LenStr<35>::kMax))) {
    return Verdict::kOwnMessage;
  }
  if (run.OnceDays && Memory().AnsweredDaysAgo(hdr.WhoFrom)) {
    return Verdict::kAnsweredBefore;
  }
  return Verdict::kAnswer;
}

bool VerdictIsSettled(const RunState& run, const MsgHdr& hdr) {
  return AnswerTest(run, hdr) != Verdict::kAnswer ||
         run.Template.Status != BoardTemplate::State::kNotRead;
}

Verdict DecideAnswer(RunState& run, const MsgHdr& hdr) {
  if (Verdict v = AnswerTest(run, hdr); v != Verdict::kAnswer) return v;
  // Read once, at the first answer: its name is needed then only.
  const BoardTemplate& tpl =
      run.Template.Status != BoardTemplate::State::kNotRead
          ? run.Template
          : UseTemplate(run.Template, TemplateFileName(run.BoardText));
  switch (tpl.Status) {
    case BoardTemplate::State::kRead:
      return Verdict::kAnswer;
    case BoardTemplate::State::kUnreadable:
      return Verdict::kTemplateUnreadable;
    default:
      return Verdict::kNoTemplate;
  }
}

}  // namespace kivran
