// hmb preview: a dry run of kivran. The words after "--" are read by
// kivran's own command-line code, the base is opened only to look, and the
// scan, the answer test and the composing of each reply are kivran's own
// code, so what is listed is what a run would do now. Nothing is written:
// no pointer, no log, no lock, no file created.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host/host.h"
#include "msgbase/base_state.h"
#include "msgbase/config.h"
#include "msgbase/index.h"
#include "msgbase/open_base.h"
#include "responder/exit_codes.h"
#include "responder/reply.h"
#include "responder/reply_memory.h"
#include "responder/run.h"
#include "responder/scan.h"
#include "strutil/strutil.h"
#include "tools/hmb.h"
#include "tools/hmb_common.h"

namespace kivran {
namespace {

// The rollback journal that a post of kivran leaves when it did not end.
constexpr std::string_view kJournalName = "KIVRAN.JNL";

// A line of text as the sysop reads it: control characters (the ^A of
// kludge lines) shown as ^ and a letter.
std::string Visible(std::string_view line) {
  std::string out;
  for (char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32) {
      out += '^';
      out += static_cast<char>(u + 64);
    } else {
      out += c;
    }
  }
  return out;
}

void PrintReply(const ComposedReply& reply, std::ostream& out) {
  const MsgHdr& h = reply.Header;
  out << "  Reply: message " << h.MsgNum << " on board "
      << static_cast<int>(h.Board) << "\n"
      << "    From     " << h.WhoFrom.view() << "\n"
      << "    To       " << h.WhoTo.view() << "\n"
      << "    Subject  " << h.Subject.view() << "\n"
      << "    Date     " << h.PostDate.view() << " " << h.PostTime.view()
      << " (the time of the run)\n"
      << "    MsgAttr  " << AttrText(h.MsgAttr) << "\n"
      << "    NetAttr  " << HexByte(h.NetAttr) << "\n"
      << "    Orig     " << AddrText({h.OrigZone, h.OrigNet, h.OrigNode})
      << "\n"
      << "    Dest     " << AddrText({h.DestZone, h.DestNet, h.DestNode})
      << "\n"
      << "    Text     " << reply.Lines.size() << " line(s):\n";
  if (reply.SerialAt) {
    out << "    (the MSGID serial, shown as 00000000, is taken when it is "
           "posted)\n";
  }
  for (const std::string& line : reply.Lines) {
    std::string_view l = line;
    if (l.ends_with("\r\n")) l.remove_suffix(2);
    out << "    | " << Visible(l) << "\n";
  }
}

// What kivran would print and end with at a stop before the scan.
int WouldStop(int code, std::string_view cause, std::ostream& out) {
  out << "kivran would stop with exit code " << code << ": Error: " << cause
      << "\n";
  return kHmbFailed;
}

// Whole records of a base file, for the test of a torn base.
std::uint64_t WholeRecords(std::string_view name, std::uint64_t rec_size,
                           std::int16_t* code) {
  std::uint64_t bytes = 0;
  *code = DataFileSize(name, &bytes);
  return bytes / rec_size;
}

// The base opened only to look, closed (without a write) however the
// preview ends.
class LookOnlyBase {
 public:
  LookOnlyBase() { Base().ReadOnly = true; }
  ~LookOnlyBase() {
    if (Base().BaseOpen) (void)CloseMsgBase();
    Base().ReadOnly = false;
  }
  LookOnlyBase(const LookOnlyBase&) = delete;
  LookOnlyBase& operator=(const LookOnlyBase&) = delete;
};

}  // namespace

