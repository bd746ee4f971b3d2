// A reply composed from an arbitrary answered message (its header, its
// text with whatever MSGID, INTL and FMPT lines it holds), an arbitrary
// template, with and without /L and /M, on netmail, echomail and local
// boards. Every line of the reply ends with CR LF and holds no other line
// end; the template's lines come after the kludge lines, each at most 70
// characters, as the template (its macros expanded with /M) gives them; the
// kludge lines lead with ^A; a netmail reply is addressed in its header to
// where its INTL line sends it, and is local; with /L the MSGID line's
// serial stands where the reply says, and a REPLY line names the answered
// MSGID. The reply goes to the answered sender with the answered subject,
// private.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "msgbase/config.h"
#include "msgbase/records.h"
#include "responder/kludges.h"
#include "responder/macros.h"
#include "responder/reply.h"
#include "responder/run.h"
#include "testing/fake_host.h"
#include "testing/program_state.h"

namespace kivran {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// The template's lines as the text file gives them: split at CR LF, CR or
// LF, the first 30.
std::vector<std::string> SplitTemplate(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty() && lines.size() < kTemplateMaxLines) {
    const std::size_t end = text.find_first_of("\r\n");
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    const bool crlf =
        text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
    text.remove_prefix(end + (crlf ? 2 : 1));
  }
  return lines;
}

bool EndsWithCrLf(std::string_view line) {
  return line.ends_with(kCrLf) &&
         line.substr(0, line.size() - 2).find_first_of("\r\n") ==
             std::string_view::npos;
}

// ":net/node" of the header's destination, as an INTL line writes it.
std::string DestNetNode(const MsgHdr& h) {
  return ":" + std::to_string(static_cast<std::uint16_t>(h.DestNet)) + "/" +
         std::to_string(static_cast<std::uint16_t>(h.DestNode));
}

