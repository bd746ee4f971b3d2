// hmb check: reads every file of the base as raw bytes, read only, and
// reports what does not fit together. Raw bytes, because the record codecs
// take a length byte above a field's maximum as the maximum, and such bytes
// are among the damage looked for.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "host/host.h"
#include "msgbase/base_state.h"
#include "msgbase/journal.h"
#include "msgbase/records.h"
#include "tools/hmb.h"
#include "tools/hmb_common.h"

namespace kivran {
namespace {

// One file of the base as read.
struct RawFile {
  // A view, not a copy: the characters passed to Read must outlive this struct.
  std::string_view name;
  std::vector<std::uint8_t> bytes = {};
  // 1 rather than 0, so that Records() does not divide by zero on a RawFile that was never filled.
  std::size_t rec_size = 1;
  bool read = false;  // false: it could not be read (a kFile problem)

  // Rounds down: 5 bytes with rec_size 2 are 2 records. The odd byte is left out here and reported
  // by CheckRecordCounts or CheckMailList.
  std::size_t Records() const { return bytes.size() / rec_size; }
  // k must be below Records(); subspan does not check its bounds.
  std::span<const std::uint8_t> Record(std::size_t k) const {
    return std::span(bytes).subspan(k * rec_size, rec_size);
  }
};

// Holds the state of one check and serves for one Run. Run reads the files into the members, then
// CheckIndex fills index_ and the live totals, against which the later steps compare the counters,
// headers, addressees and mail lists. Each step adds to problems_ and carries on, so one damaged
// record does not hide the next.
class Checker {
 public:
  std::vector<Problem> Run();

 private:
  void Report(CheckKind kind, std::string text) {
    problems_.push_back({kind, std::move(text)});
  }
  RawFile Read(std::string_view name, std::size_t rec_size);
  void CheckRecordCounts();
  void CheckIndex();
  void CheckCounters();
  void CheckHeaders();
  void CheckAddressees();
  void CheckMailList(int list);
  void CheckJournal();

  // "position 4 (message 7)" for a live entry, "position 4" for the rest.
  std::string At(std::size_t pos) const;
  // A position past the end of the index is answered with false, so the loops over msghdr.bbs and
  // msgtoidx.bbs may ask about records that have no index entry.
  bool Live(std::size_t pos) const {
    return pos < index_.size() && index_[pos].MsgNum != kDeletedMsgNum;
  }

