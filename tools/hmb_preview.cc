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
#include "msgbase/journal.h"
#include "msgbase/open_base.h"
#include "responder/exit_codes.h"
#include "responder/reply.h"
#include "responder/reply_memory.h"
#include "responder/run.h"
#include "responder/run_start.h"
#include "responder/scan.h"
#include "responder/template.h"
#include "strutil/strutil.h"
#include "tools/hmb.h"
#include "tools/hmb_common.h"

namespace kivran {
namespace {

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

// What kivran would print and end with at a stop of its start: the same
// exit code is the preview's.
int WouldStop(const StartStop& stop, std::ostream& out) {
  out << "kivran would stop with exit code " << stop.code
      << ": Error: " << stop.cause.view() << "\n";
  return stop.code;
}

// Whole records of a base file, for the test of a torn base.
std::uint64_t WholeRecords(std::string_view name, std::uint64_t rec_size,
                           std::int16_t* code) {
  std::uint64_t bytes = 0;
  *code = DataFileSize(name, &bytes);
  return bytes / rec_size;
}

// Whether the sender's lastread.bbs record holds a pointer for `board` (a
// board kivran never ran on has 0 there, or no record at all): read as the
// open reads it, before the pointers are brought into the board's range.
bool StoredPointer(std::uint8_t board) {
  std::vector<std::uint8_t> bytes;
  if (ReadDataFile(BaseFileNames[kSlotLastRead], &bytes) != 0) return false;
  const std::uint64_t at = PointerOffset(board);
  if (at + 2 > bytes.size()) return false;
  return bytes[at] != 0 || bytes[at + 1] != 0;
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

  // The start as kivran makes it, step by step, each stop told as kivran
  // would tell it, with kivran's exit code.
  RunState& run = Run();
  CommandLine cl;
  if (auto stop = TakeCommandLine(words, &cl)) return WouldStop(*stop, out);
  std::int16_t config_result = 0;
  if (auto stop = SettleWatchedNames(cl, &config_result)) {
    return WouldStop(*stop, out);
  }
  if (auto stop = ConfigStop(config_result)) return WouldStop(*stop, out);
  const std::string dir = Base().DataPath;
  std::string memory_note;
  if (auto stop = OpenReplyMemory(StartMode::kLook, &memory_note)) {
    return WouldStop(*stop, out);
  }
  if (!memory_note.empty()) out << memory_note << "\n";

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
  if (auto stop = OpenRunBase(StartMode::kLook, has_last_read)) {
    return WouldStop(*stop, out);
  }
  std::string names;
  for (const Str255& name : WatchedNamesOf(run)) {
    names += (names.empty() ? "" : " or ") + name.str();
  }
  // The template as the run would find it at its first use (read now: a
  // look waits for it as the run would).
  const Str255 tpl_name = TemplateFileName(run.BoardText);
  const BoardTemplate& tpl = UseTemplate(run.Template, tpl_name.view());
  out << "Board " << run.BoardText.view() << ": " << run.SenderName.view()
      << " would answer messages addressed to " << names << "\n"
      << "Last read " << run.StartLastRead << ", highest message "
      << run.BoardHigh << "; ";
  switch (tpl.Status) {
    case BoardTemplate::State::kRead:
      out << "template " << tpl_name.view() << " in the current directory\n";
      break;
    case BoardTemplate::State::kUnreadable:
      out << "the template " << tpl.FoundName
          << " in the current directory cannot be read ("
          << CodeText(tpl.Result) << "): kivran stops with exit code "
          << kExitTemplateUnreadable
          << " at the first message it would answer\n";
      break;
    default:
      out << "no template " << tpl_name.view()
          << " in the current directory: no message gets a reply\n";
      break;
  }
  const bool first_run = !StoredPointer(run.BoardNum);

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
          << ": Error: " << TemplateFailure(run.Template).view() << "\n";
      return kExitTemplateUnreadable;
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
  if (first_run) {
    out << "kivran has no pointer on board " << run.BoardText.view()
        << " yet: this first run would answer " << reply_count
        << " message(s) of the board's backlog; hmb pointer " << dir
        << " --board " << run.BoardText.view()
        << " --to-top makes it answer only what arrives from now on\n";
  }
  return kExitOk;
}

}  // namespace kivran
