#include "msgbase/post.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/record_file.h"
#include "linelist/linelist.h"
#include "msgbase/base_state.h"
#include "msgbase/index.h"
#include "msgbase/records.h"
#include "sharing/sharing.h"
#include "strutil/strutil.h"

namespace kivran {

namespace {

constexpr std::uint16_t kLockPauseMs = 1000;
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

// An outbound list as it stands on disk.
struct ListState {
  bool exists = false;
  std::uint64_t size = 0;  // bytes
  MailList entries;
  // The stray last byte of a list of odd size, which the next entry covers.
  std::uint8_t odd_byte = 0;
};

// Reads list `list` whole: 0 (a missing list is the empty list) or the code
// of the open, the size query, the read or the close.
std::int16_t ReadList(int list, ListState* state) {
  *state = ListState{};
  RecordFile f;
  std::int16_t r = OpenBaseFile(f, MailListNames[list], 1, false);
  if (r == kDosFileNotFound) return kDosOk;
  if (r != kDosOk) return r;
  state->exists = true;
  std::vector<std::uint8_t> bytes;
  r = f.SizeInBytes(&state->size);
  if (r == kDosOk && state->size > 0) {
    bytes.resize(state->size);
    r = f.Read(bytes);
  }
  std::int16_t closed = f.Close();
  if (r == kDosOk) r = closed;
  if (r != kDosOk) return r;
  state->entries = DecodeMailList(bytes);
  if (state->size % kListEntrySize != 0) state->odd_byte = bytes.back();
  return kDosOk;
}

bool Lists(const MailList& entries, std::int16_t pos) {
  return std::find(entries.begin(), entries.end(), pos) != entries.end();
}

// What a post changes in memory, kept to put back when it fails.
struct MemoryState {
  MsgInfo base_info;
  std::int16_t idx_count = 0;
  std::int16_t idx_capacity = 0;
  std::vector<MsgIdx> idx_table;
};

MemoryState SaveMemory() {
  const MsgBaseState& base = Base();
  return {base.BaseInfo, base.IdxCount, base.IdxCapacity, base.IdxTable};
}

void RestoreMemory(const MemoryState& saved) {
  MsgBaseState& base = Base();
  base.BaseInfo = saved.base_info;
  base.IdxCount = saved.idx_count;
  base.IdxCapacity = saved.idx_capacity;
  base.IdxTable = saved.idx_table;
}

// The bytes of the open base files that a post writes over, and their
// lengths before it, so that a failed post can put every file back.
class Journal {
 public:
  // Keeps what the file holds in [offset, offset + len) (as far as it
  // reaches) and, the first time, its length. Call before writing there.
  std::int16_t Cover(RecordFile& f, std::uint64_t offset, std::uint64_t len) {
    Host& host = TheHost();
    auto it = std::find_if(files_.begin(), files_.end(),
                           [&](const File& e) { return e.id == f.Id(); });
    if (it == files_.end()) {
      File e;
      e.id = f.Id();
      if (std::int16_t r = host.FileSize(e.id, &e.size); r != kDosOk) return r;
      files_.push_back(std::move(e));
      it = files_.end() - 1;
    }
    if (offset >= it->size) return kDosOk;
    std::uint64_t end = std::min(it->size, offset + std::min(len, it->size));
    Region region;
    region.offset = offset;
    region.bytes.resize(end - offset);
    std::size_t got = 0;
    if (std::int16_t r = host.ReadAt(it->id, offset, region.bytes, &got);
        r != kDosOk) {
      return r;
    }
    if (got != region.bytes.size()) return kDosReadShort;
    it->regions.push_back(std::move(region));
    return kDosOk;
  }

  // Puts every covered file back, the last covered first. True when all of
  // it went back.
  bool Undo() {
    Host& host = TheHost();
    bool ok = true;
    for (auto f = files_.rbegin(); f != files_.rend(); ++f) {
      for (auto g = f->regions.rbegin(); g != f->regions.rend(); ++g) {
        ok = host.WriteAt(f->id, g->offset, g->bytes) == kDosOk && ok;
      }
      ok = host.Truncate(f->id, f->size) == kDosOk && ok;
    }
    return ok;
  }

