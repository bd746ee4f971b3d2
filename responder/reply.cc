#include "responder/reply.h"

#include <array>

#include "linelist/linelist.h"
#include "msgbase/config.h"
#include "msgbase/msgtext.h"
#include "msgbase/post.h"
#include "msgbase/reply_links.h"
#include "responder/kludges.h"
#include "responder/macros.h"
#include "strutil/strutil.h"

namespace kivran {
namespace {

// Fills the lines of a reply in place, so that a reply composed over an
// earlier one reuses its strings.
class LineFiller {
 public:
  explicit LineFiller(std::vector<std::string>* lines) : lines_(lines) {}
  // The next line := `line` + CR LF, within the 255 characters of a line
  // of a text: the line is cut, never its end, so that a long kludge line
  // stays a line of its own.
  void AddWithEnd(std::string_view line) {
    std::string& s = Next();
    s.assign(line.substr(0, Str255::kMax - kLineEnd.size()));
    s.append(kLineEnd);
  }
  // The next line := `line` as it stands.
  void Add(const std::string& line) { Next() = line; }
  // The lines filled so far, their bytes.
  std::size_t Bytes() const {
    std::size_t at = 0;
    for (std::size_t k = 0; k < used_; ++k) at += (*lines_)[k].size();
    return at;
  }
  // The lines not filled this time go.
  void Finish() { lines_->resize(used_); }

 private:
  std::string& Next() {
    if (used_ == lines_->size()) lines_->emplace_back();
    return (*lines_)[used_++];
  }
  std::vector<std::string>* lines_;
  std::size_t used_ = 0;
};

// The body BuildReplyBody gave for a template without macros, with what it
// was built from: every reply of a run has the same template, board kind
// and configuration, so that body is built once per run. What it was built
// from is compared whole, so a different template, board kind or
// configuration builds it afresh.
struct BodyCache {
  bool valid = false;
  std::array<std::uint8_t, kQuickCfgSize> cfg{};
  bool echomail = false;
  std::uint8_t count = 0;
  std::array<LenStr<kTemplateLineWidth>, kTemplateMaxLines> lines;
  std::vector<std::string> body;

