#include "responder/reply.h"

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

void AddKludge(std::string_view line, std::vector<std::string>* lines) {
  lines->push_back(Join(line, kLineEnd).str());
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
  const QuickCfg& cfg = run.Config;
  const std::uint8_t board = run.BoardNum;
  const BoardKind kind = BoardKindOf(board);
  ComposedReply reply;
  InitHeader(&reply.Header, run.SenderName, answered.Hdr.WhoFrom,
             answered.Hdr.Subject, board, kind);
  MsgHdr& hdr = reply.Header;
  hdr.MsgAttr |= kAttrPrivate;
  const AnsweredKludges kludges = ReadKludges(answered.Text);
  if (kind == kNetmailBoard) {
    // A netmail reply with zero addresses would be routed to 0:0/0, and
    // scanners export only mail written here: mark it local and send it
    // back to where the answered message came from. The header has no room
    // for points and holds the zone in a byte; the kludge lines carry the
    // whole address.
    const FtnAddress dest = ReplyDestination(kludges, answered.Hdr, cfg);
    hdr.MsgAttr |= kAttrLocal;
    hdr.DestZone = static_cast<std::uint8_t>(dest.Zone & 0xFF);
    hdr.DestNet = static_cast<std::int16_t>(dest.Net);
    hdr.DestNode = static_cast<std::int16_t>(dest.Node);
    hdr.OrigZone = static_cast<std::uint8_t>(cfg.AddrZone() & 0xFF);
    hdr.OrigNet = cfg.AddrNet();
    hdr.OrigNode = cfg.AddrNode();
    for (const Str255& line : RoutingKludges(dest, kludges, cfg)) {
      AddKludge(line, &reply.Lines);
    }
  }
  // The header links thread the reply on any board; MSGID and REPLY are
  // FidoNet's, for the mail that travels.
  if (run.Linked) {
    reply.Linked = true;
    SetReplyTo(&hdr, answered.MsgNum);
  }
  if (run.Linked && kind != kLocalBoard) {
    std::size_t at = 0;
    for (const std::string& line : reply.Lines) at += line.size();
    const Str255 msgid = MsgIdLine(cfg, 0);
    reply.SerialAt = at + msgid.size() - SerialText(0).size();
    AddKludge(msgid, &reply.Lines);
    if (std::optional<Str255> line = ReplyLine(kludges)) {
      AddKludge(*line, &reply.Lines);
    }
  }
  std::vector<std::string> body =
      run.Personal
          ? BuildReplyBody(
                cfg,
                ExpandTemplate(tpl, MacroValuesOf(answered.Hdr, run.BoardText)),
                board)
          : BuildReplyBody(cfg, tpl, board);
  reply.Lines.insert(reply.Lines.end(), body.begin(), body.end());
  return reply;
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

std::int16_t PostReply(ComposedReply& reply, std::int16_t answered) {
  LineList body;
  for (const std::string& line : reply.Lines) AddLine(body, line);
  return PostMsg(&reply.Header, body,
                 {.answered = answered,
                  .link = reply.Linked,
                  .serial_at = reply.SerialAt});
}

Str255 FormatAddress(std::int16_t zone, std::int16_t net, std::int16_t node,
                     std::int16_t point) {
  return Join(IntToStr(zone), ":", IntToStr(net), "/", IntToStr(node), ".",
              IntToStr(point));
}

}  // namespace kivran