int RunPreview(const std::vector<std::string>& args, std::ostream& out,
               std::ostream& err, std::vector<ComposedReply>* replies) {
  // The words as kivran forms them from its arguments.
  std::vector<const char*> argv = {"kivran"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  const std::vector<std::string> words =
      CommandWords(static_cast<int>(argv.size()), argv.data());

  switch (FindInfoRequest(words)) {
    case InfoRequest::kUsage:
      out << "kivran would print its usage and open nothing.\n";
      return kHmbOk;
    case InfoRequest::kVersion:
      out << "kivran would print its version and open nothing.\n";
      return kHmbOk;
    case InfoRequest::kNone:
      break;
  }

  const CommandLine cl = ParseCommandLine(words);
  if (cl.DataPath) SetDataPath(*cl.DataPath);
  ResetRunState();
  RunState& run = Run();
  TakeOptions(cl, run);
  if (!IsBoard(cl.Board)) {
    return WouldStop(kExitBadBoard,
                     Join("Board ", IntToStr(cl.Board), " is outside 1 to 200"),
                     out);
  }
  run.BoardNum = static_cast<std::uint8_t>(cl.Board);
  run.BoardText = IntToStr(run.BoardNum);
  if (std::int16_t r = ReadConfig(run.Config); r != 0) {
    return WouldStop(
        kExitNoConfig,
        Join("Cannot read the BBS configuration, result ", IntToStr(r)), out);
  }
  run.WatchedName = cl.WatchedName ? *cl.WatchedName : run.Config.CfgUserName();
  const std::string dir = Base().DataPath;
  if (run.OnceDays) {
    // The memory of /R as it stands; a look takes no old line out.
    ReplyMemory& memory = Memory();
    if (std::int16_t r =
            memory.Look(std::string(kReplyMemoryName), run.BoardNum,
                        *run.OnceDays, TheHost().LocalNow());
        r != 0) {
      return WouldStop(kExitReplyMemoryUnusable, ReplyMemoryFailure(r), out);
    }
    if (memory.DamagedLines() > 0) {
      out << kReplyMemoryName << " holds " << memory.DamagedLines()
          << " damaged line(s), kept and not used (the first is line "
          << memory.FirstDamagedLine() << ")\n";
    }
  }

  // kivran would create what is missing; a look creates nothing.
  for (int slot = kSlotMsgIdx; slot <= kSlotMsgToIdx; ++slot) {
    bool exists = false;
    if (std::int16_t r = DataFileExists(BaseFileNames[slot], &exists);
        r != 0 || !exists) {
      err << "hmb: " << BaseFileNames[slot] << " in " << dir
          << (r != 0 ? " cannot be looked up: " + CodeText(r)
                     : std::string(" is missing: kivran would create it"))
          << "\n";
      return kHmbFailed;
    }
  }
  std::uint64_t journal = 0;
  if (std::int16_t r = DataFileSize(kJournalName, &journal); r != 0) {
    err << "hmb: " << kJournalName << " in " << dir
        << " cannot be looked at: " << CodeText(r) << "\n";
    return kHmbFailed;
  }
  if (journal > 0) {
    err << "hmb: " << kJournalName << " in " << dir
        << " holds a post that did not end: kivran would roll it back "
           "first; see hmb check\n";
    return kHmbFailed;
  }
  std::int16_t code = 0;
  const std::uint64_t idx = WholeRecords("msgidx.bbs", kMsgIdxSize, &code);
  const std::uint64_t hdr =
      code != 0 ? 0 : WholeRecords("msghdr.bbs", kMsgHdrSize, &code);
  const std::uint64_t to_idx =
      code != 0 ? 0 : WholeRecords("msgtoidx.bbs", kMsgToIdxSize, &code);
  if (code != 0 || idx != hdr || idx != to_idx) {
    err << "hmb: the message base in " << dir
        << " is not consistent (msgidx.bbs, msghdr.bbs and msgtoidx.bbs "
           "differ in records): kivran would post nothing; see hmb check\n";
    return kHmbFailed;
  }
  bool has_last_read = false;
  if (std::int16_t r =
          DataFileExists(BaseFileNames[kSlotLastRead], &has_last_read);
      r != 0) {
    err << "hmb: lastread.bbs in " << dir
        << " cannot be looked up: " << CodeText(r) << "\n";
    return kHmbFailed;
  }

  LookOnlyBase look;
  SetUser(run.SenderName, has_last_read, false);
  if (std::int16_t r = OpenMsgBase(); r != 0) {
    return WouldStop(kExitNoBase, BaseOpenFailure(r, run.SenderName), out);
  }
  if (!has_last_read) {
    // kivran creates lastread.bbs: every pointer starts at 0 and is brought
    // up to the board's lowest message.
    Base().LastReadPtrs = {};
    ClampPointers(Base().LastReadPtrs);
  }
  if (std::optional<Str255> cause =
          DamagedBoardCause(run.BoardNum, run.BoardText)) {
    return WouldStop(kExitNoBase, *cause, out);
  }
  run.BoardHigh = HighestMsg(run.BoardNum);
  run.StartLastRead = GetLastRead(run.BoardNum);
  out << "Board " << run.BoardText.view() << ": " << run.SenderName.view()
      << " would answer messages addressed to " << run.WatchedName.view()
      << "\n"
      << "Last read " << run.StartLastRead << ", highest message "
      << run.BoardHigh << "; template "
      << TemplateFileName(run.BoardText).view()
      << " in the current directory\n";

  StartScan(run);
  std::int16_t found = 0;
  int reply_count = 0;
  while (NextToHandle(run, &found)) {
    MsgHdr msg;
    if (ReadHeader(found, &msg) != 0) {
      out << "Message " << found
          << ": its header cannot be read, kivran passes it over\n";
      continue;
    }
    run.LastHandled = found;
    out << "Message " << found << " from " << msg.WhoFrom.view() << " to "
        << msg.WhoTo.view() << ", subject \"" << msg.Subject.view() << "\": ";
    const Verdict verdict = DecideAnswer(run, msg);
    if (verdict == Verdict::kTemplateUnreadable) {
      out << "kivran would stop here with exit code " << kExitTemplateUnreadable
          << ": Error: Cannot read the template " << run.Template.FoundName
          << ", result " << run.Template.Result << "\n";
      return kHmbFailed;
    }
    if (verdict == Verdict::kAnsweredBefore) {
      out << "not answered: Already answered "
          << Memory().AnsweredDaysAgo(msg.WhoFrom).value_or(0) << " days ago\n";
      continue;
    }
    if (verdict != Verdict::kAnswer) {
      out << "not answered: " << VerdictText(verdict) << "\n";
      continue;
    }
    out << "answered\n";
    AnsweredMsg answered{.MsgNum = found, .Hdr = msg, .Text = {}};
    ReadAnsweredText(run, &answered);
    ComposedReply reply = ComposeReply(run, answered, run.Template.Lines);
    if (run.OnceDays) Memory().Note(msg.WhoFrom);
    PrintReply(reply, out);
    ++reply_count;
    // The next reply takes the number after this one, as the post would
    // leave it (only in memory: nothing is written).
    Base().BaseInfo.HighMsg = reply.Header.MsgNum;
    if (replies != nullptr) replies->push_back(std::move(reply));
  }
  out << reply_count << " repl" << (reply_count == 1 ? "y" : "ies")
      << "; kivran would store the pointer " << run.LastHandled << " for board "
      << run.BoardText.view() << "\n";
  return kHmbOk;
}

}  // namespace kivran