  std::vector<Problem> problems_;
  RawFile idx_, info_file_, hdr_, toidx_;
  // Whole blocks in msgtxt.bbs; a cut block at the end is not counted, so a message that reaches
  // into it is reported.
  std::uint64_t txt_blocks_ = 0;
  // One element per index record, deleted ones included, so that a subscript here is also the
  // record number in msghdr.bbs and msgtoidx.bbs.
  std::vector<MsgIdx> index_;
  MsgInfo info_;
  // Live messages: their count per board (only boards 1..200), lowest and
  // highest number.
  std::array<int, kBoardCount> active_{};
  int total_ = 0;
  // These two mean something only when total_ is not 0.
  std::int16_t lowest_ = 0;
  std::int16_t highest_ = 0;
};

// A failure is reported here, once, and leaves no bytes, so later loops over the file's records do
// nothing. Code that would draw a conclusion from the emptiness looks at the read flag first, as
// CheckCounters does for the file size.
RawFile Checker::Read(std::string_view name, std::size_t rec_size) {
  RawFile f{.name = name, .rec_size = rec_size};
  std::int16_t r = ReadDataFile(name, &f.bytes);
  if (r != 0) {
    Report(CheckKind::kFile,
           std::string(name) + ": cannot be read: " + CodeText(r));
    f.bytes.clear();
    return f;
  }
  f.read = true;
  return f;
}

// A journal left by a post whose process died: the base may hold part of
// that post until kivran's next run or hmb repair takes it back. An empty
// journal holds nothing.
void Checker::CheckJournal() {
  std::vector<std::uint8_t> bytes;
  if (std::int16_t r = ReadDataFile(kJournalName, &bytes); r != 0) {
    Report(CheckKind::kFile,
           std::string(kJournalName) + ": cannot be read: " + CodeText(r));
    return;
  }
  if (bytes.empty()) return;
  Journal journal;
  std::string why;
  // The answer picks the report: kNone is silent, kCut has its own text, and the rest is settled
  // by whether a reason ends up in why.
  const JournalRead read = DecodeJournal(std::move(bytes), &journal, &why);
  if (read == JournalRead::kNone) return;
  if (read == JournalRead::kCut) {
    Report(CheckKind::kJournal,
           std::string(kJournalName) +
               ": a journal cut short is left (its post wrote nothing of "
               "the base); kivran's next run or hmb repair removes it");
    return;
  }
  // A whole journal can still be unusable, so JournalBreaks supplies the reason, empty when it
  // finds none. Other results keep the reason DecodeJournal gave. Only an empty reason leads to
  // the last report, of a post that did not end.
  if (read == JournalRead::kWhole) why = JournalBreaks(journal);
  if (!why.empty()) {
    Report(CheckKind::kJournal,
           std::string(kJournalName) + ": no journal of kivran's (" + why +
               "): kivran will not open the base while it is there; hmb "
               "repair --discard drops it");
    return;
  }
  Report(CheckKind::kJournal,
         std::string(kJournalName) +
             ": a post that did not end is left; kivran's next run or hmb "
             "repair finishes or takes it back");
}

std::string Checker::At(std::size_t pos) const {
  std::string s = "position " + std::to_string(pos);
  if (Live(pos)) s += " (message " + std::to_string(index_[pos].MsgNum) + ")";
  return s;
}

void Checker::CheckRecordCounts() {
  for (const RawFile* f : {&idx_, &hdr_, &toidx_}) {
    if (std::size_t extra = f->bytes.size() % f->rec_size; extra != 0) {
      Report(CheckKind::kRecordCount,
             std::string(f->name) + ": ends inside a record (" +
                 std::to_string(extra) + " bytes after record " +
                 std::to_string(f->Records()) + ")");
    }
  }
  // Compares whole records, so a file with 10 records and a few stray bytes still agrees with one
  // of exactly 10. A file that could not be read counts as 0 records and brings up this line
  // beside its kFile problem.
  if (idx_.Records() != hdr_.Records() || idx_.Records() != toidx_.Records()) {
    Report(CheckKind::kRecordCount,
           "msgidx.bbs holds " + std::to_string(idx_.Records()) +
               " records, msghdr.bbs " + std::to_string(hdr_.Records()) +
               ", msgtoidx.bbs " + std::to_string(toidx_.Records()) +
               ": the three must hold one record per message");
  }
}

void Checker::CheckIndex() {
  // Tells whether a live message has been seen. Without it the first number would be compared with
  // the initial zeros, and lowest_ would stay 0 for a base that begins at message 5.
  bool any = false;
  std::int16_t previous = 0;
  for (std::size_t pos = 0; pos < idx_.Records(); ++pos) {
    TheHost().CheckBreak();
    MsgIdx e = DecodeMsgIdx(idx_.Record(pos).first<kMsgIdxSize>());
    // Comes before At(pos), which looks the message number up in index_, and before the skip of
    // deleted entries, which must keep their place.
    index_.push_back(e);
    if (e.MsgNum == kDeletedMsgNum) continue;
    std::string at = "msgidx.bbs " + At(pos);
    if (!IsBoard(e.Board)) {
      Report(CheckKind::kRange, at + ": board " + std::to_string(e.Board) +
                                    " is outside 1.." +
                                    std::to_string(kBoardCount));
    } else {
      // Reached only for a valid board, because the number becomes a subscript: board 1 counts in
      // active_[0], board 200 in active_[199]. A message on an invalid board still adds to total_
      // below.
      ++active_[e.Board - 1];
    }
    // The <= also catches a number used twice. previous moves on even after a bad entry, so 5, 9,
    // 7, 8 gives one report, for 7, and 8 is measured against 7.
    if (any && e.MsgNum <= previous) {
      Report(CheckKind::kOrder, at + ": does not come after message " +
                                    std::to_string(previous) +
                                    " (numbers must ascend)");
    }
    if (e.MsgNum < info_.LowMsg || e.MsgNum > info_.HighMsg) {
      Report(CheckKind::kRange,
             at + ": outside LowMsg " + std::to_string(info_.LowMsg) +
                 " .. HighMsg " + std::to_string(info_.HighMsg) +
                 ", so no search finds it");
    }
    lowest_ = any ? std::min(lowest_, e.MsgNum) : e.MsgNum;
    highest_ = any ? std::max(highest_, e.MsgNum) : e.MsgNum;
    previous = e.MsgNum;
    any = true;
    ++total_;
  }
}

void Checker::CheckCounters() {
  const std::size_t size = info_file_.bytes.size();
  // An empty msginfo.bbs passes when no message is live, as in a new base. An unreadable one has
  // already been reported by Read, so its size is not complained about again.
  if (info_file_.read && size != kMsgInfoSize && !(size == 0 && total_ == 0)) {
    Report(CheckKind::kCounter, "msginfo.bbs: holds " + std::to_string(size) +
                                    " bytes; its record has " +
                                    std::to_string(kMsgInfoSize));
  }
  if (info_.TotalMsgs != total_) {
    Report(CheckKind::kCounter, "msginfo.bbs: TotalMsgs is " +
                                    std::to_string(info_.TotalMsgs) +
                                    ", the index holds " +
                                    std::to_string(total_) + " live messages");
  }
  for (int b = 1; b <= kBoardCount; ++b) {
    if (info_.ActiveMsgs[b - 1] != active_[b - 1]) {
      Report(CheckKind::kCounter,
             "msginfo.bbs: ActiveMsgs of board " + std::to_string(b) + " is " +
                 std::to_string(info_.ActiveMsgs[b - 1]) +
                 ", the index holds " + std::to_string(active_[b - 1]));
    }
  }
  // Without live messages lowest_ and highest_ are still 0 and no message numbers, so the limits
  // are not compared.
  if (total_ == 0) return;
  // Only limits that are too narrow count as damage. With the highest live message at 100, a
  // HighMsg of 120 passes and one of 90 is reported; LowMsg below is treated the same way in the
  // other direction.
  if (info_.HighMsg < highest_) {
    Report(CheckKind::kCounter,
           "msginfo.bbs: HighMsg " + std::to_string(info_.HighMsg) +
               " is below the highest message " + std::to_string(highest_) +
               ": a new message would take a number already in use");
  }
  if (info_.LowMsg > lowest_) {
    Report(CheckKind::kCounter,
           "msginfo.bbs: LowMsg " + std::to_string(info_.LowMsg) +
               " is above the lowest message " + std::to_string(lowest_));
  }
}

void Checker::CheckHeaders() {
  for (std::size_t pos = 0; pos < hdr_.Records(); ++pos) {
    TheHost().CheckBreak();
    std::span<const std::uint8_t> raw = hdr_.Record(pos);
    std::string at = "msghdr.bbs " + At(pos);
    for (const LenByteField& field : MsgHdrStrings) {
      // Done before the Live test below, so the length bytes of deleted messages are checked as
      // well.
      if (raw[field.At] > field.Max) {
        Report(CheckKind::kLength,
               at + ": length byte of " + std::string(field.Name) + " is " +
                   std::to_string(raw[field.At]) + ", above its maximum " +
                   std::to_string(field.Max));
      }
    }
    if (!Live(pos)) continue;
    const MsgIdx& e = index_[pos];
    MsgHdr h = DecodeMsgHdr(raw.first<kMsgHdrSize>());
    if (h.MsgNum != e.MsgNum) {
      Report(CheckKind::kHeader,
             at + ": MsgNum is " + std::to_string(h.MsgNum) +
                 ", its index entry says " + std::to_string(e.MsgNum));
    }
    if (h.Board != e.Board) {
      Report(CheckKind::kHeader, at + ": Board is " + std::to_string(h.Board) +
                                     ", its index entry says " +
                                     std::to_string(e.Board));
    }
    // Tested before the sum, because a negative count added to an unsigned number wraps:
    // StartBlock 10 with NumBlocks -1 would give an end of 9 and could pass. For a good count, end
    // is one past the last block: 10 and 3 give 13, which fits in 13 blocks but not in 12.
    if (h.NumBlocks < 0) {
      Report(CheckKind::kText,
             at + ": NumBlocks is " + std::to_string(h.NumBlocks));
    } else if (std::uint64_t end = std::uint64_t{h.StartBlock} + h.NumBlocks;
               end > txt_blocks_) {
      Report(CheckKind::kText, at + ": text blocks " +
                                   std::to_string(h.StartBlock) + ".." +
                                   std::to_string(end - 1) +
                                   " go beyond the end of msgtxt.bbs (" +
                                   std::to_string(txt_blocks_) + " blocks)");
    }
  }
}

void Checker::CheckAddressees() {
  for (std::size_t pos = 0; pos < toidx_.Records(); ++pos) {
    TheHost().CheckBreak();
    std::span<const std::uint8_t> raw = toidx_.Record(pos);
    std::string at = "msgtoidx.bbs " + At(pos);
    // Applies to every record, deleted or not; the comparison of names further down is for live
    // messages that also have a header record.
    if (raw[0] > MsgToIdx::kMax) {
      Report(CheckKind::kLength,
             at + ": length byte is " + std::to_string(raw[0]) +
                 ", above its maximum " + std::to_string(MsgToIdx::kMax));
    }
    // A deleted message's record may hold anything: BBSes overwrite it.
    if (!Live(pos) || pos >= hdr_.Records()) continue;
    MsgToIdx name = DecodeMsgToIdx(raw.first<kMsgToIdxSize>());
    // The header is needed for more than WhoTo: the received marker excuses a record only when the
    // header has kAttrReceived set. Without that bit the marker is compared like any other name.
    MsgHdr h = DecodeMsgHdr(hdr_.Record(pos).first<kMsgHdrSize>());
    // A mail reader that marks a message received puts this in place of
    // the addressee, so that searches by name pass it by.
    if (name == kReceivedMarker && (h.MsgAttr & kAttrReceived) != 0) continue;
    if (name != h.WhoTo) {
      Report(CheckKind::kAddressee, at + ": addressee \"" + name.str() +
                                        "\" differs from the header's WhoTo "
                                        "\"" +
                                        h.WhoTo.str() + "\"");
    }
  }
}

// Needs index_ and hdr_ filled, since an entry is a position in both. It reads its own file, and
// an unreadable one ends the step after Read's report.
void Checker::CheckMailList(int list) {
  std::string_view name = MailListNames[list];
  RawFile f = Read(name, 2);
  if (!f.read) return;
  if (f.bytes.size() % 2 != 0) {
    Report(CheckKind::kOutbound,
           std::string(name) + ": ends in half an entry (" +
               std::to_string(f.bytes.size()) + " bytes)");
  }
  MailList entries = DecodeMailList(f.bytes);
  if (entries.size() > kMailListMaxEntries) {
    Report(CheckKind::kOutbound,
           std::string(name) + ": holds " + std::to_string(entries.size()) +
               " entries, more than " + std::to_string(kMailListMaxEntries));
  }
  const bool netmail = list == kNetmailList;
  std::set<std::int16_t> seen;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    TheHost().CheckBreak();
    std::int16_t pos = entries[k];
    std::string at = std::string(name) + " entry " + std::to_string(k);
    // A repeated entry is reported and then still goes through the tests below, so one entry can
    // give more than one line.
    if (!seen.insert(pos).second) {
      Report(CheckKind::kOutbound,
             at + ": position " + std::to_string(pos) + " is listed again");
    }
    // Positions count from 0: an index of 10 entries allows 0 to 9. Deleted entries are part of
    // index_, so a position that points at one passes this test.
    if (pos < 0 || static_cast<std::size_t>(pos) >= index_.size()) {
      Report(CheckKind::kOutbound, at + ": " + std::to_string(pos) +
                                       " is not a position of the index (" +
                                       std::to_string(index_.size()) +
                                       " entries)");
      continue;
    }
    // msghdr.bbs can be shorter than the index. CheckRecordCounts has reported that already, and
    // Record must not be called past the end.
    if (static_cast<std::size_t>(pos) >= hdr_.Records()) continue;
    MsgHdr h = DecodeMsgHdr(hdr_.Record(pos).first<kMsgHdrSize>());
    // PostMsg lists a message with the netmail bit in netmail.bbs only,
    // and one with the echomail bit (and no netmail bit) in echomail.bbs.
    bool fits = netmail ? (h.MsgAttr & kAttrNetmail) != 0
                        : (h.MsgAttr & kAttrEchoPending) != 0 &&
                              (h.MsgAttr & kAttrNetmail) == 0;
    if (!fits) {
      Report(CheckKind::kOutbound,
             at + ": the message at " + At(pos) + " has MsgAttr " +
                 AttrText(h.MsgAttr) + ", not that of " +
                 (netmail ? "netmail" : "echomail without the netmail bit"));
    }
  }
}

std::vector<Problem> Checker::Run() {
  // Twins first: while two files stand for one, nothing of the base can be
  // read as the BBS reads it, and every other line would be a consequence.
  const std::string& dir = Base().DataPath;
  bool base_twins = false;
  for (int slot = kSlotMsgIdx; slot <= kSlotMsgToIdx; ++slot) {
    std::vector<std::string> twins = NamesLike(dir, BaseFileNames[slot]);
    if (twins.size() < 2) continue;
    Report(CheckKind::kTwin, TwinsText(BaseFileNames[slot], dir, twins));
    base_twins = true;
  }
  // Indexed by kNetmailList and kEchomailList, so those two must stay 0 and 1.
  std::array<bool, 2> list_twins{};
  for (int list : {kNetmailList, kEchomailList}) {
    std::vector<std::string> twins = NamesLike(dir, MailListNames[list]);
    if (twins.size() < 2) continue;
    Report(CheckKind::kTwin, TwinsText(MailListNames[list], dir, twins));
    list_twins[list] = true;
  }
  // Twins of a base file end the whole check, while twins of a mail list only leave that list out
  // further down. Both loops have run by now, so list twins are reported in either case. The
  // explicit move is needed because a member is not moved from by a plain return; it leaves the
  // Checker spent.
  if (base_twins) return std::move(problems_);

  idx_ = Read(BaseFileNames[kSlotMsgIdx], kMsgIdxSize);
  info_file_ = Read(BaseFileNames[kSlotMsgInfo], kMsgInfoSize);
  hdr_ = Read(BaseFileNames[kSlotMsgHdr], kMsgHdrSize);
  toidx_ = Read(BaseFileNames[kSlotMsgToIdx], kMsgToIdxSize);
  std::uint64_t txt_bytes = 0;
  // Only the size is asked for: the checks need the number of blocks, not the text in them.
  if (std::int16_t r = DataFileSize(BaseFileNames[kSlotMsgTxt], &txt_bytes);
      r != 0) {
    Report(CheckKind::kFile, "msgtxt.bbs: cannot be read: " + CodeText(r));
  }
  // Three whole blocks and 10 more bytes give txt_blocks_ 3 and extra 10.
  txt_blocks_ = txt_bytes / kTextBlockSize;
  if (std::uint64_t extra = txt_bytes % kTextBlockSize; extra != 0) {
    Report(CheckKind::kText, "msgtxt.bbs: ends inside a block (" +
                                 std::to_string(extra) + " bytes after block " +
                                 std::to_string(txt_blocks_) + ")");
  }
  // A short msginfo.bbs stands for its bytes followed by zeros, as the
  // base reads it at open.
  std::array<std::uint8_t, kMsgInfoSize> info_raw{};
  // The smaller of the two sizes keeps the copy inside both buffers: a short file leaves the zeros
  // of info_raw in place behind it, and a long one is cut at kMsgInfoSize.
  std::copy_n(info_file_.bytes.begin(),
              std::min(info_file_.bytes.size(), kMsgInfoSize),
              info_raw.begin());
  // Has to be set before CheckIndex, which holds each live number against LowMsg and HighMsg.
  info_ = DecodeMsgInfo(info_raw);

  CheckRecordCounts();
  // Must come before the four steps below: with index_ still empty, no header or addressee would
  // count as live and every list entry would be out of range.
  CheckIndex();
  CheckCounters();
  CheckHeaders();
  CheckAddressees();
  for (int list : {kNetmailList, kEchomailList}) {
    if (!list_twins[list]) CheckMailList(list);
  }
  CheckJournal();
  return std::move(problems_);
}

}  // namespace