  bool Fits(const QuickCfg& c, const ReplyTemplate& tpl, bool echo) const {
    if (!valid || echo != echomail || tpl.TemplateCount != count ||
        c.Raw != cfg) {
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (tpl.TemplateLines[i].view() != lines[i].view()) return false;
    }
    return true;
  }
};

const std::vector<std::string>& CachedBody(const QuickCfg& cfg,
                                           const ReplyTemplate& tpl,
                                           std::uint8_t board) {
  static BodyCache* cache = new BodyCache;  // outlives every exit
  const bool echo = BoardKindOf(board) == kEchomailBoard;
  if (!cache->Fits(cfg, tpl, echo)) {
    cache->valid = false;
    cache->body = BuildReplyBody(cfg, tpl, board);
    cache->cfg = cfg.Raw;
    cache->echomail = echo;
    cache->count = tpl.TemplateCount;
    cache->lines = tpl.TemplateLines;
    cache->valid = true;
  }
  return cache->body;
}

// The template with its macros expanded from the answered message, each
// line cut to 70 after its expansion.
ReplyTemplate ExpandTemplate(const ReplyTemplate& tpl, const MacroValues& v) {
  ReplyTemplate out = tpl;
  for (std::size_t i = 0; i < tpl.TemplateCount; ++i) {
    out.RawLines[i] = ExpandMacros(tpl.RawLines[i], v);
    out.TemplateLines[i] = out.RawLines[i];
  }
  return out;
}

}  // namespace

void ReadAnsweredText(const RunState& run, AnsweredMsg* answered) {
  const BoardKind kind = BoardKindOf(run.BoardNum);
  if (kind != kNetmailBoard && !(run.Linked && kind == kEchomailBoard)) {
    return;
  }
  // What could not be read is left out: the kludges it may have held are
  // not worth dropping the reply for.
  (void)ReadMsgText(answered->Hdr, &answered->Text);
}

ComposedReply ComposeReply(const RunState& run, const AnsweredMsg& answered,
                           const ReplyTemplate& tpl) {
  ComposedReply reply;
  ComposeReply(run, answered, tpl, &reply);
  return reply;
}

void ComposeReply(const RunState& run, const AnsweredMsg& answered,
                  const ReplyTemplate& tpl, ComposedReply* into) {
  const QuickCfg& cfg = run.Config;
  const std::uint8_t board = run.BoardNum;
  const BoardKind kind = BoardKindOf(board);
  ComposedReply& reply = *into;
  reply.Linked = false;
  reply.SerialAt.reset();
  LineFiller lines(&reply.Lines);
  InitHeader(&reply.Header, run.SenderName, answered.Hdr.WhoFrom,
             answered.Hdr.Subject, board, kind);
  MsgHdr& hdr = reply.Header;
  hdr.MsgAttr |= kAttrPrivate;
  const AnsweredKludges kludges = ReadKludges(answered.Text);
  if (kind == kNetmailBoard) {
    // A netmail reply with zero addresses would be routed to 0:0/0, and
    // scanners export only mail written here: mark it local and send it
    // back to where the answered message came from. The header has no room
    // for points and holds the zone in a byte (0, "unknown", for a zone it
    // cannot hold); the kludge lines carry the whole address.
    const FtnAddress dest = ReplyDestination(kludges, answered.Hdr, cfg);
    hdr.MsgAttr |= kAttrLocal;
    hdr.DestZone = ZoneByte(dest.Zone);
    hdr.DestNet = static_cast<std::int16_t>(dest.Net);
    hdr.DestNode = static_cast<std::int16_t>(dest.Node);
    hdr.OrigZone = ZoneByte(SystemAddress(cfg).Zone);
    hdr.OrigNet = cfg.AddrNet();
    hdr.OrigNode = cfg.AddrNode();
    for (const Str255& line : RoutingKludges(dest, kludges, cfg)) {
      lines.AddWithEnd(line);
    }
  }
  // The header links thread the reply on any board; MSGID and REPLY are
  // FidoNet's, for the mail that travels.
  if (run.Linked) {
    reply.Linked = true;
    SetReplyTo(&hdr, answered.MsgNum);
  }
  if (run.Linked && kind != kLocalBoard) {
    const std::size_t at = lines.Bytes();
    const Str255 msgid = MsgIdLine(cfg, 0);
    reply.SerialAt = at + msgid.size() - SerialText(0).size();
    lines.AddWithEnd(msgid);
    if (std::optional<Str255> line = ReplyLine(kludges)) {
      lines.AddWithEnd(*line);
    }
  }
  if (run.Personal) {
    // The macros make each reply's body its own.
    for (const std::string& line : BuildReplyBody(
             cfg,
             ExpandTemplate(tpl, MacroValuesOf(answered.Hdr, run.BoardText)),
             board)) {
      lines.Add(line);
    }
  } else {
    for (const std::string& line : CachedBody(cfg, tpl, board)) {
      lines.Add(line);
    }
  }
  lines.Finish();
}

std::vector<std::string> BuildReplyBody(const QuickCfg& cfg,
                                        const ReplyTemplate& tpl,
                                        std::uint8_t board) {
  std::vector<std::string> body;
  bool tear_found = false;
  bool origin_found = false;
  for (std::size_t i = 0; i < tpl.TemplateCount; ++i) {
    std::string_view line = tpl.TemplateLines[i];
    body.push_back(Join(line, kLineEnd).str());
    if (!origin_found) origin_found = line.starts_with(kOriginPrefix);
    if (!tear_found) tear_found = line.starts_with(kTearPrefix);
  }
  if (BoardKindOf(board) != kEchomailBoard) return body;
  if (!tear_found && !origin_found) body.emplace_back(kLineEnd);
  if (!tear_found) body.push_back(Join(kTearLine, kLineEnd).str());
  if (!origin_found) {
    body.push_back(Join(kOriginPrefix, cfg.OriginText(), " (",
                        FormatAddress(cfg.AddrZone(), cfg.AddrNet(),
                                      cfg.AddrNode(), cfg.AddrPoint()),
                        ")", kLineEnd)
                       .str());
  }
  return body;
}

std::int16_t PostReply(ComposedReply& reply, std::int16_t answered,
                       bool* held) {
  // The lines joined, each cut to 255 as a line of a text is; the storage
  // is kept for the next reply.
  static std::string* text = new std::string;  // outlives every exit
  text->clear();
  for (const std::string& line : reply.Lines) {
    text->append(std::string_view(line).substr(0, Str255::kMax));
  }
  const PostExtras extras = {
      .answered = answered, .link = reply.Linked, .serial_at = reply.SerialAt};
  if (held != nullptr) {
    return PostInGroup(&reply.Header, std::string_view(*text), extras, held);
  }
  return PostMsg(&reply.Header, std::string_view(*text), extras);
}

Str255 FormatAddress(std::int16_t zone, std::int16_t net, std::int16_t node,
                     std::int16_t point) {
  return Join(IntToStr(zone), ":", IntToStr(net), "/", IntToStr(node), ".",
              IntToStr(point));
}

}  // namespace kivran
