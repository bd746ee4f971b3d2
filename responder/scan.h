// The scan of one board and the answer test: which messages a run handles,
// and for each whether it is answered or why not. kivran and hmb preview
// walk the same scan with the same test.
#ifndef KIVRAN_RESPONDER_SCAN_H_
#define KIVRAN_RESPONDER_SCAN_H_

#include <cstdint>
#include <string_view>

#include "msgbase/records.h"
#include "responder/run.h"

namespace kivran {

// Whether a message the scan found is answered, or why not.
enum class Verdict {
  kAnswer,
  // FindNextTo matches the addressee loosely (any case, a prefix); only the
  // very watched name, trailing blanks aside, is answered.
  kNotExactMatch,
  // Sent by SenderName (trimmed, cut to 35 characters): kivran's own.
  kOwnMessage,
  // There is no template for the board.
  kNoTemplate,
  // The board's template is there but cannot be opened: the run stops.
  kTemplateUnreadable,
  // With /R: the sender got a reply on this board less than the given
  // number of days ago (the reply memory says how many).
  kAnsweredBefore,
};

// A few words for a sysop on why a message gets no reply ("" for kAnswer).
std::string_view VerdictText(Verdict verdict);

// Sets the scan up from StartLastRead: ScanMsg and LastHandled on it, Done
// false. The scan makes one step at least.
void StartScan(RunState& run);

// Steps the scan on until FindNextTo gives a message to handle: true with
// *msg_num on it. False once the scan is done: ScanMsg reached BoardHigh or
// -1 (a message found at or beyond BoardHigh is still handed out), or
// FindNextTo gave back a number below the one the step started from, as a
// damaged index can (that number is not handed out). Checks for Ctrl-C at
// every step.
bool NextToHandle(RunState& run, std::int16_t* msg_num);

// The answer test alone: kNotExactMatch, kOwnMessage, or kAnswer when the
// message passes it. Touches no file.
Verdict AnswerTest(const RunState& run, const MsgHdr& hdr);

// The answer test for the message whose header is `hdr`, then the board's
// template, read at its first use into run.Template.
Verdict DecideAnswer(RunState& run, const MsgHdr& hdr);

// True when DecideAnswer would touch no file and wait for nothing: the
// message fails the answer test, or the template was settled at an earlier
// message.
bool VerdictIsSettled(const RunState& run, const MsgHdr& hdr);

}  // namespace kivran

#endif  // KIVRAN_RESPONDER_SCAN_H_
