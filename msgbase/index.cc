#include "msgbase/index.h"

#include <algorithm>
#include <array>
#include <vector>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/record_file.h"
#include "msgbase/base_state.h"

namespace kivran {
namespace {

// The probe at `k` (0, 1, 2, ...) of the walk around `mid`: mid, mid + 1,
// mid - 1, mid + 2, mid - 2, ...
int ProbeAt(int mid, int k) {
  int distance = (k + 1) / 2;
  return k % 2 == 1 ? mid + distance : mid - distance;
}

// A stretch of msgtoidx.bbs read at once, so that a scan reads the file in
// windows instead of one record at a time. Forgotten whenever the run
// writes the file or loads the index, so that it sees what the run wrote.
struct ToIdxWindow {
  FileId id = kNoFile;
  std::uint32_t first = 0;  // first record held
  std::uint32_t count = 0;  // whole records held
  std::vector<std::uint8_t> bytes;
};

constexpr std::size_t kWindowBytes = 32 * 1024;
constexpr std::uint32_t kWindowRecords = kWindowBytes / kMsgToIdxSize;

ToIdxWindow& Window() {
  static ToIdxWindow* window = new ToIdxWindow;  // outlives every exit
  return *window;
}

// Record `p` of msgtoidx.bbs: 0, 100 when the file ends before it, or the
// code of the read.
std::int16_t ReadToIdx(std::uint32_t p,
                       std::array<std::uint8_t, kMsgToIdxSize>* rec) {
  RecordFile& f = Base().BaseFiles[kSlotMsgToIdx];
  ToIdxWindow& w = Window();
  if (w.id != f.Id() || p < w.first || p >= w.first + w.count) {
    if (!f.IsOpen()) return kDosFileNotOpen;
    w.id = kNoFile;
    w.bytes.resize(kWindowRecords * kMsgToIdxSize);
    std::size_t got = 0;
    if (std::int16_t r = TheHost().ReadAt(
            f.Id(), std::uint64_t{p} * kMsgToIdxSize, w.bytes, &got);
        r != kDosOk) {
      return r;
    }
    w.id = f.Id();
    w.first = p;
    w.count = static_cast<std::uint32_t>(got / kMsgToIdxSize);
    if (w.count == 0) return kDosReadShort;
  }
  std::copy_n(w.bytes.begin() + (p - w.first) * kMsgToIdxSize, kMsgToIdxSize,
              rec->begin());
  return kDosOk;
}

}  // namespace

void ForgetToIdxWindow() {
  ToIdxWindow& w = Window();
  w.id = kNoFile;
  w.count = 0;
}

void NoteToIdxWrite(std::uint32_t p,
                    std::span<const std::uint8_t, kMsgToIdxSize> rec) {
  ToIdxWindow& w = Window();
  if (w.id != Base().BaseFiles[kSlotMsgToIdx].Id() || w.id == kNoFile) return;
  // A record the window holds, or the one right after its last when there
  // is room: what a read of the file would give now.
  if (p < w.first || p > w.first + w.count ||
      std::size_t{p - w.first + 1} * kMsgToIdxSize > w.bytes.size()) {
    return;
  }
  std::copy(rec.begin(), rec.end(),
            w.bytes.begin() + std::ptrdiff_t{p - w.first} * kMsgToIdxSize);
  if (p == w.first + w.count) ++w.count;
}

void SetIdxCount(std::int16_t n) {
  MsgBaseState& base = Base();
  if (n > base.IdxCapacity) {
    // Room for 16 more, and at least half as much again as before, so
    // that a run of posts does not copy the table every 16 of them.
    const int capacity = std::min<int>(
        std::max<int>(n + 16, base.IdxCapacity + base.IdxCapacity / 2),
        kMaxIdxEntries);
    std::vector<MsgIdx> table(capacity);  // zero-filled
    if (base.IdxCount > 0) {
      std::copy_n(base.IdxTable.begin(), base.IdxCount, table.begin());
    }
    base.IdxTable = std::move(table);
    base.IdxCapacity = static_cast<std::int16_t>(capacity);
  }
  base.IdxCount = n;
}

std::int16_t LoadIdxTable(std::uint32_t records) {
  MsgBaseState& base = Base();
  ForgetToIdxWindow();
  base.IdxCount = 0;
  base.IdxCapacity = 0;
  base.IdxTable.clear();
  SetIdxCount(static_cast<std::int16_t>(records));
  if (records == 0) return kDosOk;
  RecordFile& idx = base.BaseFiles[kSlotMsgIdx];
  std::vector<std::uint8_t> bytes(records * kMsgIdxSize);
  if (std::int16_t r = idx.Seek(0); r != kDosOk) return r;
  if (std::int16_t r = idx.Read(bytes); r != kDosOk) return r;
  for (std::uint32_t p = 0; p < records; ++p) {
    base.IdxTable[p] = DecodeMsgIdx(std::span<const std::uint8_t, kMsgIdxSize>(
        &bytes[p * kMsgIdxSize], kMsgIdxSize));
  }
  return kDosOk;
}

std::int16_t ActiveOnBoard(std::uint8_t board) {
  if (!IsBoard(board)) return 0;
  return Base().BaseInfo.ActiveMsgs[board - 1];
}

std::int16_t LowestMsg(std::uint8_t board) {
  if (ActiveOnBoard(board) == 0) return 0;
  const MsgBaseState& base = Base();
  for (int p = 0; p < base.IdxCount; ++p) {
    const MsgIdx& e = base.IdxTable[p];
    if (e.Board == board && e.MsgNum != kDeletedMsgNum) return e.MsgNum;
  }
  return 0;
}

std::int16_t HighestMsg(std::uint8_t board) {
  if (ActiveOnBoard(board) == 0) return 0;
  const MsgBaseState& base = Base();
  for (int p = base.IdxCount - 1; p >= 0; --p) {
    const MsgIdx& e = base.IdxTable[p];
    if (e.Board == board && e.MsgNum != kDeletedMsgNum) return e.MsgNum;
  }
  return 0;
}

std::int16_t SearchIdx(std::int16_t msg_num, bool* found) {
  const MsgBaseState& base = Base();
  int lo = 0;
  int hi = base.IdxCount - 1;
  *found = true;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int budget = 2 * std::max(mid - lo, hi - mid) + 1;
    int p = -1;
    std::int16_t f = kDeletedMsgNum;
    for (int k = 0; k < budget && f == kDeletedMsgNum; ++k) {
      p = ProbeAt(mid, k);
      // A position outside the window counts as deleted and is not read.
      if (p >= lo && p <= hi) f = base.IdxTable[p].MsgNum;
    }
    if (f == kDeletedMsgNum) {  // the window holds deleted entries only
      *found = false;
      return static_cast<std::int16_t>(lo);
    }
    if (msg_num == f) return static_cast<std::int16_t>(p);
    if (msg_num < f) {
      hi = p - 1;
    } else {
      lo = p + 1;
    }
  }
  *found = false;
  return static_cast<std::int16_t>(lo);
}

