// Composition and posting of a reply: the board's template file, the tear and
// origin lines of echomail boards, the reply header, and PostMsg.
#ifndef KIVRAN_RESPONDER_REPLY_H_
#define KIVRAN_RESPONDER_REPLY_H_

#include <array>
#include <cstdint>
#include <string_view>

#include "linelist/linelist.h"
#include "msgbase/records.h"
#include "strutil/lenstr.h"

namespace kivran {

inline constexpr std::size_t kTemplateMaxLines = 30;
inline constexpr std::size_t kTemplateLineWidth = 70;

inline constexpr std::string_view kTearLine = "---   / Kivran/   ";
inline constexpr std::string_view kTearPrefix = "--- ";
inline constexpr std::string_view kOriginPrefix = " * Origin: ";
inline constexpr std::string_view kLineEnd = "\r\n";

// The lines of the board's template file, in file order.
struct ReplyTemplate {
  std::array<LenStr<kTemplateLineWidth>, kTemplateMaxLines> TemplateLines;
  std::uint8_t TemplateCount = 0;
};
ReplyTemplate& Template();

// "KIVRAN" + BoardText + ".Txt", looked up in the current directory.
Str255 TemplateFileName();

// Loads the template of BoardNum (its first 30 lines, 70 characters of
// each) and, when it opened, ComposeAndPost. No template: no reply. A read
// or close error stops the run with its run-time error.
void AnswerMessage();

// BuildReplyBody, PostReply, release of the body; a failed post ends the run
// through ReportPostFailure.
void ComposeAndPost(std::uint8_t board);

// Fills `body` (expected empty) from the template: each line + CR LF, and on
// an echomail board an empty line, the tear line and the origin line, as far
// as the template does not hold its own tear and origin lines.
void BuildReplyBody(const QuickCfg& cfg, LineList& body, std::uint8_t board);

// Fills the reply header (from SenderName to ReplyTo, subject ReplySubject,
// private) and posts it with `body`. On a netmail board the reply is marked
// local and addressed back to the origin of FoundHdr, from the system's
// address. 0 when posted, else PostMsg's result.
[[nodiscard]] std::int16_t PostReply(const QuickCfg& cfg, const LineList& body,
                                     std::uint8_t board);

// zone ":" net "/" node "." point, each as signed decimal text.
Str255 FormatAddress(std::int16_t zone, std::int16_t net, std::int16_t node,
                     std::int16_t point);

}  // namespace kivran

#endif  // KIVRAN_RESPONDER_REPLY_H_
