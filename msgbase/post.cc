#include "msgbase/post.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/record_file.h"
#include "linelist/linelist.h"
#include "msgbase/base_state.h"
#include "msgbase/index.h"
#include "msgbase/journal.h"
#include "msgbase/open_base.h"
#include "msgbase/records.h"
#include "msgbase/reply_links.h"
#include "sharing/sharing.h"
#include "strutil/strutil.h"

namespace kivran {

namespace {

// Once its journal holds this much, a group is written and the next post
// begins another.
constexpr std::size_t kGroupJournalBytes = 32 * 1024;
// StartBlock is a uint16: the first block of a text must lie at 65535 or
// below.
constexpr std::uint32_t kMaxStartBlock = 65535;
// The highest message number there is.
constexpr std::int16_t kMaxMsgNum = kInt16Max;
constexpr std::size_t kListEntrySize = 2;

std::int16_t Plus1(std::int16_t v) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(v) + 1u);
}

// Which outbound list a message goes to: netmail before echomail, -1 none.
int ListForAttr(std::uint8_t attr) {
  if ((attr & kAttrNetmail) != 0) return kNetmailList;
  if ((attr & kAttrEchoPending) != 0) return kEchomailList;
  return -1;
}

// The steps of a post, for the sysop's line when one fails.
enum class PostStep {
  kLock,
  kCheck,
  kJournal,
  kAddressee,
  kCounters,
  kIndexEntry,
  kText,
  kHeader,
  kMailList,
  kPointer,
  kExtra,
  kEmptyJournal,
};

// Reads the open list `f` whole: 0 or the code of the size query or the
// read.
std::int16_t ReadListFrom(RecordFile& f, ListState* state) {
  state->exists = true;
  std::vector<std::uint8_t> bytes;
  std::int16_t r = f.SizeInBytes(&state->size);
  if (r == kDosOk && state->size > 0) {
    bytes.resize(state->size);
    r = f.Read(bytes);
  }
  if (r == kDosOk) {
    state->entries = DecodeMailList(bytes);
    for (std::int16_t e : state->entries) {
      state->highest = std::max(state->highest, e);
    }
    if (state->size % kListEntrySize != 0) state->odd_byte = bytes.back();
  }
  return r;
}

// Reads list `list` whole and keeps it open in state->file: 0 (a missing
// list is the empty list) or the code of the open, the size query or the
// read.
std::int16_t ReadList(int list, ListState* state) {
  state->exists = false;
  state->size = 0;
  state->entries.clear();
  state->highest = kInt16Min;
  state->odd_byte = 0;
  std::int16_t r = OpenBaseFile(state->file, MailListNames[list], 1, false);
  if (r == kDosFileNotFound) return kDosOk;
  if (r != kDosOk) return r;
  return ReadListFrom(state->file, state);
}

// Whether `list` holds `pos`; a position above every entry (a new
// message's) is answered without a look.
bool Lists(const ListState& list, std::int16_t pos) {
  return pos <= list.highest &&
         std::find(list.entries.begin(), list.entries.end(), pos) !=
             list.entries.end();
}

bool Lists(const MailList& entries, std::int16_t pos) {
  return std::find(entries.begin(), entries.end(), pos) != entries.end();
}

// What a post changes in memory, kept to put back when it fails. The index
// is not copied: a post appends one entry at IdxCount (growing the table
// perhaps), unless it loads the table anew, which keeps the old one here.
struct MemoryState {
  MsgInfo base_info;
  std::int16_t idx_count = 0;
  std::int16_t idx_capacity = 0;
  MsgIdx entry_at_count;  // the table's entry at IdxCount, when it has one
  std::optional<std::vector<MsgIdx>> replaced_table;
  LastReadRec last_read{};
  bool last_read_dirty = false;
};

MemoryState SaveMemory() {
  const MsgBaseState& base = Base();
  MemoryState saved;
  saved.base_info = base.BaseInfo;
  saved.idx_count = base.IdxCount;
  saved.idx_capacity = base.IdxCapacity;
  saved.last_read = base.LastReadPtrs;
  saved.last_read_dirty = base.LastReadDirty;
  if (base.IdxCount < base.IdxCapacity) {
    saved.entry_at_count = base.IdxTable[base.IdxCount];
  }
  return saved;
}

void RestoreMemory(MemoryState& saved) {
  MsgBaseState& base = Base();
  base.BaseInfo = saved.base_info;
  if (saved.replaced_table) {
    base.IdxTable = std::move(*saved.replaced_table);
  } else {
    // A table grown since holds the same entries below the count.
    base.IdxTable.resize(static_cast<std::size_t>(saved.idx_capacity));
    if (saved.idx_count < saved.idx_capacity) {
      base.IdxTable[saved.idx_count] = saved.entry_at_count;
    }
  }
  base.IdxCount = saved.idx_count;
  base.IdxCapacity = saved.idx_capacity;
  base.LastReadPtrs = saved.last_read;
  base.LastReadDirty = saved.last_read_dirty;
}

// Takes back a change that failed (or was cut by an exhausted heap): the
// files as they were before it (when any was `written`), then its journal
// removed, and the base in memory as `saved` holds it. False when the files
// could not be put back: the journal then stays for the next open or hmb
// repair.
bool TakeBackChange(const Journal& journal, bool written,
                    JournalFileHandle& jnl, MemoryState& saved) {
  ForgetToIdxWindow();
  const bool undone = !written || UndoJournal(journal) == kDosOk;
  if (undone && jnl.IsOpen()) (void)jnl.Remove();
  RestoreMemory(saved);
  saved.replaced_table.reset();
  return undone;
}

// BaseInfo after one more message on `board`.
MsgInfo CountedInfo(MsgInfo info, std::uint8_t board) {
  info.HighMsg = Plus1(info.HighMsg);
  info.TotalMsgs = Plus1(info.TotalMsgs);
  if (IsBoard(board)) {
    info.ActiveMsgs[board - 1] = Plus1(info.ActiveMsgs[board - 1]);
  }
  return info;
}

// The text of `lines`: their characters joined without separators.
void JoinLines(const LineList& lines, std::string* text) {
  text->clear();
  for (const LineNode* node = lines.Head; node != nullptr; node = node->Next) {
    text->append(node->TextView());
  }
}

// The characters of `s` as bytes at `to`, sixteen at a time in a loop of
// fixed length that the compiler makes into vector moves; the end of them.
std::uint8_t* CopyChars(std::string_view s, std::uint8_t* to) {
  constexpr std::size_t kStep = 16;
  std::size_t i = 0;
  for (; i + kStep <= s.size(); i += kStep) {
    // All loads before the stores: the two may lie in the same storage.
    std::array<std::uint8_t, kStep> v{};
    for (std::size_t k = 0; k < kStep; ++k) {
      v[k] = static_cast<std::uint8_t>(s[i + k]);
    }
    for (std::size_t k = 0; k < kStep; ++k) to[i + k] = v[k];
  }
  for (; i < s.size(); ++i) to[i] = static_cast<std::uint8_t>(s[i]);
  return to + s.size();
}

// The text blocks of `text` into *out, one 256-byte record after the other:
// pieces of 255 characters, the last one holding the rest, each record's
// unused bytes zero. Every byte of *out is written (its storage is reused
// from post to post). The number of blocks.
std::int16_t TextRecords(std::string_view text,
                         std::vector<std::uint8_t>* out) {
  constexpr std::size_t kPiece = TextBlock::kMax;
  const std::size_t n = (text.size() + kPiece - 1) / kPiece;
  out->resize(n * kTextBlockSize);
  std::uint8_t* rec = out->data();
  for (std::size_t k = 0; k < n; ++k, rec += kTextBlockSize) {
    const std::string_view piece = text.substr(k * kPiece, kPiece);
    rec[0] = static_cast<std::uint8_t>(piece.size());
    std::uint8_t* end = CopyChars(piece, rec + 1);
    std::fill(end, rec + kTextBlockSize, std::uint8_t{0});
  }
  return static_cast<std::int16_t>(n);
}

