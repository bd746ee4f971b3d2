// hmb list and hmb show: the base as the responder sees it, through the
// index that OpenMsgBase loads and the header reader of the searches.
#include <array>
#include <cstdio>
#include <iomanip>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "host/host.h"
#include "msgbase/base_state.h"
#include "msgbase/index.h"
#include "msgbase/open_base.h"
#include "msgbase/reply_links.h"
#include "tools/hmb.h"
#include "tools/hmb_common.h"

namespace kivran {
namespace {

// Opens the base in `dir` as no user (nothing is written at close), a
// journal left alone. False,
// with the reason on `err`, when it does not open.
bool OpenForReading(const std::string& dir, std::ostream& err) {
  if (!UseExistingBase(dir, err)) return false;
  SetUser("", false, false);
  // Looking never changes the base: a journal left is reported, and left
  // for kivran's next run or hmb repair.
  (void)ReportLeftPost(dir, err);
  Base().KeepJournal = true;
  std::int16_t r = OpenMsgBase();
  Base().KeepJournal = false;
  if (r == 0) return true;
  err << "hmb: cannot open the message base in " << dir << ": "
      << BaseFailureText(r) << "\n";
  (void)CloseMsgBase();
  return false;
}

std::int16_t ReadHeaderAt(int pos, MsgHdr* hdr) {
  RecordFile& f = Base().BaseFiles[kSlotMsgHdr];
  std::int16_t r = f.Seek(static_cast<std::uint32_t>(pos));
  if (r != 0) return r;
  std::array<std::uint8_t, kMsgHdrSize> raw{};
  r = f.Read(raw);
  if (r == 0) *hdr = DecodeMsgHdr(raw);
  return r;
}

// The text of `hdr`'s blocks joined. 0 or the DOS code of the read.
std::int16_t ReadText(const MsgHdr& hdr, std::string* text) {
  text->clear();
  if (hdr.NumBlocks <= 0) return 0;
  RecordFile& f = Base().BaseFiles[kSlotMsgTxt];
  std::int16_t r = f.Seek(hdr.StartBlock);
  if (r != 0) return r;
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(hdr.NumBlocks) *
                                kTextBlockSize);
  r = f.Read(raw);
  if (r != 0) return r;
  for (std::size_t at = 0; at < raw.size(); at += kTextBlockSize) {
    *text += DecodeTextBlock(std::span<const std::uint8_t, kTextBlockSize>(
                                 raw.data() + at, kTextBlockSize))
                 .view();
  }
  return 0;
}

// CR (with an LF right after it) becomes a line break, and the ^A of a
// kludge line (MSGID, INTL, ...) an "@", so that those lines show.
std::string ShowLineBreaks(std::string_view text) {
  std::string s;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x01') {
      s += '@';
    } else if (text[i] == '\r') {
      s += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      s += text[i];
    }
  }
  return s;
}

}  // namespace

int RunList(const std::string& dir, int board, std::ostream& out,
            std::ostream& err) {
  if (board != 0 && !IsBoard(board)) {
    err << "hmb: board " << board << " is not a board (1 to " << kBoardCount
        << ")\n";
    return kHmbUsage;
  }
  if (!OpenForReading(dir, err)) return kHmbFailed;
  const std::ios_base::fmtflags flags = out.flags();
  out << "   Num  Bd Date     Time  " << std::left << std::setw(21) << "From"
      << std::setw(21) << "To"
      << "Subject  [Attributes]\n";
  int status = kHmbOk;
  const MsgBaseState& base = Base();
  for (int pos = 0; pos < base.IdxCount; ++pos) {
    TheHost().CheckBreak();
    MsgIdx e = base.IdxTable[static_cast<std::size_t>(pos)];
    if (board != 0 && e.Board != board) continue;
    bool deleted = e.MsgNum == kDeletedMsgNum;
    MsgHdr hdr;
    std::int16_t r = ReadHeaderAt(pos, &hdr);
    if (r != 0) {
      out << std::right << std::setw(6) << e.MsgNum << std::setw(4)
          << int{e.Board} << "  (no header at "
          << "position " << pos << ": " << CodeText(r) << ")\n";
      status = kHmbFailed;
      continue;
    }
    // A deleted entry has lost its number in msgidx.bbs; its header still
    // holds it.
    out << std::right << std::setw(6) << (deleted ? hdr.MsgNum : e.MsgNum)
        << std::setw(4) << int{e.Board} << " " << std::left << std::setw(8)
        << hdr.PostDate.view() << " " << std::setw(5) << hdr.PostTime.view()
        << " " << std::setw(20) << hdr.WhoFrom.view() << " " << std::setw(20)
        << hdr.WhoTo.view() << " " << hdr.Subject.view() << "  ["
        << AttrText(hdr.MsgAttr) << "]" << (deleted ? "  (deleted)" : "")
        << "\n";
  }
  out.flags(flags);
  (void)CloseMsgBase();
  return status;
}

int RunShow(const std::string& dir, int number, std::ostream& out,
            std::ostream& err) {
  if (number < kInt16Min || number > kInt16Max || number == kDeletedMsgNum) {
    err << "hmb: " << number << " is not a message number\n";
    return kHmbUsage;
  }
  if (!OpenForReading(dir, err)) return kHmbFailed;
  auto msg_num = static_cast<std::int16_t>(number);
  MsgHdr hdr;
  std::int16_t r = ReadHeader(msg_num, &hdr);
  if (r != 0) {
    if (r == kNotInIndex) {
      err << "hmb: message " << number << " is not in the base\n";
    } else {
      err << "hmb: cannot read the header of message " << number << ": "
          << CodeText(r) << "\n";
    }
    (void)CloseMsgBase();
    return kHmbFailed;
  }
  out << "Message  " << hdr.MsgNum << " (index position " << MsgPos(msg_num)
      << ")\n"
      << "Board    " << static_cast<int>(hdr.Board) << "\n"
      << "From     " << hdr.WhoFrom.view() << "\n"
      << "To       " << hdr.WhoTo.view() << "\n"
      << "Subject  " << hdr.Subject.view() << "\n"
      << "Date     " << hdr.PostDate.view() << " " << hdr.PostTime.view()
      << "\n"
      << "MsgAttr  " << AttrText(hdr.MsgAttr) << "\n"
      << "NetAttr  " << HexByte(hdr.NetAttr) << "\n"
      << "Orig     " << AddrText({hdr.OrigZone, hdr.OrigNet, hdr.OrigNode})
      << "\n"
      << "Dest     " << AddrText({hdr.DestZone, hdr.DestNet, hdr.DestNode})
      << "\n";
  // The reply links of the header, where a linked reply has set them.
  if (ReplyToOf(hdr) != 0 || FirstReplyOf(hdr) != 0) {
    out << "Links    reply to " << ReplyToOf(hdr) << ", first reply "
        << FirstReplyOf(hdr) << "\n";
  }
  out << "Text     " << hdr.NumBlocks << " block(s) from block "
      << hdr.StartBlock << "\n\n";
  std::string text;
  r = ReadText(hdr, &text);
  (void)CloseMsgBase();
  if (r != 0) {
    err << "hmb: cannot read the text of message " << number << ": "
        << CodeText(r) << "\n";
    return kHmbFailed;
  }
  out << ShowLineBreaks(text);
  return kHmbOk;
}

}  // namespace kivran
