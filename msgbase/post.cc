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

// An outbound list as it stands on disk.
struct ListState {
  bool exists = false;
  std::uint64_t size = 0;  // bytes
  MailList entries;
  // The stray last byte of a list of odd size, which the next entry covers.
  std::uint8_t odd_byte = 0;
  std::int16_t highest = kInt16Min;  // the highest entry
  // The list as opened by the first look under the base lock, kept open
  // for its writes while the lock is held.
  RecordFile file;
};

// The base lock as PostMsg keeps it between the posts of a run (at most
// kMaxHoldMs at a time), and what was learned under it. Each time the lock
// is taken, the files are checked and read afresh; while it stays held, no
// other program of the base writes to them, so what this run wrote is what
// they hold.
struct Holding {
  bool keep = false;  // KeepBaseLock
  bool held = false;
  std::int64_t taken_ms = 0;
  // mbunlock.now right after the lock was taken: whether it could be looked
  // at, the name it resolved to, whether it was there, its modification
  // time; and the data path's modification time when it was last listed
  // for it.
  bool request_seen = false;
  std::string request_name;
  bool request_existed = false;
  std::int64_t request_ns = 0;
  std::int64_t dir_ns = 0;
  // The user's pointer as the last post under this lock wrote it.
  std::uint64_t pointer_offset = 0;
  std::array<std::uint8_t, 2> pointer{};
  void (*on_let_go)() = nullptr;
  // KIVRAN.JNL, opened by name when the lock was taken.
  JournalFileHandle jnl;
  // After a post under this lock: the bytes of each base file (lastread.bbs
  // included) and the msginfo.bbs record, as that post left them.
  bool known = false;
  std::array<std::uint64_t, kBaseSlotCount> sizes{};
  std::array<std::uint8_t, kMsgInfoSize> info_raw{};
  MsgInfo info;  // info_raw decoded
  // The outbound lists read under this lock.
  std::array<bool, 2> list_known{};
  std::array<ListState, 2> lists;
};

constexpr std::int64_t kMaxHoldMs = 250;

Holding& TheHolding() {
  static Holding* holding = new Holding;  // outlives every exit
  return *holding;
}

// Lets go of the base lock and forgets what was learned under it; the
// files kept open for it are closed (their writes are done, and a close
// changes nothing in them).
void ReleaseHolding() {
  Holding& h = TheHolding();
  if (!h.held) return;
  h.held = false;
  h.known = false;
  (void)h.jnl.Close();
  for (std::size_t k = 0; k < h.lists.size(); ++k) {
    if (h.lists[k].file.IsOpen()) (void)h.lists[k].file.Close();
    h.list_known[k] = false;
  }
  RecordFile& info = Base().BaseFiles[kSlotMsgInfo];
  if (info.IsOpen()) ReleaseBaseLock(info);
}

// mbunlock.now as it stands, its name found as DOS finds names, into the
// holding; the data path's modification time first, so that a request
// made after it shows in it. False when it cannot be looked at (twins, a
// failing look).
bool LookAtUnlockRequest() {
  Holding& h = TheHolding();
  Host& host = TheHost();
  bool dir_exists = false;
  return host.ModificationTime(Base().DataPath, &dir_exists, &h.dir_ns) ==
             kDosOk &&
         host.ResolveDosName(Base().DataPath + std::string(kUnlockRequestName),
                             &h.request_name) == kDosOk &&
         host.ModificationTime(h.request_name, &h.request_existed,
                               &h.request_ns) == kDosOk;
}

// Whether a peer has asked for the lock since it was taken: mbunlock.now
// appeared (in any case), was touched or went, or cannot be looked at. A
// request that was there is looked at by its name; one that was not can
// only appear by changing the data path, which is listed again then.
bool UnlockRequested() {
  Holding& h = TheHolding();
  Host& host = TheHost();
  if (!h.request_seen) return true;
  bool exists = false;
  std::int64_t ns = 0;
  if (h.request_existed) {
    return host.ModificationTime(h.request_name, &exists, &ns) != kDosOk ||
           !exists || ns != h.request_ns;
  }
  if (host.ModificationTime(Base().DataPath, &exists, &ns) != kDosOk) {
    return true;
  }
  if (ns == h.dir_ns) return false;
  // The data path changed (by this run's own new files, perhaps): is the
  // request among its names now?
  h.request_seen = LookAtUnlockRequest();
  return !h.request_seen || h.request_existed;
}