// Buffers that each post fills afresh, kept from post to post so that a
// run of replies does not allocate them again.
struct PostBuffers {
  std::string text;                     // the text with its MSGID serial
  std::vector<std::uint8_t> blocks;     // the text blocks, as written
  Journal record;                       // what the post changes
  std::vector<std::uint8_t> journal;    // the bytes of KIVRAN.JNL
  std::vector<std::uint8_t> old_bytes;  // read for the description
};

PostBuffers& Buffers() {
  static PostBuffers* buffers = new PostBuffers;  // outlives every exit
  return *buffers;
}

// The text blocks `text` at record `start` of msgtxt.bbs, the end of the
// file: StartBlock := start. Written in one go, so that a process that dies
// leaves all of the text or none of it.
std::int16_t WriteText(MsgHdr* hdr, std::span<const std::uint8_t> text,
                       std::uint32_t start) {
  if (start > kMaxStartBlock) return kBaseFull;
  hdr->StartBlock = static_cast<std::uint16_t>(start);
  RecordFile& f = Base().BaseFiles[kSlotMsgTxt];
  if (std::int16_t r = f.Seek(start); r != kDosOk) return r;
  if (text.empty()) return kDosOk;
  return f.Write(text);
}

// Opens KIVRAN.JNL by name, created when missing; left closed in *jnl
// when it holds something (a journal of another run to recover first).
// One emptied by zeros is written over from its start by the next post.
std::int16_t OpenJournal(JournalFileHandle* jnl) {
  if (std::int16_t r = jnl->Open(true); r != kDosOk) return r;
  bool nothing = false;
  if (std::int16_t r = jnl->HoldsNothing(&nothing); r != kDosOk) return r;
  if (!nothing) return jnl->Close();
  return kDosOk;
}

// The file of base slot `slot` as its name resolves now, as DOS would, in
// *path: 0; 5 for twins, the cause naming them; or the code of the look.
std::int16_t FileAsNamedNow(int slot, std::string* path) {
  Host& host = TheHost();
  const std::string asked = Base().DataPath + std::string(BaseFileNames[slot]);
  std::int16_t r = host.ResolveDosName(asked, path);
  if (r == kDosAccessDenied) {
    std::vector<std::string> names;
    std::string listed;
    if (host.DosNamesOf(asked, &names) == kDosOk && names.size() > 1) {
      std::sort(names.begin(), names.end());
      for (const std::string& n : names) {
        listed += (listed.empty() ? "" : " and ") + n;
      }
    } else {
      listed = std::string(BaseFileNames[slot]) + " and its twin";
    }
    SetBaseFailure(FailureText("checking " + listed + " in " + Base().DataPath +
                                   ": two files of one name to DOS",
                               r));
    return r;
  }
  if (r != kDosOk) {
    SetBaseFailure(
        FailureText("checking " + std::string(BaseFileNames[slot]), r));
  }
  return r;
}

// Whether each open base file and lastread.bbs is still the file its name
// leads to: a base replaced since the open (copied and renamed over it, as
// rsync and packers do) would take the message into files no one reads.
// 0, -3 with the cause naming the file, or the DOS code of the look.
std::int16_t CheckStillTheBase() {
  MsgBaseState& base = Base();
  Host& host = TheHost();
  for (int slot : {kSlotMsgIdx, kSlotMsgInfo, kSlotMsgHdr, kSlotMsgTxt,
                   kSlotMsgToIdx, kSlotLastRead}) {
    RecordFile& f = base.BaseFiles[slot];
    if (!f.IsOpen()) continue;
    // The name as DOS finds it now: another case of the same file is still
    // the file; a twin beside it leaves no telling which one the BBS uses.
    std::string now;
    if (std::int16_t r = FileAsNamedNow(slot, &now); r != kDosOk) return r;
    // When the name now leads elsewhere, or nowhere, the file was replaced.
    bool same = false;
    if (std::int16_t r = host.SameFile(f.Id(), now, &same); r != kDosOk) {
      SetBaseFailure(
          FailureText("checking " + std::string(BaseFileNames[slot]), r));
      return r;
    }
    if (!same) {
      SetBaseFailure(std::string(BaseFileNames[slot]) + " in " + base.DataPath +
                     " has been replaced since the base was opened");
      return kBaseNotAppendable;
    }
  }
  return kDosOk;
}

// What a post needs to know before its first write.
struct PostPlan {
  std::uint32_t text_start = 0;  // whole records of msgtxt.bbs
  // Bytes of each base file as the first look under the lock found them
  // (or the post before under the same lock left them), and the record of
  // msginfo.bbs read then.
  std::array<std::uint64_t, kBaseSlotCount> sizes{};
  std::array<std::uint8_t, kMsgInfoSize> info_raw{};
  int list = -1;
  ListState* list_before = nullptr;  // the holding's state of that list
  std::int16_t num_blocks = 0;
  // The last 2-byte write to lastread.bbs (the user's pointer), if any.
  std::uint64_t pointer_offset = ~std::uint64_t{0};
  std::array<std::uint8_t, 2> pointer{};
  PostPlan() = default;
  PostPlan(const PostPlan&) = delete;
  PostPlan& operator=(const PostPlan&) = delete;
  // The open file of each file of the description, by its place there;
  // a list or KIVRAN.SEQ that is missing is created by its first write.
  std::vector<RecordFile*> file_of;
  // KIVRAN.SEQ: the post's own, or a group's, which stays open from the
  // description of its first post to its write.
  RecordFile own_serial_file;
  RecordFile* serial_file = &own_serial_file;
  // The failing write, for the sysop's line: its step and file.
  PostStep step = PostStep::kCheck;
  std::string_view step_file;
};

// Brings the base in memory up to what msginfo.bbs (`disk_info`) and the
// index of `count` records hold now, as the open loads them.
std::int16_t ReloadBase(const MsgInfo& disk_info, std::uint32_t count,
                        MemoryState* saved) {
  saved->replaced_table = std::move(Base().IdxTable);
  if (std::int16_t r = LoadIdxTable(count); r != kDosOk) return r;
  Base().BaseInfo = disk_info;
  return kDosOk;
}