// Uses a new Checker for each call, since the totals and index_ only grow. The directory is not an
// argument: Run takes it from Base().DataPath, which must be set by then.
std::vector<Problem> CheckBase() { return Checker().Run(); }

int RunCheck(const CheckOptions& opt, std::ostream& out, std::ostream& err) {
  // Refused before the base is touched, because kivran's words are used only by the preflight, and
  // that runs only with a run_dir.
  if (!opt.kivran_words.empty() && opt.run_dir.empty()) {
    err << "hmb: kivran's options after -- are for a run: give --run-dir "
           "the folder kivran runs from (hmb check --help)\n";
    return kHmbUsage;
  }
  // Comes first because CheckBase has no directory parameter of its own.
  if (!UseExistingBase(opt.dir, err)) return kHmbFailed;
  std::vector<Problem> problems = CheckBase();
  if (!opt.run_dir.empty()) {
    std::vector<Problem> more = CheckRunDir(opt);
    // Appended behind the base's problems, so the preflight's lines are printed last.
    problems.insert(problems.end(), more.begin(), more.end());
  }
  // Counts what makes the command fail. Notes are printed but left out: two kText problems and one
  // kNote give three lines, a count of 2 and kHmbFailed, while a lone kNote still ends in kHmbOk.
  std::size_t count = 0;
  for (const Problem& p : problems) {
    out << p.text << "\n";
    if (p.kind != CheckKind::kNote) ++count;
  }
  if (count != 0) {
    err << "hmb: " << count << " problem(s) in the message base in " << opt.dir
        << (opt.run_dir.empty() ? "" : " or for a run from " + opt.run_dir)
        << "\n";
    return kHmbFailed;
  }
  out << "The message base in " << opt.dir << " is consistent"
      << (opt.run_dir.empty()
              ? ""
              : ", and a run from " + opt.run_dir + " would find what it needs")
      << ".\n";
  return kHmbOk;
}

}  // namespace kivran