// Whether the lock has been held long enough, or (with `look_at_request`)
// a peer has asked for it since it was taken.
bool HoldingDue(bool look_at_request) {
  Holding& h = TheHolding();
  if (TheHost().MonotonicMs() - h.taken_ms >= kMaxHoldMs) return true;
  return look_at_request && UnlockRequested();
}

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
  std::string text;                   // the text with its MSGID serial
  std::vector<std::uint8_t> blocks;   // the text blocks, as written
  Journal record;                     // what the post changes
  std::vector<std::uint8_t> journal;  // the bytes of KIVRAN.JNL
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

// Where the user's pointer of `board` lies in lastread.bbs.
std::uint64_t PointerOffset(std::uint8_t board) {
  return std::uint64_t{static_cast<std::uint16_t>(Base().UserRecNo)} *
             kLastReadRecSize +
         std::uint64_t{board - 1u} * 2;
}

// Takes the base lock on msginfo.bbs: 0, 5 when never got, or the code of
// another failure of the lock.
std::int16_t LockBase() { return TakeBaseLock(Base().BaseFiles[kSlotMsgInfo]); }

// Opens KIVRAN.JNL by name, created when missing; left closed in *jnl
// when it is not empty (a journal of another run to recover first).
std::int16_t OpenJournal(JournalFileHandle* jnl) {
  if (std::int16_t r = jnl->Open(true); r != kDosOk) return r;
  std::uint64_t size = 0;
  if (std::int16_t r = jnl->Size(&size); r != kDosOk) return r;
  if (size > 0) return jnl->Close();
  return kDosOk;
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
    // The name the file was opened under: when it now leads elsewhere, or
    // nowhere, the file was replaced.
    bool same = false;
    if (std::int16_t r = host.SameFile(f.Id(), f.Name(), &same); r != kDosOk) {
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
  // The text blocks, as written (in PostBuffers).
  std::span<const std::uint8_t> text;
  std::int16_t num_blocks = 0;
  // msginfo.bbs as the post's counters leave it.
  std::array<std::uint8_t, kMsgInfoSize> info_new{};
  // The last 2-byte write to lastread.bbs (the user's pointer), if any.
  std::uint64_t pointer_offset = ~std::uint64_t{0};
  std::array<std::uint8_t, 2> pointer{};
  // The files of PostExtras::writes, opened (or created) by the first look.
  std::vector<RecordFile> extra_files;
  std::size_t extra = 0;  // the write under way, for the sysop's line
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

// Adds to `journal` the region of file `name` (open as `f`, `length` bytes
// long) that a step will write with `bytes` at `offset`, with what the file
// holds there now: read from `f`, or taken from `known` (the file's bytes
// from `offset` on, as read under this lock) when given.
std::int16_t Describe(Journal* journal, std::string_view name, FileId f,
                      bool created, std::uint64_t length, std::uint64_t offset,
                      std::span<const std::uint8_t> bytes,
                      std::span<const std::uint8_t> known = {}) {
  if (bytes.empty()) return kDosOk;
  JournalFile& file =
      journal->FileNamed(name, static_cast<std::uint32_t>(length), created);
  JournalRegion& region = file.Regions.emplace_back();
  region.Offset = static_cast<std::uint32_t>(offset);
  if (offset < file.LengthBefore) {
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(file.LengthBefore - offset, bytes.size()));
    if (n <= known.size()) {
      region.OldBytes.assign(known.begin(), known.begin() + n);
    } else {
      region.OldBytes.resize(n);
      std::size_t got = 0;
      if (std::int16_t r = TheHost().ReadAt(f, offset, region.OldBytes, &got);
          r != kDosOk) {
        file.Regions.pop_back();
        return r;
      }
      if (got != n) {
        file.Regions.pop_back();
        return kDosReadShort;
      }
    }
  }
  region.NewLength = static_cast<std::uint32_t>(bytes.size());
  region.NewSum = Crc32(bytes);
  file.LengthAfter = std::max<std::uint32_t>(
      file.LengthAfter, static_cast<std::uint32_t>(offset + bytes.size()));
  return kDosOk;
}

// What the post of `hdr` (numbered) with `lines` will write, file by file in
// the order of the steps, with what each region holds now. Reads only.
std::int16_t DescribePost(const MsgHdr& hdr, std::string_view text,
                          const PostExtras& extras, PostPlan* plan,
                          Journal* journal) {
  MsgBaseState& base = Base();
  const auto at = static_cast<std::uint64_t>(base.IdxCount);
  auto id = [&](int slot) { return base.BaseFiles[slot].Id(); };
  auto name = [](int slot) { return BaseFileNames[slot]; };
  auto size = [&](int slot) { return plan->sizes[slot]; };
  std::int16_t r;
  plan->info_new = EncodeMsgInfo(CountedInfo(base.BaseInfo, hdr.Board));
  if ((r = Describe(journal, name(kSlotMsgToIdx), id(kSlotMsgToIdx), false,
                    size(kSlotMsgToIdx), at * kMsgToIdxSize,
                    EncodeMsgToIdx(MsgToIdx(hdr.WhoTo)))) != kDosOk ||
      (r = Describe(journal, name(kSlotMsgInfo), id(kSlotMsgInfo), false,
                    size(kSlotMsgInfo), 0, plan->info_new, plan->info_raw)) !=
          kDosOk ||
      (r = Describe(journal, name(kSlotMsgIdx), id(kSlotMsgIdx), false,
                    size(kSlotMsgIdx), at * kMsgIdxSize,
                    EncodeMsgIdx({.MsgNum = hdr.MsgNum,
                                  .Board = hdr.Board}))) != kDosOk) {
    return r;
  }
  MsgHdr full = hdr;
  std::vector<std::uint8_t>& blocks = Buffers().blocks;
  full.NumBlocks = TextRecords(text, &blocks);
  plan->text = blocks;
  plan->num_blocks = full.NumBlocks;
  full.StartBlock = static_cast<std::uint16_t>(plan->text_start);
  if ((r = Describe(journal, name(kSlotMsgTxt), id(kSlotMsgTxt), false,
                    size(kSlotMsgTxt),
                    std::uint64_t{plan->text_start} * kTextBlockSize,
                    plan->text)) != kDosOk ||
      (r = Describe(journal, name(kSlotMsgHdr), id(kSlotMsgHdr), false,
                    size(kSlotMsgHdr), at * kMsgHdrSize, EncodeMsgHdr(full))) !=
          kDosOk) {
    return r;
  }
  if (plan->list >= 0 && !Lists(*plan->list_before, base.IdxCount)) {
    const ListState& list = *plan->list_before;
    std::array<std::uint8_t, kListEntrySize> rec{};
    PutInt16(rec, 0, base.IdxCount);
    const std::array<std::uint8_t, 1> odd = {list.odd_byte};
    if ((r = Describe(journal, MailListNames[plan->list], list.file.Id(),
                      !list.exists, list.size,
                      list.entries.size() * kListEntrySize, rec, odd)) !=
        kDosOk) {
      return r;
    }
  }
  if (extras.answered != 0 && IsBoard(hdr.Board) && base.UseLastRead) {
    std::array<std::uint8_t, 2> ptr{};
    PutInt16(ptr, 0, extras.answered);
    // Under the same lock, the pointer holds what the post before wrote.
    const Holding& h = TheHolding();
    const std::uint64_t offset = PointerOffset(hdr.Board);
    std::span<const std::uint8_t> known;
    if (h.known && h.pointer_offset == offset) known = h.pointer;
    std::uint64_t& length = plan->sizes[kSlotLastRead];
    if ((!h.known &&
         (r = base.BaseFiles[kSlotLastRead].SizeInBytes(&length)) != kDosOk) ||
        (r = Describe(journal, name(kSlotLastRead), id(kSlotLastRead), false,
                      length, offset, ptr, known)) != kDosOk) {
      return r;
    }
    plan->pointer_offset = offset;
    plan->pointer = ptr;
  }
  for (const PostExtras::Write& w : extras.writes) {
    // The name must stay inside the data path, as a journal's names do.
    if (w.file.empty() || w.file.find('/') != std::string::npos ||
        w.file == "." || w.file == "..") {
      return kDosPathNotFound;
    }
    // A missing file is created by its write, not before the journal.
    RecordFile& f = plan->extra_files.emplace_back();
    bool created = false;
    r = OpenBaseFile(f, w.file, 1, false);
    if (r == kDosFileNotFound) {
      created = true;
      r = kDosOk;
    }
    std::uint64_t length = 0;
    if (r == kDosOk && !created) r = f.SizeInBytes(&length);
    if (r == kDosOk) {
      r = Describe(journal, w.file, f.Id(), created, length, w.offset, w.bytes);
    }
    if (r != kDosOk) return r;
    if (w.file == BaseFileNames[kSlotLastRead] && w.bytes.size() == 2) {
      plan->pointer_offset = w.offset;
      std::copy(w.bytes.begin(), w.bytes.end(), plan->pointer.begin());
    }
  }
  return kDosOk;
}

// The post's entry in its outbound list, after the last whole entry that
// the first look under the lock found (a stray odd byte is written over);
// a list that was missing is created. Nothing when the position is listed.
// The list stays open while the lock is kept for the next post; otherwise
// it is closed here, and a failing close fails the post.
std::int16_t WriteListEntry(std::int16_t pos, PostPlan* plan) {
  ListState& list = *plan->list_before;
  const bool keep_open = TheHolding().keep;
  auto close = [&](std::int16_t r) {
    if (keep_open || !list.file.IsOpen()) return r;
    std::int16_t closed = list.file.Close();
    return r != kDosOk ? r : closed;
  };
  if (Lists(list, pos)) return close(kDosOk);
  if (!list.exists || !list.file.IsOpen()) {
    std::int16_t r =
        OpenBaseFile(list.file, MailListNames[plan->list], 1, true);
    if (r != kDosOk) return r;
  }
  std::array<std::uint8_t, kListEntrySize> rec{};
  PutInt16(rec, 0, pos);
  std::int16_t r = list.file.Seek(
      static_cast<std::uint32_t>(list.entries.size() * kListEntrySize));
  if (r == kDosOk) r = list.file.Write(rec);
  if (r == kDosOk) {
    list.exists = true;
    list.entries.push_back(pos);
    list.highest = std::max(list.highest, pos);
    list.size = std::max<std::uint64_t>(list.size,
                                        list.entries.size() * kListEntrySize);
    list.odd_byte = 0;
  }
  return close(r);
}

// The counters step: BaseInfo counts one more message on `board`, and
// msginfo.bbs gets `rec`, those counters encoded.
std::int16_t WriteCounters(std::uint8_t board,
                           std::span<const std::uint8_t, kMsgInfoSize> rec) {
  MsgBaseState& base = Base();
  base.BaseInfo = CountedInfo(base.BaseInfo, board);
  RecordFile& f = base.BaseFiles[kSlotMsgInfo];
  if (std::int16_t r = f.Seek(0); r != kDosOk) return r;
  return f.Write(rec);
}

// The steps of a post, in their order.
std::int16_t RunSteps(MsgHdr* hdr, const PostExtras& extras, PostPlan* plan,
                      PostStep* step) {
  MsgBaseState& base = Base();
  std::int16_t pos = base.IdxCount;
  std::int16_t r;
  *step = PostStep::kAddressee;
  if ((r = WriteToIdx(pos, hdr->WhoTo)) != kDosOk) return r;
  *step = PostStep::kCounters;
  if ((r = WriteCounters(hdr->Board, plan->info_new)) != kDosOk) return r;
  *step = PostStep::kIndexEntry;
  if ((r = WriteIdxEntry(pos, hdr->MsgNum, hdr->Board)) != kDosOk) return r;
  *step = PostStep::kText;
  hdr->NumBlocks = plan->num_blocks;
  if ((r = WriteText(hdr, plan->text, plan->text_start)) != kDosOk) return r;
  *step = PostStep::kHeader;
  if ((r = WriteHeader(*hdr)) != kDosOk) return r;
  if (plan->list >= 0) {
    *step = PostStep::kMailList;
    if ((r = WriteListEntry(pos, plan)) != kDosOk) return r;
  }
  if (extras.answered != 0 && IsBoard(hdr->Board)) {
    *step = PostStep::kPointer;
    SetLastRead(hdr->Board, extras.answered);
    if (base.UseLastRead) {
      std::array<std::uint8_t, 2> ptr{};
      PutInt16(ptr, 0, extras.answered);
      if ((r = TheHost().WriteAt(base.BaseFiles[kSlotLastRead].Id(),
                                 PointerOffset(hdr->Board), ptr)) != kDosOk) {
        return r;
      }
    }
  }
  for (std::size_t k = 0; k < extras.writes.size(); ++k) {
    *step = PostStep::kExtra;
    plan->extra = k;
    const PostExtras::Write& w = extras.writes[k];
    RecordFile& f = plan->extra_files[k];
    if (!f.IsOpen() && (r = OpenBaseFile(f, w.file, 1, true)) != kDosOk) {
      return r;
    }
    if ((r = TheHost().WriteAt(f.Id(), w.offset, w.bytes)) != kDosOk) return r;
  }
  for (RecordFile& f : plan->extra_files) {
    if ((r = f.Close()) != kDosOk) return r;
  }
  return kDosOk;
}

// Linked replies: what PlanLinks decided, as more writes of the post (after
// the caller's own): the answered header's first-reply link and KIVRAN.SEQ.
void AddLinkWrites(const MsgHdr& hdr, const LinkPlan& links,
                   PostExtras* extras) {
  if (links.BackLinkPos >= 0) {
    std::vector<std::uint8_t> link(2);
    PutInt16(link, 0, hdr.MsgNum);
    extras->writes.push_back(
        {.file = std::string(BaseFileNames[kSlotMsgHdr]),
         .offset = static_cast<std::uint32_t>(BackLinkOffset(links)),
         .bytes = std::move(link)});
  }
  if (links.Serial) {
    const std::array<std::uint8_t, kSerialFileSize> serial =
        EncodeSerialFile(*links.Serial);
    extras->writes.push_back({.file = std::string(kSerialFileName),
                              .offset = 0,
                              .bytes = {serial.begin(), serial.end()}});
  }
}

// Lets go of the base lock however a post ends, unless `keep` is set.
struct HoldingEnd {
  HoldingEnd() = default;
  ~HoldingEnd() {
    if (!keep) ReleaseHolding();
  }
  HoldingEnd(const HoldingEnd&) = delete;
  HoldingEnd& operator=(const HoldingEnd&) = delete;
  bool keep = false;
};

// After a post that went well under the lock: the sizes and the msginfo.bbs
// record it left, for the next post under the same lock.
void NoteWhatThePostLeft(const Journal& journal, const PostPlan& plan) {
  Holding& h = TheHolding();
  h.sizes = plan.sizes;
  for (int slot : {kSlotMsgIdx, kSlotMsgInfo, kSlotMsgHdr, kSlotMsgTxt,
                   kSlotMsgToIdx, kSlotLastRead}) {
    for (const JournalFile& f : journal.Files) {
      if (f.Name == BaseFileNames[slot]) h.sizes[slot] = f.LengthAfter;
    }
  }
  h.info_raw = plan.info_new;
  h.info = Base().BaseInfo;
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
  // The extras as the post carries them out: a linked reply adds writes of
  // its own, decided under the lock.
  PostExtras effective = extras;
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
      // The look under the lock opens every file a post may write: a 5 from
      // twins names the file.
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
    } else {
      const std::string file = step == PostStep::kExtra
                                   ? effective.writes[plan.extra].file
                                   : std::string(StepFile(step, plan.list));
      const std::string doing = std::string(StepDoing(step)) + " " + file;
      SetBaseFailure(step == PostStep::kLock ? LockFailureText(doing, r)
                                             : FailureTextFor(doing, file, r));
    }
    return r;
  };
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
    if (std::int16_t r = LockBase(); r != kDosOk) {
      step = PostStep::kLock;
      return failed(r);
    }
    h.held = true;
    h.known = false;
    h.taken_ms = TheHost().MonotonicMs();
    h.request_seen = LookAtUnlockRequest();

    step = PostStep::kCheck;
    if (std::int16_t r = CheckStillTheBase(); r != kDosOk) return failed(r);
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

  MemoryState saved = SaveMemory();
  Journal& journal = Buffers().record;
  journal.Clear();
  bool written = false;  // the first base write may have happened
  // Readers refuse a base whose parallel files differ in length: a post that
  // fails takes back all that it wrote. Should that fail too, the journal
  // stays for the next open or hmb repair.
  // Once the base is as it was, the journal goes too, so that a failed
  // post leaves the directory as it found it.
  auto take_back = [&] {
    ForgetToIdxWindow();
    if (!written || UndoJournal(journal) == kDosOk) {
      if (jnl.IsOpen()) (void)jnl.Remove();
    }
    RestoreMemory(saved);
  };
  std::int16_t r = kDosOk;
  // Linked replies: what the answered header and KIVRAN.SEQ say, read under
  // the lock once the reply has its number; the text with its serial.
  LinkPlan links;
  try {
    r = PreparePost(hdr, &plan, &saved);
    if (r == kDosOk && (extras.link || extras.serial_at)) {
      const std::int16_t answered =
          extras.link ? extras.answered : std::int16_t{0};
      r = PlanLinks(answered, extras.serial_at.has_value(), hdr, &links);
      if (r == kDosOk && links.Serial) {
        std::string& with_serial = Buffers().text;
        with_serial.assign(text);
        PutSerial(&with_serial, *extras.serial_at, *links.Serial);
        text = with_serial;
      }
      AddLinkWrites(*hdr, links, &effective);
    }
    if (r == kDosOk) r = DescribePost(*hdr, text, effective, &plan, &journal);
    if (r == kDosOk) {
      step = PostStep::kJournal;
      std::vector<std::uint8_t>& bytes = Buffers().journal;
      EncodeJournal(journal, &bytes);
      r = jnl.Store(bytes);
    }
    if (r == kDosOk) {
      written = true;
      r = RunSteps(hdr, effective, &plan, &step);
    }
    if (r == kDosOk) {
      step = PostStep::kEmptyJournal;
      r = jnl.Empty();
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
  end.keep = h.keep;
  return kDosOk;
}

void KeepBaseLock(bool keep) {
  TheHolding().keep = keep;
  if (!keep) ReleaseHolding();
}

bool BaseLockKept() { return TheHolding().held; }

void SetBaseLockLetGo(void (*on_let_go)()) {
  TheHolding().on_let_go = on_let_go;
}

void LetGoOfBaseLock() {
  Holding& h = TheHolding();
  if (!h.held) return;
  ReleaseHolding();
  if (h.on_let_go != nullptr) h.on_let_go();
}

bool LetGoOfBaseLockWhenDue() {
  if (!TheHolding().held || !HoldingDue(/*look_at_request=*/false)) {
    return false;
  }
  LetGoOfBaseLock();
  return true;
}

void ForgetBaseLock() {
  ReleaseHolding();
  TheHolding().keep = false;
  TheHolding().on_let_go = nullptr;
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
  return WriteCounters(board,
                       EncodeMsgInfo(CountedInfo(Base().BaseInfo, board)));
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