// Under the base lock, before any write: brings the base in memory up to
// what other programs added, checks that the message can be appended and
// that there is room, and numbers the header. Writes nothing.
std::int16_t PreparePost(MsgHdr* hdr, PostPlan* plan, MemoryState* saved) {
  MsgBaseState& base = Base();
  Holding& h = TheHolding();
  if (h.known) {
    plan->info_raw = h.info_raw;
    plan->sizes = h.sizes;
  } else {
    RecordFile& info_file = base.BaseFiles[kSlotMsgInfo];
    if (std::int16_t r = info_file.Seek(0); r != kDosOk) return r;
    // A short msginfo.bbs is not an error: it fills the bytes it has, as at
    // the open.
    if (std::int16_t r = info_file.Read(plan->info_raw);
        r != kDosOk && r != kDosReadShort) {
      return r;
    }
    for (int slot = kSlotMsgIdx; slot <= kSlotMsgToIdx; ++slot) {
      if (std::int16_t r = base.BaseFiles[slot].SizeInBytes(&plan->sizes[slot]);
          r != kDosOk) {
        return r;
      }
    }
  }
  const MsgInfo disk_info = h.known ? h.info : DecodeMsgInfo(plan->info_raw);

  auto records = [&](int slot) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(
        plan->sizes[slot] / BaseRecSizes[slot], 0xFFFFFFFFu));
  };
  const std::array<std::uint32_t, 3> counts = {
      records(kSlotMsgIdx), records(kSlotMsgHdr), records(kSlotMsgToIdx)};
  plan->text_start = records(kSlotMsgTxt);

  // Mail readers refuse parallel files of different lengths; fewer records
  // or a lower HighMsg than at the open mean the base was packed or purged.
  std::uint32_t count = counts[0];
  if (counts[1] != count || counts[2] != count) return kBaseNotAppendable;
  if (count < static_cast<std::uint32_t>(base.IdxCount) ||
      disk_info.HighMsg < base.BaseInfo.HighMsg) {
    return kBaseNotAppendable;
  }

  if (disk_info.HighMsg >= kMaxMsgNum ||
      count >= static_cast<std::uint32_t>(kMaxIdxEntries) ||
      plan->text_start > kMaxStartBlock) {
    return kBaseFull;
  }
  auto pos = static_cast<std::int16_t>(count);
  plan->list = ListForAttr(hdr->MsgAttr);
  if (plan->list >= 0) {
    // Opened by name and read each time the lock is taken: a scanner may
    // have emptied or removed it since the last time.
    const auto k = static_cast<std::size_t>(plan->list);
    plan->list_before = &h.lists[k];
    if (!h.list_known[k]) {
      if (std::int16_t r = ReadList(plan->list, plan->list_before);
          r != kDosOk) {
        return r;
      }
      h.list_known[k] = true;
    }
    if (plan->list_before->entries.size() >= kMailListMaxEntries &&
        !Lists(*plan->list_before, pos)) {
      return kBaseFull;
    }
  }

  // Another program has added (or otherwise changed the counters): take the
  // base as it is now, so that the new message goes after theirs.
  // (A record this run's post before left under the same lock is its own.)
  if (count > static_cast<std::uint32_t>(base.IdxCount) ||
      (!h.known && plan->info_raw != EncodeMsgInfo(base.BaseInfo))) {
    if (std::int16_t r = ReloadBase(disk_info, count, saved); r != kDosOk) {
      return r;
    }
  }

  hdr->MsgNum = Plus1(base.BaseInfo.HighMsg);
  // The index must stay in ascending order, or the new number would be
  // found at another message's position.
  for (auto k = static_cast<std::int16_t>(base.IdxCount - 1); k >= 0; --k) {
    std::int16_t num = base.IdxTable[k].MsgNum;
    if (num == kDeletedMsgNum) continue;
    if (num >= hdr->MsgNum) return kBaseNotAppendable;
    break;
  }
  if (base.BaseInfo.LowMsg > hdr->MsgNum) return kBaseNotAppendable;
  return kDosOk;
}

// Describes a region of the post: `bytes` written at `offset` of the file
// `name` (open as `f`, `length` bytes long before the post, `created` when
// the post makes it), over what the file holds there now: read from `f`, or
// taken from `known` (the file's bytes from `offset` on, as read under this
// lock) when that holds them.
std::int16_t Describe(Journal* journal, PostPlan* plan, std::string_view name,
                      RecordFile* f, bool created, std::uint64_t length,
                      RegionKind kind, std::uint64_t offset,
                      std::span<const std::uint8_t> bytes,
                      std::span<const std::uint8_t> known = {}) {
  const std::size_t file =
      journal->FileNamed(name, static_cast<std::uint32_t>(length), created);
  if (plan->file_of.size() <= file) plan->file_of.resize(file + 1);
  plan->file_of[file] = f;
  const std::uint64_t before = journal->Files[file].LengthBefore;
  std::span<const std::uint8_t> old_bytes;
  std::vector<std::uint8_t>& read = Buffers().old_bytes;
  if (offset < before) {
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(before - offset, bytes.size()));
    if (n <= known.size()) {
      old_bytes = known.first(n);
    } else {
      read.resize(n);
      std::size_t got = 0;
      if (std::int16_t r = TheHost().ReadAt(f->Id(), offset, read, &got);
          r != kDosOk) {
        return r;
      }
      if (got != n) return kDosReadShort;
      old_bytes = read;
    }
  }
  journal->AddRegion(file, kind, static_cast<std::uint32_t>(offset), old_bytes,
                     bytes);
  return kDosOk;
}

// KIVRAN.SEQ's part of a linked post: the serial over its start and, for a
// file that held more, the cut to those 10 bytes. In a group, after its
// first linked post (`kept`: the 10 bytes that post left), the file is
// those bytes and nothing more.
std::int16_t DescribeSerial(
    std::uint32_t serial, PostPlan* plan, Journal* journal,
    const std::array<std::uint8_t, kSerialFileSize>* kept = nullptr) {
  RecordFile& f = *plan->serial_file;
  if (kept != nullptr) {
    return Describe(journal, plan, kSerialFileName, &f, false, kSerialFileSize,
                    RegionKind::kSerial, 0, EncodeSerialFile(serial), *kept);
  }
  std::int16_t r = OpenBaseFile(f, kSerialFileName, 1, false);
  // A missing file is created by the post's write, not before the journal.
  if (r != kDosOk && r != kDosFileNotFound) return r;
  const bool created = r == kDosFileNotFound;
  std::uint64_t length = 0;
  if (!created && (r = f.SizeInBytes(&length)) != kDosOk) return r;
  // Its bytes past the serial go into the journal.
  if (length > kMaxJournalBytes) return kBaseFull;
  const std::array<std::uint8_t, kSerialFileSize> bytes =
      EncodeSerialFile(serial);
  if ((r = Describe(journal, plan, kSerialFileName, &f, created, length,
                    RegionKind::kSerial, 0, bytes)) != kDosOk) {
    return r;
  }
  if (length <= kSerialFileSize) return kDosOk;
  std::vector<std::uint8_t> cut(static_cast<std::size_t>(length) -
                                kSerialFileSize);
  std::size_t got = 0;
  if ((r = TheHost().ReadAt(f.Id(), kSerialFileSize, cut, &got)) != kDosOk) {
    return r;
  }
  if (got != cut.size()) return kDosReadShort;
  journal->AddCut(journal->Files.size() - 1, kSerialFileSize, cut);
  return kDosOk;
}