 private:
  struct Region {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
  };
  struct File {
    FileId id = kNoFile;
    std::uint64_t size = 0;
    std::vector<Region> regions;
  };
  std::vector<File> files_;
};

// Puts outbound list `list` back as `before` shows it: removed when it did
// not exist, otherwise cut back to its length with its odd byte restored.
bool UndoList(int list, const ListState& before) {
  Host& host = TheHost();
  std::string name;
  if (host.ResolveDosName(Base().DataPath + std::string(MailListNames[list]),
                          &name) != kDosOk) {
    return false;
  }
  if (!before.exists) {
    std::int16_t r = host.RemoveFile(name);
    return r == kDosOk || r == kDosFileNotFound;
  }
  RecordFile f;
  if (f.OpenExisting(name, 1) != kDosOk) return false;
  bool ok = true;
  if (before.size % kListEntrySize != 0) {
    std::array<std::uint8_t, 1> odd = {before.odd_byte};
    ok = f.Seek(static_cast<std::uint32_t>(before.size - 1)) == kDosOk &&
         f.Write(odd) == kDosOk;
  }
  ok = ok && f.Seek(static_cast<std::uint32_t>(before.size)) == kDosOk &&
       f.TruncateHere() == kDosOk;
  return f.Close() == kDosOk && ok;
}

// Takes the base lock on msginfo.bbs. While another program holds it, asks
// the peers once to let go (mbunlock.now) and tries again after a pause, up
// to kBaseLockAttempts attempts in all. 0, 5 when never got, or the code of
// another failure of the lock.
std::int16_t TakeBaseLock(RecordFile& info) {
  Host& host = TheHost();
  bool asked = false;
  for (int attempt = 1;; ++attempt) {
    std::int16_t r =
        host.TryLockRange(info.Id(), kBaseLockStart, kBaseLockLength);
    if (r != kDosAccessDenied) return r;
    if (!asked) {
      asked = true;
      // Only a request: whether it can be made does not change the post.
      std::string name;
      if (host.ResolveDosName(Base().DataPath + std::string(kUnlockRequestName),
                              &name) == kDosOk) {
        (void)host.Touch(name);
      }
    }
    DelayMs(kLockPauseMs);
    if (attempt == kBaseLockAttempts) return kDosAccessDenied;
  }
}

// Loads BaseInfo (already read again as `info`) and the index of `count`
// records anew, as the open does.
std::int16_t ReloadBase(const MsgInfo& info, std::uint32_t count) {
  MsgBaseState& base = Base();
  base.IdxCount = 0;
  base.IdxCapacity = 0;
  base.IdxTable.clear();
  SetIdxCount(static_cast<std::int16_t>(count));
  if (count > 0) {
    RecordFile& idx = base.BaseFiles[kSlotMsgIdx];
    std::vector<std::uint8_t> raw(count * kMsgIdxSize);
    if (std::int16_t r = idx.Seek(0); r != kDosOk) return r;
    if (std::int16_t r = idx.Read(raw); r != kDosOk) return r;
    for (std::uint32_t k = 0; k < count; ++k) {
      base.IdxTable[k] =
          DecodeMsgIdx(std::span<const std::uint8_t, kMsgIdxSize>(
              &raw[k * kMsgIdxSize], kMsgIdxSize));
    }
  }
  base.BaseInfo = info;
  return kDosOk;
}

// What a post needs to know before its first write.
struct PostPlan {
  std::uint32_t text_start = 0;  // whole records of msgtxt.bbs
  int list = -1;
  ListState list_before;
  bool list_written = false;  // the list step has run
};

// Under the base lock, before any write: brings the base in memory up to
// what other programs added, checks that the message can be appended and
// that there is room, and numbers the header. Writes nothing.
std::int16_t PreparePost(MsgHdr* hdr, PostPlan* plan) {
  MsgBaseState& base = Base();
  std::array<std::uint8_t, kMsgInfoSize> info_raw{};
  RecordFile& info_file = base.BaseFiles[kSlotMsgInfo];
  if (std::int16_t r = info_file.Seek(0); r != kDosOk) return r;
  // A short msginfo.bbs is not an error: it fills the bytes it has, as at
  // the open.
  if (std::int16_t r = info_file.Read(info_raw);
      r != kDosOk && r != kDosReadShort) {
    return r;
  }
  MsgInfo disk_info = DecodeMsgInfo(info_raw);

  std::array<std::uint32_t, 3> counts{};
  constexpr std::array<int, 3> kParallel = {kSlotMsgIdx, kSlotMsgHdr,
                                            kSlotMsgToIdx};
  for (std::size_t i = 0; i < kParallel.size(); ++i) {
    if (std::int16_t r = base.BaseFiles[kParallel[i]].SizeInRecords(&counts[i]);
        r != kDosOk) {
      return r;
    }
  }
  if (std::int16_t r =
          base.BaseFiles[kSlotMsgTxt].SizeInRecords(&plan->text_start);
      r != kDosOk) {
    return r;
  }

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
    if (std::int16_t r = ReadList(plan->list, &plan->list_before);
        r != kDosOk) {
      return r;
    }
    if (plan->list_before.entries.size() >= kMailListMaxEntries &&
        !Lists(plan->list_before.entries, pos)) {
      return kBaseFull;
    }
  }

