// Composition and posting of a reply: the reply's text from the board's
// template with the tear and origin lines of echomail boards, its header,
// and PostMsg. Composing writes nothing; posting posts what was composed.
#ifndef KIVRAN_RESPONDER_REPLY_H_
#define KIVRAN_RESPONDER_REPLY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/records.h"
#include "responder/run.h"
#include "responder/template.h"
#include "strutil/lenstr.h"

namespace kivran {

inline constexpr std::string_view kTearLine = "---   / Kivran/   ";
inline constexpr std::string_view kTearPrefix = "--- ";
inline constexpr std::string_view kOriginPrefix = " * Origin: ";
inline constexpr std::string_view kLineEnd = "\r\n";

// The message being answered, as the scan found it.
struct AnsweredMsg {
  std::int16_t MsgNum = 0;
  MsgHdr Hdr;
  // Its text as stored in msgtxt.bbs, where the reply needs it; empty
  // otherwise.
  std::string Text;
};

// Reads the answered message's text into answered->Text where the reply
// looks into it: on a netmail board (its routing lines) and with /L on an
// echomail board (its MSGID). A text that cannot be read is left out.
void ReadAnsweredText(const RunState& run, AnsweredMsg* answered);

// A reply as it will be posted: its header and the lines of its text, each
// ending with CR LF.
struct ComposedReply {
  MsgHdr Header;
  std::vector<std::string> Lines;
  // With /L: the headers are to be linked, and the byte of the joined text
  // where the eight digits of the MSGID serial go (written as 00000000 here;
  // the post takes the serial under the base lock).
  bool Linked = false;
  std::optional<std::size_t> SerialAt;
};

// The reply to `answered` on BoardNum, from SenderName to the answered
// message's sender with its subject unchanged, private, its text from
// `tpl`. On a netmail board the reply is marked local and addressed back to
// where the answered message came from (the origin of its INTL line, else
// of its header, a zone of 0 being the system's zone), from the system's
// address, and its text begins with the INTL, FMPT and TOPT lines that
// points and other zones need. With /M the template's macros are expanded
// (before the cut to 70 and the tear and origin tests). With /L, on netmail
// and echomail boards, a MSGID line follows (and a REPLY line, when the
// answered text has a MSGID) and the header names the answered message. The
// header takes the next free message number and the current date and time,
// as the post would give them. Writes nothing.
ComposedReply ComposeReply(const RunState& run, const AnsweredMsg& answered,
                           const ReplyTemplate& tpl);
// The same into *reply, every part of it set afresh (the storage of its
// lines is reused).
void ComposeReply(const RunState& run, const AnsweredMsg& answered,
                  const ReplyTemplate& tpl, ComposedReply* reply);

// The lines of the reply's text: each template line + CR LF, and on an
// echomail board an empty line, the tear line and the origin line, as far as
// the template does not hold its own tear and origin lines.
std::vector<std::string> BuildReplyBody(const QuickCfg& cfg,
                                        const ReplyTemplate& tpl,
                                        std::uint8_t board);

// Posts `reply` (PostMsg may give its header a later number). 0 when
// posted, else PostMsg's result.
// With `answered` not 0, the post also moves the board's pointer to it.
// With `held`, the reply may join a group (PostInGroup; *held says whether
// it was held back).
[[nodiscard]] std::int16_t PostReply(ComposedReply& reply,
                                     std::int16_t answered = 0,
                                     bool* held = nullptr);

// zone ":" net "/" node "." point, each as signed decimal text.
Str255 FormatAddress(std::int16_t zone, std::int16_t net, std::int16_t node,
                     std::int16_t point);

}  // namespace kivran

#endif  // KIVRAN_RESPONDER_REPLY_H_