// What the post of `hdr` (numbered) with `text` will write, in the order of
// its writes, with what each region holds now: the addressee, the counters,
// the index entry, the text, the header, the outbound-list entry, the
// user's pointer, the answered header's link and KIVRAN.SEQ. Reads only.
std::int16_t DescribePost(
    MsgHdr* hdr, std::string_view text, std::int16_t answered,
    const LinkPlan& links, PostPlan* plan, Journal* journal,
    const std::array<std::uint8_t, kSerialFileSize>* kept_serial = nullptr) {
  MsgBaseState& base = Base();
  const auto at = static_cast<std::uint64_t>(base.IdxCount);
  auto describe = [&](int slot, RegionKind kind, std::uint64_t offset,
                      std::span<const std::uint8_t> bytes,
                      std::span<const std::uint8_t> known = {}) {
    return Describe(journal, plan, BaseFileNames[slot], &base.BaseFiles[slot],
                    false, plan->sizes[slot], kind, offset, bytes, known);
  };
  std::int16_t r;
  // Counted in: under the same lock after another post, the record that
  // post left with the three counts raised (what encoding the counted
  // record gives, without encoding it all again).
  std::array<std::uint8_t, kMsgInfoSize> info_new;
  if (TheHolding().known && plan->info_raw == TheHolding().info_raw) {
    const MsgInfo counted = CountedInfo(base.BaseInfo, hdr->Board);
    info_new = plan->info_raw;
    PutInt16(info_new, 2, counted.HighMsg);
    PutInt16(info_new, 4, counted.TotalMsgs);
    if (IsBoard(hdr->Board)) {
      PutInt16(info_new, 6 + 2 * (hdr->Board - 1),
               counted.ActiveMsgs[hdr->Board - 1]);
    }
  } else {
    info_new = EncodeMsgInfo(CountedInfo(base.BaseInfo, hdr->Board));
  }
  if ((r = describe(kSlotMsgToIdx, RegionKind::kAddressee, at * kMsgToIdxSize,
                    EncodeMsgToIdx(MsgToIdx(hdr->WhoTo)))) != kDosOk ||
      (r = describe(kSlotMsgInfo, RegionKind::kCounters, 0, info_new,
                    plan->info_raw)) != kDosOk ||
      (r = describe(kSlotMsgIdx, RegionKind::kIndexEntry, at * kMsgIdxSize,
                    EncodeMsgIdx({.MsgNum = hdr->MsgNum,
                                  .Board = hdr->Board}))) != kDosOk) {
    return r;
  }
  std::vector<std::uint8_t>& blocks = Buffers().blocks;
  plan->num_blocks = TextRecords(text, &blocks);
  hdr->NumBlocks = plan->num_blocks;
  hdr->StartBlock = static_cast<std::uint16_t>(plan->text_start);
  if ((!blocks.empty() &&
       (r = describe(kSlotMsgTxt, RegionKind::kText,
                     std::uint64_t{plan->text_start} * kTextBlockSize,
                     blocks)) != kDosOk) ||
      (r = describe(kSlotMsgHdr, RegionKind::kHeader, at * kMsgHdrSize,
                    EncodeMsgHdr(*hdr))) != kDosOk) {
    return r;
  }
  if (plan->list >= 0 && !Lists(*plan->list_before, base.IdxCount)) {
    ListState& list = *plan->list_before;
    std::array<std::uint8_t, kListEntrySize> rec{};
    PutInt16(rec, 0, base.IdxCount);
    // After the last whole entry: a stray odd byte is no entry and is
    // written over.
    const std::array<std::uint8_t, 1> odd = {list.odd_byte};
    if ((r = Describe(journal, plan, MailListNames[plan->list], &list.file,
                      !list.exists, list.size, RegionKind::kListEntry,
                      list.entries.size() * kListEntrySize, rec, odd)) !=
        kDosOk) {
      return r;
    }
  }
  if (answered != 0 && IsBoard(hdr->Board) && base.UseLastRead) {
    std::array<std::uint8_t, 2> ptr{};
    PutInt16(ptr, 0, answered);
    // Under the same lock, the pointer holds what the post before wrote.
    const Holding& h = TheHolding();
    const std::uint64_t offset = PointerOffset(hdr->Board);
    std::span<const std::uint8_t> known;
    if (h.known && h.pointer_offset == offset) known = h.pointer;
    if (!h.known && (r = base.BaseFiles[kSlotLastRead].SizeInBytes(
                         &plan->sizes[kSlotLastRead])) != kDosOk) {
      return r;
    }
    if ((r = describe(kSlotLastRead, RegionKind::kPointer, offset, ptr,
                      known)) != kDosOk) {
      return r;
    }
    plan->pointer_offset = offset;
    plan->pointer = ptr;
  }
  if (links.BackLinkPos >= 0) {
    std::array<std::uint8_t, 2> link{};
    PutInt16(link, 0, hdr->MsgNum);
    if ((r = describe(kSlotMsgHdr, RegionKind::kLink, BackLinkOffset(links),
                      link)) != kDosOk) {
      return r;
    }
  }
  if (links.Serial) {
    return DescribeSerial(*links.Serial, plan, journal, kept_serial);
  }
  return kDosOk;
}

// The step and file of a region's write, for the sysop's line.
PostStep StepOf(RegionKind kind) {
  switch (kind) {
    case RegionKind::kAddressee:
      return PostStep::kAddressee;
    case RegionKind::kCounters:
      return PostStep::kCounters;
    case RegionKind::kIndexEntry:
      return PostStep::kIndexEntry;
    case RegionKind::kText:
      return PostStep::kText;
    case RegionKind::kHeader:
      return PostStep::kHeader;
    case RegionKind::kListEntry:
      return PostStep::kMailList;
    case RegionKind::kPointer:
      return PostStep::kPointer;
    default:
      return PostStep::kExtra;
  }
}

// The writes of a description, made by walking it in order: each region's
// new bytes at its offset (a cut cuts the file there), the file of region
// place k being file_of[k]; a list or KIVRAN.SEQ that is missing is created
// by its write. In a group's description, a run of regions of one kind
// whose places follow each other is one write of their bytes (gathered in
// *joined), and a place that several posts write (the counters, the
// pointer, the serial) gets the last one's bytes. *step and *file: the
// write under way, for the sysop's line when it fails.
std::int16_t WriteRegions(const Journal& j,
                          const std::vector<RecordFile*>& file_of,
                          std::vector<std::uint8_t>* joined, PostStep* step,
                          std::string_view* file) {
  Host& host = TheHost();
  const std::vector<JournalRegion>& r = j.Regions;
  for (std::size_t k = 0; k < r.size();) {
    const JournalRegion& a = r[k];
    std::size_t end = k + 1;
    auto same_run = [&](std::size_t m) {
      return r[m].File == a.File && r[m].Kind == a.Kind;
    };
    while (end < r.size() && same_run(end) && r[end].Offset == a.Offset) ++end;
    const bool chain = end > k + 1;
    if (!chain) {
      while (end < r.size() && same_run(end) &&
             r[end].Offset == r[end - 1].Offset + r[end - 1].NewLength) {
        ++end;
      }
    }
    const JournalFile& jf = j.Files[a.File];
    RecordFile& f = *file_of[a.File];
    *step = StepOf(a.Kind);
    *file = jf.Name;
    std::int16_t rc = kDosOk;
    if (!f.IsOpen()) rc = OpenBaseFile(f, jf.Name, 1, true);
    if (rc == kDosOk) {
      if (a.Kind == RegionKind::kCut) {
        rc = host.Truncate(f.Id(), a.Offset);
      } else if (chain || end == k + 1) {
        rc = host.WriteAt(f.Id(), a.Offset, j.NewOf(r[end - 1]));
      } else {
        joined->clear();
        for (std::size_t m = k; m < end; ++m) {
          const std::span<const std::uint8_t> bytes = j.NewOf(r[m]);
          joined->insert(joined->end(), bytes.begin(), bytes.end());
        }
        rc = host.WriteAt(f.Id(), a.Offset, *joined);
      }
    }
    if (rc != kDosOk) return rc;
    k = end;
  }
  return kDosOk;
}

// The post's writes (WriteRegions), then the files opened for the post
// alone are closed; a failing close fails the post.
std::int16_t WalkPost(const Journal& journal, PostPlan* plan) {
  // Each region of one post is of a kind of its own: nothing is joined.
  std::vector<std::uint8_t> unused;
  if (std::int16_t r = WriteRegions(journal, plan->file_of, &unused,
                                    &plan->step, &plan->step_file);
      r != kDosOk) {
    return r;
  }
  // A list stays open while the lock is kept for the next post.
  if (plan->list >= 0 && !TheHolding().keep &&
      plan->list_before->file.IsOpen()) {
    plan->step = PostStep::kMailList;
    plan->step_file = MailListNames[plan->list];
    if (std::int16_t r = plan->list_before->file.Close(); r != kDosOk) {
      return r;
    }
  }
  if (plan->serial_file->IsOpen()) {
    plan->step = PostStep::kExtra;
    plan->step_file = kSerialFileName;
    if (std::int16_t r = plan->serial_file->Close(); r != kDosOk) return r;
  }
  return kDosOk;
}