void Check(const RunState& run, const AnsweredMsg& answered,
           const ReplyTemplate& tpl, BoardKind kind) {
  const ComposedReply reply = ComposeReply(run, answered, tpl);
  const AnsweredKludges kludges = ReadKludges(answered.Text);
  const std::size_t count = tpl.TemplateCount;

  // The template's lines as the reply holds them (with /M their macros
  // expanded, then cut to 70).
  const MacroValues macros = MacroValuesOf(answered.Hdr, run.BoardText);
  std::vector<std::string> wanted;
  for (std::size_t i = 0; i < count; ++i) {
    wanted.push_back(run.Personal
                         ? ExpandMacros(tpl.RawLines[i], macros).substr(0, 70)
                         : std::string(tpl.TemplateLines[i].view()));
  }
  // The body: those lines, and on echomail what they lack of the empty
  // line, the tear line and the origin line.
  std::size_t extra = 0;
  if (kind == kEchomailBoard) {
    bool tear = false, origin = false;
    for (const std::string& line : wanted) {
      tear = tear || line.starts_with(kTearPrefix);
      origin = origin || line.starts_with(kOriginPrefix);
    }
    extra = (tear ? 0 : 1) + (origin ? 0 : 1) + (tear || origin ? 0 : 1);
  }
  Require(reply.Lines.size() >= count + extra, "the body is all there");
  const std::size_t kludge_count = reply.Lines.size() - count - extra;

  std::string joined;
  for (std::size_t i = 0; i < reply.Lines.size(); ++i) {
    const std::string& line = reply.Lines[i];
    joined += line;
    Require(EndsWithCrLf(line),
            "every line ends with CR LF and holds no other line end",
            Shown(line));
    if (i < kludge_count) {
      Require(line.starts_with(kKludgeMark), "the kludge lines lead with ^A",
              Shown(line));
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& line = reply.Lines[kludge_count + i];
    Require(line.size() <= kTemplateLineWidth + 2,
            "no text line is longer than 70 characters", Shown(line));
    Require(line == wanted[i] + std::string(kCrLf),
            "a template line is the template's, cut to 70", Shown(line));
  }
  const MsgHdr& h = reply.Header;
  Require(h.WhoTo.view() == answered.Hdr.WhoFrom.view() &&
              h.Subject.view() == answered.Hdr.Subject.view(),
          "the reply goes to the sender, with the subject");
  Require((h.MsgAttr & kAttrPrivate) != 0, "the reply is private");
  Require(h.Board == run.BoardNum, "the reply is on the board");
  if (kind == kNetmailBoard) {
    Require(kludge_count >= 1 && reply.Lines[0].starts_with(kIntlPrefix),
            "a netmail reply begins with its INTL line");
    // The INTL line's destination "zone:net/node " and the header: the same
    // net and node, and the zone where its byte can hold it (else 0).
    const std::string intl = reply.Lines[0].substr(kIntlPrefix.size());
    const std::size_t colon = intl.find(':');
    const std::string zone = intl.substr(0, colon);
    const std::string want_zone =
        zone.size() <= 3 && std::stoi(zone) <= 255 ? zone : "0";
    Require(colon != std::string::npos &&
                intl.substr(colon).starts_with(DestNetNode(h) + " ") &&
                std::to_string(h.DestZone) == want_zone,
            "the header is addressed where the INTL line sends the reply",
            Shown(reply.Lines[0]) + " " + std::to_string(h.DestZone) +
                DestNetNode(h));
    Require((h.MsgAttr & kAttrLocal) != 0, "a netmail reply is local");
  }
  if (run.Linked && kind != kLocalBoard) {
    Require(reply.SerialAt.has_value() &&
                *reply.SerialAt + 10 <= joined.size() &&
                joined.substr(*reply.SerialAt, 10) == "00000000\r\n",
            "the MSGID's serial stands where the reply says");
    if (kludges.MsgId &&
        kludges.MsgId->size() + kReplyPrefix.size() + 2 <= Str255::kMax) {
      const std::string want =
          std::string(kReplyPrefix) + *kludges.MsgId + std::string(kCrLf);
      bool found = false;
      for (std::size_t i = 0; i < kludge_count; ++i) {
        found = found || reply.Lines[i] == want;
      }
      Require(found, "the REPLY line names the answered MSGID",
              Shown(*kludges.MsgId));
    }
  } else {
    Require(!reply.SerialAt.has_value(), "no serial without /L off local");
  }
}

}  // namespace
}  // namespace kivran

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kivran;  // NOLINT(google-build-using-namespace)
  Parts parts(data, size);
  const std::uint8_t flags = parts.Byte();
  const std::uint8_t board = static_cast<std::uint8_t>(parts.Byte() % 200 + 1);
  const std::span<const std::uint8_t> hdr_bytes = parts.Next();
  const std::string text = parts.NextText();
  const std::string tpl_text = parts.NextText();
  const std::span<const std::uint8_t> cfg_bytes = parts.Next();
  const std::string sender = parts.NextText();

  ResetProgramState();
  ScopedFakeHost host;
  const BoardKind kind = static_cast<BoardKind>((flags >> 2) % 3);
  static constexpr std::uint8_t kTypes[] = {kBoardTypeNetmail,
                                            kBoardTypeEchomail, 0};
  Boards()[board - 1].Raw[BoardRec::kBoardTypeAt] = kTypes[kind];

  RunState run;
  run.BoardNum = board;
  run.BoardText = std::to_string(board);
  run.SenderName = sender.empty() ? std::string(kDefaultSender) : sender;
  run.Linked = (flags & 1) != 0;
  run.Personal = (flags & 2) != 0;
  // The configuration: the system's address from the input, an origin text
  // that fits its field (96 characters). It is the sysop's, not the
  // network's: the target is about the answered message.
  auto byte_at = [&](std::size_t i) {
    return i < cfg_bytes.size() ? cfg_bytes[i] : std::uint8_t{0};
  };
  PutUint16(run.Config.Raw, kCfgAddrZoneAt, byte_at(0) | byte_at(1) << 8);
  PutUint16(run.Config.Raw, kCfgAddrNetAt, byte_at(2) | byte_at(3) << 8);
  PutUint16(run.Config.Raw, kCfgAddrNodeAt, byte_at(4) | byte_at(5) << 8);
  PutUint16(run.Config.Raw, kCfgAddrPointAt, byte_at(6) | byte_at(7) << 8);
  const std::size_t origin_len = std::min<std::size_t>(
      cfg_bytes.size() > 8 ? cfg_bytes.size() - 8 : 0, 96);
  run.Config.Raw[kCfgOriginTextAt] = static_cast<std::uint8_t>(origin_len);
  for (std::size_t i = 0; i < origin_len; ++i) {
    // The sysop's own words: no control characters.
    run.Config.Raw[kCfgOriginTextAt + 1 + i] = cfg_bytes[8 + i] | 0x20;
  }

  AnsweredMsg answered;
  std::array<std::uint8_t, kMsgHdrSize> raw{};
  std::copy_n(hdr_bytes.begin(), std::min(hdr_bytes.size(), raw.size()),
              raw.begin());
  answered.Hdr = DecodeMsgHdr(raw);
  answered.MsgNum = answered.Hdr.MsgNum;
  answered.Text = text;

  ReplyTemplate tpl;
  for (const std::string& line : SplitTemplate(tpl_text)) {
    tpl.RawLines[tpl.TemplateCount] = line;
    tpl.TemplateLines[tpl.TemplateCount] = line;
    ++tpl.TemplateCount;
  }
  Check(run, answered, tpl, kind);
  return 0;
}
