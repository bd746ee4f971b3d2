#include "responder/reply.h"

#include <string>

#include "host/host.h"
#include "host/text_file.h"
#include "msgbase/config.h"
#include "msgbase/post.h"
#include "responder/handle.h"
#include "responder/run.h"
#include "sharing/sharing.h"
#include "strutil/strutil.h"

namespace kivran {
namespace {

ReplyTemplate reply_template;

// Releases a reply body however its scope is left.
class BodyGuard {
 public:
  explicit BodyGuard(LineList& body) : body_(body) { InitLineList(body_); }
  ~BodyGuard() { FreeLineList(body_); }
  BodyGuard(const BodyGuard&) = delete;
  BodyGuard& operator=(const BodyGuard&) = delete;

 private:
  LineList& body_;
};

}  // namespace

ReplyTemplate& Template() { return reply_template; }

Str255 TemplateFileName() { return Join("KIVRAN", Run().BoardText, ".Txt"); }

void AnswerMessage() {
  ReplyTemplate& tpl = Template();
  tpl.TemplateCount = 0;
  TextFile file;
  if (!OpenTextShared('R', TemplateFileName(), file)) return;
  // Only 30 lines fit; a longer template has the rest ignored.
  while (tpl.TemplateCount < kTemplateMaxLines && !file.AtEof()) {
    std::string line;
    if (std::int16_t code = file.ReadLine(&line); code != 0) {
      TheHost().RunTimeError(code, "template read");
    }
    tpl.TemplateLines[tpl.TemplateCount] = line;
    ++tpl.TemplateCount;
  }
  ComposeAndPost(Run().BoardNum);
  if (std::int16_t code = file.Close(); code != 0) {
    TheHost().RunTimeError(code, "template close");
  }
}

void ComposeAndPost(std::uint8_t board) {
  const RunState& run = Run();
  LineList body;
  BodyGuard guard(body);
  BuildReplyBody(run.Config, body, board);
  std::int16_t result = PostReply(run.Config, body, board);
  FreeLineList(body);
  if (result != 0) ReportPostFailure();
}

void BuildReplyBody(const QuickCfg& cfg, LineList& body, std::uint8_t board) {
  InitLineList(body);
  const ReplyTemplate& tpl = Template();
  bool tear_found = false;
  bool origin_found = false;
  for (std::size_t i = 0; i < tpl.TemplateCount; ++i) {
    std::string_view line = tpl.TemplateLines[i];
    AddLine(body, Join(line, kLineEnd));
    if (!origin_found) origin_found = line.starts_with(kOriginPrefix);
    if (!tear_found) tear_found = line.starts_with(kTearPrefix);
  }
  if (BoardKindOf(board) != kEchomailBoard) return;
  if (!tear_found && !origin_found) AddLine(body, kLineEnd);
  if (!tear_found) AddLine(body, Join(kTearLine, kLineEnd));
  if (!origin_found) {
    AddLine(body, Join(kOriginPrefix, cfg.OriginText(), " (",
                       FormatAddress(cfg.AddrZone(), cfg.AddrNet(),
                                     cfg.AddrNode(), cfg.AddrPoint()),
                       ")", kLineEnd));
  }
}

std::int16_t PostReply(const QuickCfg& cfg, const LineList& body,
                       std::uint8_t board) {
  const RunState& run = Run();
  BoardKind kind = BoardKindOf(board);
  MsgHdr hdr;
  InitHeader(&hdr, run.SenderName, run.ReplyTo, run.ReplySubject, board, kind);
  hdr.MsgAttr |= kAttrPrivate;
  if (kind == kNetmailBoard) {
    // A netmail reply with zero addresses would be routed to 0:0/0, and
    // scanners export only mail written here: mark it local and send it
    // back to where the answered message came from.
    hdr.MsgAttr |= kAttrLocal;
    hdr.DestZone = run.FoundHdr.OrigZone;
    hdr.DestNet = run.FoundHdr.OrigNet;
    hdr.DestNode = run.FoundHdr.OrigNode;
    hdr.OrigZone = static_cast<std::uint8_t>(cfg.AddrZone() & 0xFF);
    hdr.OrigNet = cfg.AddrNet();
    hdr.OrigNode = cfg.AddrNode();
  }
  return PostMsg(&hdr, body);
}

Str255 FormatAddress(std::int16_t zone, std::int16_t net, std::int16_t node,
                     std::int16_t point) {
  return Join(IntToStr(zone), ":", IntToStr(net), "/", IntToStr(node), ".",
              IntToStr(point));
}

}  // namespace kivran