// After the walk: the base in memory as the post left the files (the
// index entry, the counters, the scan's window of msgtoidx.bbs, the list
// read under the lock, the pointer).
void NoteThePostInMemory(const MsgHdr& hdr, std::int16_t answered,
                         PostPlan* plan) {
  MsgBaseState& base = Base();
  const std::int16_t pos = base.IdxCount;
  NoteToIdxWrite(static_cast<std::uint32_t>(pos),
                 EncodeMsgToIdx(MsgToIdx(hdr.WhoTo)));
  base.BaseInfo = CountedInfo(base.BaseInfo, hdr.Board);
  SetIdxCount(static_cast<std::int16_t>(pos + 1));
  base.IdxTable[pos] = {.MsgNum = hdr.MsgNum, .Board = hdr.Board};
  if (plan->list >= 0 && !Lists(*plan->list_before, pos)) {
    ListState& list = *plan->list_before;
    list.exists = true;
    list.entries.push_back(pos);
    list.highest = std::max(list.highest, pos);
    list.size = std::max<std::uint64_t>(list.size,
                                        list.entries.size() * kListEntrySize);
    list.odd_byte = 0;
  }
  if (answered != 0) SetLastRead(hdr.Board, answered);
}

// After a post that went well under the lock: the sizes and the msginfo.bbs
// record it left, for the next post under the same lock.
void NoteWhatThePostLeft(const Journal& journal, const PostPlan& plan) {
  Holding& h = TheHolding();
  h.sizes = plan.sizes;
  // The base files of the description are those whose open file is the
  // base's own.
  const MsgBaseState& base = Base();
  for (std::size_t k = 0; k < journal.Files.size(); ++k) {
    const RecordFile* f = k < plan.file_of.size() ? plan.file_of[k] : nullptr;
    for (int slot : {kSlotMsgIdx, kSlotMsgInfo, kSlotMsgHdr, kSlotMsgTxt,
                     kSlotMsgToIdx, kSlotLastRead}) {
      if (f == &base.BaseFiles[slot]) {
        h.sizes[slot] = journal.Files[k].LengthAfter;
      }
    }
  }
  h.info = Base().BaseInfo;
  // The record as the post's counters region wrote it (the last one of the
  // description is this post's).
  const auto counters = std::find_if(
      journal.Regions.rbegin(), journal.Regions.rend(),
      [](const JournalRegion& g) {
        return g.Kind == RegionKind::kCounters && g.NewLength == kMsgInfoSize;
      });
  if (counters != journal.Regions.rend()) {
    const std::span<const std::uint8_t> raw = journal.NewOf(*counters);
    std::copy(raw.begin(), raw.end(), h.info_raw.begin());
  } else {
    h.info_raw = EncodeMsgInfo(h.info);
  }
  // The pointer's bytes as this post wrote them, if it did.
  h.pointer_offset = plan.pointer_offset;
  h.pointer = plan.pointer;
  h.known = true;
}

// The file of each step, for the sysop's line.
std::string_view StepFile(PostStep step, int list) {
  switch (step) {
    case PostStep::kLock:
      return BaseFileNames[kSlotMsgInfo];
    case PostStep::kAddressee:
      return BaseFileNames[kSlotMsgToIdx];
    case PostStep::kCounters:
      return BaseFileNames[kSlotMsgInfo];
    case PostStep::kIndexEntry:
      return BaseFileNames[kSlotMsgIdx];
    case PostStep::kText:
      return BaseFileNames[kSlotMsgTxt];
    case PostStep::kHeader:
      return BaseFileNames[kSlotMsgHdr];
    case PostStep::kMailList:
      return MailListNames[list < 0 ? 0 : list];
    case PostStep::kPointer:
      return BaseFileNames[kSlotLastRead];
    default:
      return kJournalName;
  }
}

// Every file of the data path that a post opens by name.
std::array<std::string_view, 10> FilesAPostOpens() {
  return {BaseFileNames[kSlotMsgIdx],
          BaseFileNames[kSlotMsgInfo],
          BaseFileNames[kSlotMsgHdr],
          BaseFileNames[kSlotMsgTxt],
          BaseFileNames[kSlotMsgToIdx],
          BaseFileNames[kSlotLastRead],
          MailListNames[0],
          MailListNames[1],
          kSerialFileName,
          kJournalName};
}

std::string_view StepDoing(PostStep step) {
  switch (step) {
    case PostStep::kLock:
      return "taking the base lock on";
    case PostStep::kCheck:
      return "checking";
    case PostStep::kJournal:
      return "writing the journal";
    case PostStep::kAddressee:
      return "writing the addressee to";
    case PostStep::kCounters:
      return "counting the message in";
    case PostStep::kIndexEntry:
      return "writing the index entry to";
    case PostStep::kText:
      return "writing the text to";
    case PostStep::kHeader:
      return "writing the header to";
    case PostStep::kMailList:
      return "adding the message to";
    case PostStep::kPointer:
      return "storing the pointer in";
    case PostStep::kExtra:
      return "writing";
    case PostStep::kEmptyJournal:
      return "emptying the journal";
  }
  return "posting to";
}

// The sysop's cause for a failing write of `step` on `file`.
std::string StepFailure(PostStep step, std::string_view file, std::int16_t r) {
  const std::string doing =
      std::string(StepDoing(step)) + " " + std::string(file);
  return step == PostStep::kLock ? LockFailureText(doing, r)
                                 : FailureTextFor(doing, file, r);
}

// Whether the user's pointer of `board`, read again under the lock, shows
// `answered` handled by another run or program. Read once a holding: while
// the lock is held no other program moves it, and this run's own writes
// are noted as they are made (NoteOwnPointer).
std::int16_t CheckHandled(std::uint8_t board, std::int16_t answered,
                          bool* handled) {
  Holding& h = TheHolding();
  const bool looked = h.pointer_looked && h.pointer_board == board;
  std::int16_t found = h.pointer_found;
  std::int16_t r = HandledElsewhere(board, answered, handled, &found,
                                    looked ? &h.pointer_found : nullptr);
  if (r == kDosOk) {
    h.pointer_looked = true;
    h.pointer_board = board;
    h.pointer_found = found;
  }
  return r;
}

// A post under the lock wrote `answered` as the user's pointer of `board`.
void NoteOwnPointer(std::uint8_t board, std::int16_t answered) {
  NotePointerStored(board, answered);
  Holding& h = TheHolding();
  if (h.pointer_looked && h.pointer_board == board) h.pointer_found = answered;
}

// Numbers the post of `hdr` under the lock and describes it into `journal`
// (after what it holds): the base brought up to date, the links and the
// serial of a linked reply (`kept_serial`: KIVRAN.SEQ as the group's post
// before left it), the text with its serial. *serial: the serial taken.
// Reads only.
std::int16_t DescribeInto(
    MsgHdr* hdr, std::string_view text, const PostExtras& extras,
    const std::array<std::uint8_t, kSerialFileSize>* kept_serial,
    PostPlan* plan, MemoryState* saved, Journal* journal,
    std::optional<std::uint32_t>* serial) {
  std::int16_t r = PreparePost(hdr, plan, saved);
  LinkPlan links;
  if (r == kDosOk && (extras.link || extras.serial_at)) {
    const std::int16_t answered =
        extras.link ? extras.answered : std::int16_t{0};
    const bool take_serial = extras.serial_at.has_value();
    r = PlanLinks(answered, take_serial && kept_serial == nullptr, hdr, &links);
    if (r == kDosOk && take_serial && kept_serial != nullptr) {
      links.Serial = NextSerial(DecodeSerialFile(*kept_serial),
                                TheHost().LocalNow().unix_time);
    }
    if (r == kDosOk && links.Serial) {
      std::string& with_serial = Buffers().text;
      with_serial.assign(text);
      PutSerial(&with_serial, *extras.serial_at, *links.Serial);
      text = with_serial;
    }
  }
  *serial = links.Serial;
  if (r != kDosOk) return r;
  return DescribePost(hdr, text, extras.answered, links, plan, journal,
                      kept_serial);
}

// Posts described under the kept lock and not yet written: a group, one
// change. Each post is described over what the ones before it left (the
// holding notes the sizes, counters, pointer and serial as each leaves
// them, the base in memory counts each in), so that the group's journal
// keeps each post's part of every region; the group is written when the
// holding ends, when a post cannot join it, or when asked.
struct HeldPost {
  MsgHdr hdr;  // as given, to be posted again alone
  std::string text;
  PostExtras extras;
};