std::int16_t MsgPos(std::int16_t msg_num) {
  const MsgInfo& info = Base().BaseInfo;
  if (msg_num < info.LowMsg || msg_num > info.HighMsg) return kNotInIndex;
  bool found = false;
  std::int16_t p = SearchIdx(msg_num, &found);
  return found ? p : kNotInIndex;
}

namespace {

// NextMsgOnBoard, with SearchIdx(msg_num) already known to be `p`.
std::int16_t NextMsgOnBoardFrom(std::uint8_t board, std::int16_t msg_num,
                                int p) {
  const MsgBaseState& base = Base();
  for (int q = p + 1; q < base.IdxCount; ++q) {
    const MsgIdx& e = base.IdxTable[q];
    if (e.Board == board && e.MsgNum != kDeletedMsgNum && e.MsgNum > msg_num) {
      return e.MsgNum;
    }
  }
  return kDeletedMsgNum;
}

}  // namespace

std::int16_t NextMsgOnBoard(std::uint8_t board, std::int16_t msg_num) {
  if (ActiveOnBoard(board) == 0) return 0;
  bool found = false;
  return NextMsgOnBoardFrom(board, msg_num, SearchIdx(msg_num, &found));
}

std::int16_t FindNextTo(std::uint8_t board, std::int16_t* msg_num,
                        std::string_view name) {
  const Str255 watched = UpStr(LenStr<35>(name));
  while (true) {
    if (*msg_num == kDeletedMsgNum) return 0;
    const std::int16_t p = MsgPos(*msg_num);
    if (p == kNotInIndex) return kNotInIndex;
    std::array<std::uint8_t, kMsgToIdxSize> rec{};
    if (std::int16_t r = ReadToIdx(static_cast<std::uint32_t>(p), &rec);
        r != 0) {
      return r;
    }
    const Str255 stored = UpStr(DecodeMsgToIdx(rec));
    if (Base().IdxTable[p].Board == board &&
        stored.view().starts_with(watched.view())) {
      return 0;
    }
    // MsgPos found *msg_num at p: the search NextMsgOnBoard would make
    // again gives p.
    const std::int16_t next = ActiveOnBoard(board) == 0
                                  ? std::int16_t{0}
                                  : NextMsgOnBoardFrom(board, *msg_num, p);
    if (next == 0 && ActiveOnBoard(board) == 0) {
      // A board without active messages: nothing of it can follow. Looking
      // up message 0 instead could find a stray entry numbered 0 on another
      // board and turn this loop round for ever.
      *msg_num = 0;
      return kNotInIndex;
    }
    *msg_num = next;
  }
}

std::int16_t ReadHeader(std::int16_t msg_num, MsgHdr* hdr) {
  const std::int16_t p = MsgPos(msg_num);
  if (p == kNotInIndex) return kNotInIndex;
  RecordFile& headers = Base().BaseFiles[kSlotMsgHdr];
  if (std::int16_t r = headers.Seek(static_cast<std::uint32_t>(p)); r != 0) {
    return r;
  }
  std::array<std::uint8_t, kMsgHdrSize> rec{};
  if (std::int16_t r = headers.Read(rec); r != 0) return r;
  *hdr = DecodeMsgHdr(rec);
  return 0;
}

}  // namespace kivran