  // Another program has added (or otherwise changed the counters): take the
  // base as it is now, so that the new message goes after theirs.
  if (count > static_cast<std::uint32_t>(base.IdxCount) ||
      EncodeMsgInfo(disk_info) != EncodeMsgInfo(base.BaseInfo)) {
    if (std::int16_t r = ReloadBase(disk_info, count); r != kDosOk) return r;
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

// The steps of a post, each after keeping what it will write over.
std::int16_t RunSteps(MsgHdr* hdr, const LineList& lines, PostPlan* plan,
                      Journal* journal) {
  MsgBaseState& base = Base();
  std::int16_t pos = base.IdxCount;
  auto at = static_cast<std::uint64_t>(pos);
  std::int16_t r;

  if ((r = journal->Cover(base.BaseFiles[kSlotMsgToIdx], at * kMsgToIdxSize,
                          kMsgToIdxSize)) != kDosOk ||
      (r = WriteToIdx(pos, hdr->WhoTo)) != kDosOk) {
    return r;
  }
  if ((r = journal->Cover(base.BaseFiles[kSlotMsgInfo], 0, kMsgInfoSize)) !=
          kDosOk ||
      (r = CountNewMsg(hdr->Board)) != kDosOk) {
    return r;
  }
  if ((r = journal->Cover(base.BaseFiles[kSlotMsgIdx], at * kMsgIdxSize,
                          kMsgIdxSize)) != kDosOk ||
      (r = WriteIdxEntry(pos, hdr->MsgNum, hdr->Board)) != kDosOk) {
    return r;
  }
  // The text goes from the last whole record on: only a partial last record
  // of msgtxt.bbs is written over.
  if ((r = journal->Cover(base.BaseFiles[kSlotMsgTxt],
                          std::uint64_t{plan->text_start} * kTextBlockSize,
                          kTextBlockSize)) != kDosOk ||
      (r = WriteMsgText(hdr, lines)) != kDosOk) {
    return r;
  }
  if ((r = journal->Cover(base.BaseFiles[kSlotMsgHdr], at * kMsgHdrSize,
                          kMsgHdrSize)) != kDosOk ||
      (r = WriteHeader(*hdr)) != kDosOk) {
    return r;
  }
  if (plan->list < 0) return kDosOk;
  plan->list_written = true;
  return AddToMailList(pos, plan->list);
}

// Holds the base lock until the post is over, however it ends.
class BaseLock {
 public:
  explicit BaseLock(RecordFile& info) : info_(info) {}
  ~BaseLock() {
    (void)TheHost().UnlockRange(info_.Id(), kBaseLockStart, kBaseLockLength);
  }
  BaseLock(const BaseLock&) = delete;
  BaseLock& operator=(const BaseLock&) = delete;

 private:
  RecordFile& info_;
};

// Frees a block list whichever way its writer leaves.
struct BlockList {
  LineList list;
  BlockList() { InitLineList(list); }
  ~BlockList() { FreeLineList(list); }
  BlockList(const BlockList&) = delete;
  BlockList& operator=(const BlockList&) = delete;
};

}  // namespace

void StampNow(LenStr<5>* time, LenStr<8>* date) {
  // One reading of the clock: time and date of the same moment, also at
  // midnight.
  DateTime now = TheHost().LocalNow();
  *time = TwoDigits(now.hour) + ":" + TwoDigits(now.minute);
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

std::int16_t PostMsg(MsgHdr* hdr, const LineList& lines) {
  MsgBaseState& base = Base();
  RecordFile& info_file = base.BaseFiles[kSlotMsgInfo];
  if (!base.BaseOpen || !info_file.IsOpen()) return kDosFileNotOpen;
  if (std::int16_t r = TakeBaseLock(info_file); r != kDosOk) return r;
  BaseLock lock(info_file);

  MemoryState saved = SaveMemory();
  PostPlan plan;
  Journal journal;
  // Readers refuse a base whose parallel files differ in length: a post that
  // fails takes back all that it wrote. Should that fail too, the partial
  // message stays for the base checkers to find.
  auto take_back = [&] {
    if (plan.list_written) (void)UndoList(plan.list, plan.list_before);
    (void)journal.Undo();
    RestoreMemory(saved);
  };
  std::int16_t r = kDosOk;
  try {
    r = PreparePost(hdr, &plan);
    if (r == kDosOk) r = RunSteps(hdr, lines, &plan, &journal);
  } catch (...) {
    // An exhausted heap stops the program between two writes: the base
    // keeps no half message then either.
    take_back();
    throw;
  }
  if (r != kDosOk) take_back();
  return r;
}

std::int16_t WriteToIdx(std::int16_t pos, std::string_view name) {
  RecordFile& f = Base().BaseFiles[kSlotMsgToIdx];
  std::array<std::uint8_t, kMsgToIdxSize> rec = EncodeMsgToIdx(MsgToIdx(name));
  if (std::int16_t r = f.Seek(static_cast<std::uint32_t>(pos)); r != kDosOk) {
    return r;
  }
  return f.Write(rec);
}

std::int16_t CountNewMsg(std::uint8_t board) {
  MsgBaseState& base = Base();
  MsgInfo& info = base.BaseInfo;
  info.HighMsg = Plus1(info.HighMsg);
  info.TotalMsgs = Plus1(info.TotalMsgs);
  if (IsBoard(board)) {
    info.ActiveMsgs[board - 1] = Plus1(info.ActiveMsgs[board - 1]);
  }
  std::array<std::uint8_t, kMsgInfoSize> rec = EncodeMsgInfo(info);
  RecordFile& f = base.BaseFiles[kSlotMsgInfo];
  if (std::int16_t r = f.Seek(0); r != kDosOk) return r;
  return f.Write(rec);
}

std::int16_t WriteIdxEntry(std::int16_t pos, std::int16_t msg_num,
                           std::uint8_t board) {
  MsgBaseState& base = Base();
  if (pos < 0 || pos >= kMaxIdxEntries) return kBaseFull;
  if (pos >= base.IdxCount) SetIdxCount(static_cast<std::int16_t>(pos + 1));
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
  RecordFile& f = Base().BaseFiles[kSlotMsgTxt];
  BlockList blocks;
  ReflowToBlocks(lines, blocks.list);
  hdr->NumBlocks = static_cast<std::int16_t>(LineCount(blocks.list));
  std::uint32_t records = 0;
  if (std::int16_t r = f.SizeInRecords(&records); r != kDosOk) return r;
  if (records > kMaxStartBlock) return kBaseFull;
  hdr->StartBlock = static_cast<std::uint16_t>(records);
  if (std::int16_t r = f.Seek(records); r != kDosOk) return r;
  for (const LineNode* node = blocks.list.Head; node != nullptr;
       node = node->Next) {
    std::array<std::uint8_t, kTextBlockSize> rec =
        EncodeTextBlock(TextBlock(node->TextView()));
    if (std::int16_t r = f.Write(rec); r != kDosOk) return r;
  }
  return kDosOk;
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
  std::uint64_t size = 0;
  std::vector<std::uint8_t> bytes;
  r = f.SizeInBytes(&size);
  if (r == kDosOk && size > 0) {
    bytes.resize(size);
    r = f.Read(bytes);
  }
  if (r == kDosOk) {
    MailList entries = DecodeMailList(bytes);
    if (!Lists(entries, pos)) {
      if (entries.size() >= kMailListMaxEntries) {
        r = kBaseFull;
      } else {
        // After the last whole entry: a stray odd byte is no entry and is
        // written over.
        std::array<std::uint8_t, kListEntrySize> rec{};
        PutInt16(rec, 0, pos);
        r = f.Seek(static_cast<std::uint32_t>(entries.size() * kListEntrySize));
        if (r == kDosOk) r = f.Write(rec);
      }
    }
  }
  std::int16_t closed = f.Close();
  return r != kDosOk ? r : closed;
}

}  // namespace kivran