struct Group {
  std::uint16_t posts = 0;
  std::int16_t first_num = 0;
  MemoryState saved;  // the base in memory before its first post
  Journal journal;
  std::vector<RecordFile*> file_of;
  RecordFile serial_file;
  bool serial_known = false;
  std::array<std::uint8_t, kSerialFileSize> serial{};
  std::size_t encoded = 0;  // bytes of its journal
  // The last post's board and answered message, for the pointer.
  std::uint8_t board = 0;
  std::int16_t answered = 0;
  std::vector<HeldPost> held;  // the first `posts` are the group's
  // What became of the posts of the last group written.
  bool outcome_ready = false;
  GroupOutcome outcome;
  std::vector<std::uint8_t> joined;   // a run of records, as written
  std::vector<JournalRegion> sorted;  // the regions in the order of kinds
};

Group& TheGroup() {
  static Group* group = new Group;  // outlives every exit
  return *group;
}

// The regions in the order of their kinds, each kind's in the order they
// were described (the order of the posts): one pass to count, one to place.
void SortByKind(std::vector<JournalRegion>* regions,
                std::vector<JournalRegion>* scratch) {
  constexpr std::size_t kKinds = 256;
  std::array<std::size_t, kKinds + 1> at{};
  for (const JournalRegion& g : *regions)
    ++at[static_cast<std::size_t>(g.Kind) + 1];
  for (std::size_t k = 1; k <= kKinds; ++k) at[k] += at[k - 1];
  scratch->resize(regions->size());
  for (const JournalRegion& g : *regions) {
    (*scratch)[at[static_cast<std::size_t>(g.Kind)]++] = g;
  }
  regions->swap(*scratch);
}

// Whether the group written last had a reply that could not be posted, and
// its outcome has not been taken yet.
bool GroupFailed() {
  const Group& g = TheGroup();
  // While its posts are posted again, those not yet posted are no failure.
  return g.outcome_ready && !TheHolding().settling &&
         std::any_of(g.outcome.results.begin(), g.outcome.results.end(),
                     [](std::int16_t r) {
                       return r != kDosOk && r != kHandledByAnother;
                     });
}

// Bytes that region `g` takes in the journal's encoding.
std::size_t EncodedRegionBytes(const JournalRegion& g) {
  constexpr std::size_t kRegionHead = 1 + 1 + 2 + 4 + 4 + 4;
  return kRegionHead + g.OldLength + g.NewLength;
}

std::size_t EncodedFileBytes(const JournalFile& f) {
  return 1 + f.Name.size() + 1 + 4 + 4;
}

// The group's writes (WriteRegions), then KIVRAN.SEQ closed.
std::int16_t WalkGroup(Group& g, PostStep* step, std::string_view* file) {
  if (std::int16_t rc =
          WriteRegions(g.journal, g.file_of, &g.joined, step, file);
      rc != kDosOk) {
    return rc;
  }
  if (g.serial_file.IsOpen()) {
    *step = PostStep::kExtra;
    *file = kSerialFileName;
    if (std::int16_t rc = g.serial_file.Close(); rc != kDosOk) return rc;
  }
  return kDosOk;
}

// Writes the group held under the lock as one change: its regions put in
// the order of their kinds (each kind's regions in the order of the posts),
// one journal, each file's writes, the journal emptied. A group whose write
// fails is taken back whole, the lock let go, and its posts are posted
// again one at a time, up to the first that fails, so that what stays
// posted is what would without groups. The outcome says what became of
// each post.
void WriteGroup() {
  Group& g = TheGroup();
  Holding& h = TheHolding();
  h.write_held = nullptr;
  const std::uint16_t n = g.posts;
  if (n == 0) return;
  g.posts = 0;
  // Written or taken back, its records are what the file holds.
  ForgetHeldToIdx();
  g.outcome.results.assign(n, kDosOk);
  g.outcome.failure.clear();
  g.outcome_ready = true;
  Journal& j = g.journal;
  SortByKind(&j.Regions, &g.sorted);
  j.Posts = n;
  PostStep step = PostStep::kJournal;
  std::string_view file = kJournalName;
  bool written = false;
  // Taken back whole; should that fail too, the journal stays for the next
  // open or hmb repair.
  auto take_back = [&] {
    const bool undone = TakeBackChange(j, written, h.jnl, g.saved);
    if (g.serial_file.IsOpen()) (void)g.serial_file.Close();
    return undone;
  };
  std::int16_t r = kDosOk;
  try {
    std::vector<std::uint8_t>& bytes = Buffers().journal;
    EncodeJournal(j, &bytes);
    r = bytes.size() > kMaxJournalBytes ? kBaseFull : h.jnl.Store(bytes);
    if (r == kDosOk) {
      written = true;
      r = WalkGroup(g, &step, &file);
    }
    if (r == kDosOk) {
      step = PostStep::kEmptyJournal;
      file = kJournalName;
      r = h.jnl.Zero();
    }
  } catch (...) {
    // An exhausted heap stops the program between two writes: the group is
    // taken back, and none of its posts counts as posted (the pointer in
    // memory goes back with them).
    (void)take_back();
    std::fill(g.outcome.results.begin(), g.outcome.results.end(), kNotPosted);
    throw;
  }
  if (r == kDosOk) {
    if (g.answered != 0 && Base().UseLastRead) {
      NoteOwnPointer(g.board, g.answered);
    }
    return;
  }
  // Taken back whole, as a failed post is; when even that fails, the
  // group's first post is the one that failed. A group of one post is that
  // post: its failure is the post's.
  const std::string cause =
      r == kBaseFull ? "the message base has no room for another message (" +
                           std::to_string(r) + ")"
                     : StepFailure(step, file, r);
  const bool undone = take_back();
  ReleaseHolding();
  if (!undone || n == 1) {
    std::fill(g.outcome.results.begin(), g.outcome.results.end(), kNotPosted);
    g.outcome.results[0] = r;
    g.outcome.failure = cause;
    SetBaseFailure(cause);
    return;
  }
  h.settling = true;
  // Each post counts as not posted until it is posted again: a stop in the
  // middle (a stop signal while one waits for the lock) leaves the outcome
  // saying which were.
  std::fill(g.outcome.results.begin(), g.outcome.results.end(), kNotPosted);
  for (std::uint16_t k = 0; k < n; ++k) {
    HeldPost& post = g.held[k];
    MsgHdr hdr = post.hdr;
    const std::int16_t got = PostMsg(&hdr, post.text, post.extras);
    g.outcome.results[k] = got;
    if (got != kDosOk && got != kHandledByAnother) {
      g.outcome.failure = LastBaseFailure();
      break;
    }
  }
  h.settling = false;
}

}  // namespace

void StampNow(LenStr<5>* time, LenStr<8>* date) {
  // One reading of the clock: time and date of the same moment, also at
  // midnight.
  DateTime now = TheHost().LocalNow();
  *time = TimeText(now.hour, now.minute);
  *date = DateText(now.month, now.day, now.year);
}

void InitHeader(MsgHdr* hdr, std::string_view from, std::string_view to,
                std::string_view subject, std::uint8_t board, BoardKind kind) {
  *hdr = MsgHdr{};
  hdr->MsgNum = Plus1(Base().BaseInfo.HighMsg);
  hdr->WhoFrom = from;
  hdr->WhoTo = to;
  hdr->Subject = subject;
  StampNow(&hdr->PostTime, &hdr->PostDate);
  hdr->Board = board;
  std::size_t k = std::min<std::size_t>(kind, kLocalBoard);
  hdr->MsgAttr = DefaultMsgAttr[k];
  hdr->NetAttr = DefaultNetAttr[k];
}

std::int16_t PostMsg(MsgHdr* hdr, const LineList& lines,
                     const PostExtras& extras) {
  std::string text;
  JoinLines(lines, &text);
  return PostMsg(hdr, std::string_view(text), extras);
}

std::int16_t PostMsg(MsgHdr* hdr, std::string_view text,
                     const PostExtras& extras) {
  MsgBaseState& base = Base();
  RecordFile& info_file = base.BaseFiles[kSlotMsgInfo];
  PostPlan plan;
  PostStep step = PostStep::kLock;
  // The sysop's line for a failure of `step`.
  auto failed = [&](std::int16_t r) {
    if (r == kBaseNotAppendable) {
      // A cause already given (a file replaced) stands as it is.
      if (LastBaseFailure().empty()) {
        SetBaseFailure(
            "the message base was changed so that it cannot be appended to "
            "(-3)");
      }
    } else if (r == kBaseFull) {
      SetBaseFailure("the message base has no room for another message (" +
                     std::to_string(r) + ")");
    } else if (step == PostStep::kCheck) {
      // A check that named its file (twins of a base file) stands as it is.
      // Otherwise: the look under the lock opens every file a post may
      // write, and a 5 from twins names the file.
      if (LastBaseFailure().empty()) {
        constexpr std::string_view kDoing = "reading the message base";
        std::string text = FailureText(kDoing, r);
        for (std::string_view name : FilesAPostOpens()) {
          std::string named = FailureTextFor(kDoing, name, r);
          if (named != text) {
            text = std::move(named);
            break;
          }
        }
        SetBaseFailure(std::move(text));
      }
    } else {
      const std::string file = step == PostStep::kExtra
                                   ? std::string(plan.step_file)
                                   : std::string(StepFile(step, plan.list));
      SetBaseFailure(StepFailure(step, file, r));
    }
    return r;
  };
  // A group held under the lock goes first, in its order; after one of its
  // replies failed, nothing more is posted (the run stops there, as it
  // would have without groups).
  WriteGroup();
  if (GroupFailed()) return kNotPosted;
  SetBaseFailure("");
  if (!base.BaseOpen || !info_file.IsOpen()) {
    step = PostStep::kCheck;
    return failed(kDosFileNotOpen);
  }
  Holding& h = TheHolding();
  // A lock kept since an earlier post goes once it has been held long
  // enough or a peer has asked for it (mbunlock.now); the lines kept while
  // it was held go out before it is asked for again.
  if (h.held && HoldingDue(/*look_at_request=*/true)) LetGoOfBaseLock();
  // However the post ends, the lock goes, unless it went well and the run
  // keeps the lock for its next post.
  HoldingEnd end;
  JournalFileHandle& jnl = h.jnl;
  base.JournalUsed = true;  // the close removes it when it is empty
  if (!h.held) {
    if (std::int16_t r = TakeKeptBaseLock(); r != kDosOk) {
      step = PostStep::kLock;
      return failed(r);
    }
    step = PostStep::kCheck;
    // Its failures give their own cause.
    if (std::int16_t r = CheckStillTheBase(); r != kDosOk) return r;
    // The journal, opened by name each time the lock is taken. One that is
    // not empty was left by a run that died while this one was open: the
    // base is brought back first, as the open does.
    step = PostStep::kJournal;
    if (std::int16_t r = OpenJournal(&jnl); r != kDosOk) return failed(r);
    if (!jnl.IsOpen()) {
      if (std::int16_t r = RecoverJournal(); r != kDosOk) return r;
      if (std::int16_t r = OpenJournal(&jnl); r != kDosOk) return failed(r);
      if (!jnl.IsOpen()) return failed(kDosAccessDenied);
    }
  }
  step = PostStep::kCheck;
  // Another run (or the BBS) may have answered the message meanwhile.
  bool handled = false;
  if (extras.answered != 0) {
    if (std::int16_t r = CheckHandled(hdr->Board, extras.answered, &handled);
        r != kDosOk) {
      return failed(r);
    }
  }
  if (handled) {
    end.keep = h.keep;
    return kHandledByAnother;
  }

  MemoryState saved = SaveMemory();
  Journal& journal = Buffers().record;
  journal.Clear();
  bool written = false;  // the first base write may have happened
  // Readers refuse a base whose parallel files differ in length: a post that
  // fails takes back all that it wrote. Should that fail too, the journal
  // stays for the next open or hmb repair.
  // Once the base is as it was, the journal goes too, so that a failed
  // post leaves the directory as it found it.
  auto take_back = [&] { (void)TakeBackChange(journal, written, jnl, saved); };
  std::int16_t r = kDosOk;
  try {
    // Describe: numbered under the lock, then what the answered header and
    // KIVRAN.SEQ say for a linked reply, and the text with its serial.
    std::optional<std::uint32_t> serial;
    r = DescribeInto(hdr, text, extras, nullptr, &plan, &saved, &journal,
                     &serial);
    // Journal: the description whole before the first base write; a post
    // that would need more than a journal holds is not made.
    if (r == kDosOk) {
      step = PostStep::kJournal;
      std::vector<std::uint8_t>& bytes = Buffers().journal;
      EncodeJournal(journal, &bytes);
      r = bytes.size() > kMaxJournalBytes ? kBaseFull : jnl.Store(bytes);
    }
    // Write: the description walked.
    if (r == kDosOk) {
      written = true;
      r = WalkPost(journal, &plan);
      step = plan.step;
    }
    // Empty: the post is done.
    if (r == kDosOk) {
      NoteThePostInMemory(
          *hdr, IsBoard(hdr->Board) ? extras.answered : std::int16_t{0}, &plan);
      step = PostStep::kEmptyJournal;
      r = jnl.Zero();
    }
    // Emptied, the journal holds nothing: how its close (when the lock
    // goes) goes does not change the post.
    if (r == kDosOk) NoteWhatThePostLeft(journal, plan);
  } catch (...) {
    // An exhausted heap stops the program between two writes: the base
    // keeps no half message then either.
    take_back();
    throw;
  }
  if (r != kDosOk) {
    take_back();
    return failed(r);
  }
  if (extras.answered != 0 && base.UseLastRead) {
    NoteOwnPointer(hdr->Board, extras.answered);
  }
  end.keep = h.keep;
  return kDosOk;
}

std::int16_t PostInGroup(MsgHdr* hdr, std::string_view text,
                         const PostExtras& extras, bool* held) {
  *held = false;
  Holding& h = TheHolding();
  // A holding that is due ends here, its group written; the first post of
  // a holding, which takes the lock and makes every check, is made alone.
  if (h.held && HoldingDue(/*look_at_request=*/true)) LetGoOfBaseLock();
  MsgBaseState& base = Base();
  if (!h.held || !h.keep || !h.known || !base.BaseOpen) {
    return PostMsg(hdr, text, extras);
  }
  SetBaseFailure("");
  bool handled = false;
  if (extras.answered != 0) {
    if (std::int16_t r = CheckHandled(hdr->Board, extras.answered, &handled);
        r != kDosOk) {
      return PostMsg(hdr, text, extras);
    }
  }
  if (handled) return kHandledByAnother;

  Group& g = TheGroup();
  Journal& j = g.journal;
  // A group is kept small, so that its journal, its buffers and the pages
  // of KIVRAN.JNL are the same from one group to the next: a run of many
  // replies writes several groups under one holding.
  if (g.posts != 0 && g.encoded >= kGroupJournalBytes) WriteGroup();
  if (!h.held) return PostMsg(hdr, text, extras);
  if (g.posts == 0) {
    g.saved = SaveMemory();
    j.Clear();
    j.Posts = 1;
    g.file_of.clear();
    g.serial_known = false;
    g.encoded = kJournalHeaderSize + kJournalTrailerSize;
  }
  if (g.held.size() <= g.posts) g.held.resize(g.posts + 1u);
  HeldPost& post = g.held[g.posts];
  post.hdr = *hdr;
  post.text.assign(text);
  post.extras = extras;
  // Where the group's journal stands, to take this post's part out again
  // when it cannot join.
  const std::size_t regions = j.Regions.size();
  const std::size_t bytes = j.Bytes.size();
  const std::size_t files = j.Files.size();
  std::array<std::uint32_t, 16> lengths{};
  for (std::size_t k = 0; k < files && k < lengths.size(); ++k) {
    lengths[k] = j.Files[k].LengthAfter;
  }
  PostPlan plan;
  plan.file_of = std::move(g.file_of);
  plan.serial_file = &g.serial_file;
  MemoryState saved = g.posts == 0 ? MemoryState{} : SaveMemory();
  std::optional<std::uint32_t> serial;
  // Takes this post's part out of the group again: the group is as the
  // posts before it left it, and the base in memory too.
  auto leave_out = [&] {
    g.file_of = std::move(plan.file_of);
    j.Regions.resize(regions);
    j.Bytes.resize(bytes);
    j.Files.resize(std::min(files, j.Files.size()));
    for (std::size_t k = 0; k < j.Files.size() && k < lengths.size(); ++k) {
      j.Files[k].LengthAfter = lengths[k];
    }
    if (g.posts == 0) {
      RestoreMemory(g.saved);
      if (g.serial_file.IsOpen()) (void)g.serial_file.Close();
    } else if (saved.replaced_table) {
      RestoreMemory(saved);
    }
    // What the holding knew is as the group's last post left it, or
    // unknown: the post alone looks again.
    h.known = g.posts != 0 && h.known;
  };
  std::int16_t r = kDosOk;
  try {
    r = DescribeInto(hdr, text, extras, g.serial_known ? &g.serial : nullptr,
                     &plan, g.posts == 0 ? &g.saved : &saved, &j, &serial);
  } catch (...) {
    // An exhausted heap stops the program with the group still held: it is
    // written with the posts before this one only, so that no half post
    // goes with them.
    leave_out();
    throw;
  }
  std::size_t grown = 0;
  for (std::size_t k = regions; k < j.Regions.size(); ++k) {
    j.Regions[k].Post = g.posts;
    grown += EncodedRegionBytes(j.Regions[k]);
  }
  for (std::size_t k = files; k < j.Files.size(); ++k) {
    grown += EncodedFileBytes(j.Files[k]);
  }
  // A post that cannot join (no room, a change it cannot be described
  // over, a journal that would grow past its bound, a base brought up to
  // date in memory) ends the group before it, and is then posted alone.
  if (r != kDosOk || g.encoded + grown > kMaxJournalBytes ||
      j.Files.size() > lengths.size() || saved.replaced_table) {
    leave_out();
    WriteGroup();
    *hdr = post.hdr;
    return PostMsg(hdr, text, extras);
  }
  g.encoded += grown;
  if (g.posts == 0) g.first_num = hdr->MsgNum;
  ++g.posts;
  if (serial) {
    g.serial = EncodeSerialFile(*serial);
    g.serial_known = true;
  }
  if (extras.answered != 0 && IsBoard(hdr->Board)) {
    g.board = hdr->Board;
    g.answered = extras.answered;
  }
  NoteHeldToIdx(static_cast<std::uint32_t>(base.IdxCount),
                EncodeMsgToIdx(MsgToIdx(hdr->WhoTo)));
  NoteThePostInMemory(
      *hdr, IsBoard(hdr->Board) ? extras.answered : std::int16_t{0}, &plan);
  NoteWhatThePostLeft(j, plan);
  g.file_of = std::move(plan.file_of);
  base.JournalUsed = true;
  h.write_held = WriteGroup;
  *held = true;
  return kDosOk;
}

std::int16_t HeldGroupFirst() {
  return TheGroup().posts == 0 ? std::int16_t{0} : TheGroup().first_num;
}

void WriteHeldGroup() { WriteGroup(); }

bool TakeGroupOutcome(GroupOutcome* outcome) {
  Group& g = TheGroup();
  if (!g.outcome_ready) return false;
  g.outcome_ready = false;
  *outcome = std::move(g.outcome);
  g.outcome = GroupOutcome{};
  return true;
}

std::int16_t WriteToIdx(std::int16_t pos, std::string_view name) {
  RecordFile& f = Base().BaseFiles[kSlotMsgToIdx];
  std::array<std::uint8_t, kMsgToIdxSize> rec = EncodeMsgToIdx(MsgToIdx(name));
  std::int16_t r = f.Seek(static_cast<std::uint32_t>(pos));
  if (r == kDosOk) r = f.Write(rec);
  // The scan's window of the file sees the new record (or, when the write
  // failed, is read again).
  if (r == kDosOk) {
    NoteToIdxWrite(static_cast<std::uint32_t>(pos), rec);
  } else {
    ForgetToIdxWindow();
  }
  return r;
}

std::int16_t CountNewMsg(std::uint8_t board) {
  MsgBaseState& base = Base();
  base.BaseInfo = CountedInfo(base.BaseInfo, board);
  RecordFile& f = base.BaseFiles[kSlotMsgInfo];
  if (std::int16_t r = f.Seek(0); r != kDosOk) return r;
  return f.Write(EncodeMsgInfo(base.BaseInfo));
}

std::int16_t WriteIdxEntry(std::int16_t pos, std::int16_t msg_num,
                           std::uint8_t board) {
  MsgBaseState& base = Base();
  if (pos < 0 || pos >= kMaxIdxEntries) return kBaseFull;
  if (pos >= base.IdxCount) {
    SetIdxCount(static_cast<std::int16_t>(pos + 1));
  } else {
    // An entry written over in place: what the scan knows of the table's
    // order no longer holds.
    ForgetIdxOrder();
  }
  MsgIdx entry{.MsgNum = msg_num, .Board = board};
  base.IdxTable[pos] = entry;
  std::array<std::uint8_t, kMsgIdxSize> rec = EncodeMsgIdx(entry);
  RecordFile& f = base.BaseFiles[kSlotMsgIdx];
  if (std::int16_t r = f.Seek(static_cast<std::uint32_t>(pos)); r != kDosOk) {
    return r;
  }
  return f.Write(rec);
}

std::int16_t WriteMsgText(MsgHdr* hdr, const LineList& lines) {
  std::string joined;
  JoinLines(lines, &joined);
  std::vector<std::uint8_t> text;
  hdr->NumBlocks = TextRecords(joined, &text);
  std::uint32_t records = 0;
  if (std::int16_t r = Base().BaseFiles[kSlotMsgTxt].SizeInRecords(&records);
      r != kDosOk) {
    return r;
  }
  return WriteText(hdr, text, records);
}

std::int16_t WriteHeader(const MsgHdr& hdr) {
  std::int16_t pos = MsgPos(hdr.MsgNum);
  if (pos == -1) return kNotInIndex;
  RecordFile& f = Base().BaseFiles[kSlotMsgHdr];
  if (std::int16_t r = f.Seek(static_cast<std::uint32_t>(pos)); r != kDosOk) {
    return r;
  }
  return f.Write(EncodeMsgHdr(hdr));
}

std::int16_t AddToMailList(std::int16_t pos, int list) {
  RecordFile f;
  std::int16_t r = OpenBaseFile(f, MailListNames[list], 1, true);
  if (r != kDosOk) return r;
  ListState state;
  r = ReadListFrom(f, &state);
  if (r == kDosOk && !Lists(state.entries, pos)) {
    if (state.entries.size() >= kMailListMaxEntries) {
      r = kBaseFull;
    } else {
      // After the last whole entry: a stray odd byte is no entry and is
      // written over.
      std::array<std::uint8_t, kListEntrySize> rec{};
      PutInt16(rec, 0, pos);
      r = f.Seek(
          static_cast<std::uint32_t>(state.entries.size() * kListEntrySize));
      if (r == kDosOk) r = f.Write(rec);
    }
  }
  std::int16_t closed = f.Close();
  return r != kDosOk ? r : closed;
}

}  // namespace kivran
