#include "msgbase/index.h"

#include <algorithm>
#include <array>
#include <vector>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/record_file.h"
#include "msgbase/base_state.h"
#include "strutil/strutil.h"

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

// The records of a group of posts that are held back, from `first` on.
struct HeldRecords {
  std::uint32_t first = 0;
  std::vector<std::uint8_t> bytes;
};

HeldRecords& Held() {
  static HeldRecords* held = new HeldRecords;  // outlives every exit
  return *held;
}

// The held records that fall in the window just read: there as the group
// will write them, the window's count grown to cover them.
void OverlayHeld(ToIdxWindow& w) {
  const HeldRecords& h = Held();
  const auto n = static_cast<std::uint32_t>(h.bytes.size() / kMsgToIdxSize);
  if (n == 0 || w.first > h.first + n - 1 || h.first > w.first + w.count) {
    return;
  }
  const std::uint32_t capacity =
      static_cast<std::uint32_t>(w.bytes.size() / kMsgToIdxSize);
  for (std::uint32_t q = std::max(h.first, w.first);
       q < h.first + n && q < w.first + capacity; ++q) {
    std::copy_n(h.bytes.begin() + std::ptrdiff_t{q - h.first} * kMsgToIdxSize,
                kMsgToIdxSize,
                w.bytes.begin() + std::ptrdiff_t{q - w.first} * kMsgToIdxSize);
    w.count = std::max(w.count, q - w.first + 1);
  }
}

// Record `p` of msgtoidx.bbs, seen in place in the window (*rec is good
// until the window is next read or written): 0, 100 when the file ends
// before it, or the code of the read.
std::int16_t ReadToIdx(std::uint32_t p, const std::uint8_t** rec) {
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
    OverlayHeld(w);
    if (w.count == 0) return kDosReadShort;
  }
  *rec = w.bytes.data() + std::size_t{p - w.first} * kMsgToIdxSize;
  return kDosOk;
}

// UpStr(DecodeMsgToIdx(rec)) begins with `watched` (already upper-cased),
// without decoding: the length byte counts as 35 at most, and only the
// characters it counts are compared, folded a..z as UpStr does.
bool AddresseeBegins(const std::uint8_t* rec, std::string_view watched) {
  const std::size_t len = std::min<std::size_t>(rec[0], MsgToIdx::kMax);
  if (len < watched.size()) return false;
  for (std::size_t i = 0; i < watched.size(); ++i) {
    if (FoldAz(static_cast<char>(rec[1 + i])) != watched[i]) return false;
  }
  return true;
}

// What is known of the order of the table: its first `checked` entries
// were looked at, and whether their live numbers (not kDeletedMsgNum) rise
// strictly with the position (`sorted`; `last_live` the last of them, when
// `any_live`). Tied to the table it was learnt on (its storage, its size
// and the entry before `checked`); learnt anew whenever any of them is not
// as it was, or the count went below `checked`. Entries at `checked` and
// above (a post's append) are looked at when next asked.
struct IdxOrder {
  const MsgIdx* table = nullptr;
  std::size_t capacity = 0;
  int checked = 0;
  MsgIdx last_checked;
  bool sorted = true;
  bool any_live = false;
  std::int16_t last_live = 0;
};

IdxOrder& Order() {
  static IdxOrder* order = new IdxOrder;  // outlives every exit
  return *order;
}

bool SameEntry(const MsgIdx& a, const MsgIdx& b) {
  return a.MsgNum == b.MsgNum && a.Board == b.Board;
}

// True when the live entries of the table rise strictly with the position.
// Then SearchIdx finds each live entry where it lies: every probe it makes
// in the window [lo, hi] around a live entry at q with number n reaches a
// live entry (the walk covers the whole window, q included), and that
// entry's number is above n only right of q, below n only left of it, and
// n only at q, so q stays in the window until it is returned.
bool IdxIsSorted() {
  const MsgBaseState& base = Base();
  IdxOrder& o = Order();
  if (o.table != base.IdxTable.data() || o.capacity != base.IdxTable.size() ||
      o.checked > base.IdxCount ||
      (o.checked > 0 &&
       !SameEntry(o.last_checked, base.IdxTable[o.checked - 1]))) {
    o = IdxOrder{};
    o.table = base.IdxTable.data();
    o.capacity = base.IdxTable.size();
  }
  if (o.sorted && o.checked < base.IdxCount) {
    const MsgIdx* table = base.IdxTable.data();
    int p = o.checked;
    bool any_live = o.any_live;
    std::int16_t last_live = o.last_live;
    for (; p < base.IdxCount; ++p) {
      const std::int16_t num = table[p].MsgNum;
      if (num == kDeletedMsgNum) continue;
      if (any_live && num <= last_live) {
        o.sorted = false;
        break;
      }
      any_live = true;
      last_live = num;
    }
    o.checked = p;
    o.any_live = any_live;
    o.last_live = last_live;
    if (p > 0) o.last_checked = table[p - 1];
  }
  return o.sorted;
}

// Where FindNextTo last found a match, for the ReadHeader that follows.
struct FoundAt {
  std::int16_t msg_num = kDeletedMsgNum;
  int pos = -1;
};

FoundAt& LastFound() {
  static FoundAt* found = new FoundAt;
  return *found;
}

// MsgPos(msg_num), when `pos` may be where it lies: on a table whose live
// entries rise strictly (`sorted`), a live entry numbered msg_num at `pos`
// is what the search would find; anything else is searched for.
std::int16_t MsgPosAt(std::int16_t msg_num, int pos, bool sorted) {
  const MsgBaseState& base = Base();
  if (!sorted || pos < 0 || pos >= base.IdxCount || msg_num == kDeletedMsgNum ||
      base.IdxTable[pos].MsgNum != msg_num) {
    return MsgPos(msg_num);
  }
  const MsgInfo& info = base.BaseInfo;
  if (msg_num < info.LowMsg || msg_num > info.HighMsg) return kNotInIndex;
  return static_cast<std::int16_t>(pos);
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

void NoteHeldToIdx(std::uint32_t p,
                   std::span<const std::uint8_t, kMsgToIdxSize> rec) {
  HeldRecords& h = Held();
  if (h.bytes.empty()) h.first = p;
  // Only a record right after those held: anything else is read from the
  // file.
  if (p != h.first + h.bytes.size() / kMsgToIdxSize) return;
  h.bytes.insert(h.bytes.end(), rec.begin(), rec.end());
}

void ForgetHeldToIdx() { Held().bytes.clear(); }

void ForgetIdxOrder() {
  Order() = IdxOrder{};
  LastFound() = FoundAt{};
}

void SetIdxCount(std::int16_t n) {
  MsgBaseState& base = Base();
  // One more entry is a post's append: what is known of the entries below
  // stays true. Any other count is learnt anew.
  if (n != base.IdxCount + 1) ForgetIdxOrder();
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
    // The entries below the count are carried over as they were, and so is
    // what is known of their order.
    IdxOrder& o = Order();
    const bool carry = o.table == base.IdxTable.data() &&
                       o.capacity == base.IdxTable.size() &&
                       o.checked <= base.IdxCount;
    base.IdxTable = std::move(table);
    base.IdxCapacity = static_cast<std::int16_t>(capacity);
    if (carry) {
      o.table = base.IdxTable.data();
      o.capacity = base.IdxTable.size();
    }
  }
  base.IdxCount = n;
}

std::int16_t LoadIdxTable(std::uint32_t records) {
  MsgBaseState& base = Base();
  ForgetToIdxWindow();
  ForgetIdxOrder();
  base.IdxCount = 0;
  base.IdxCapacity = 0;
  base.IdxTable.clear();
  SetIdxCount(static_cast<std::int16_t>(records));
  if (records == 0) return kDosOk;
  // Room for a run's replies from the start (an eighth more), so that they
  // do not copy the table as it grows.
  const auto room = std::min<std::uint32_t>(
      records + records / 8 + 16, static_cast<std::uint32_t>(kMaxIdxEntries));
  if (room > static_cast<std::uint32_t>(base.IdxCapacity)) {
    base.IdxTable.resize(room);
    base.IdxCapacity = static_cast<std::int16_t>(room);
  }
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

BoardBounds AllBoardBounds() {
  const MsgBaseState& base = Base();
  // Every board byte has its place, so that entries of no board (0, above
  // 200) need no test of their own; only 1..200 are answered.
  std::array<BoardBound, 256> all{};
  std::array<bool, 256> seen{};
  for (int p = 0; p < base.IdxCount; ++p) {
    const MsgIdx& e = base.IdxTable[p];
    if (e.MsgNum == kDeletedMsgNum) continue;
    if (!seen[e.Board]) {
      seen[e.Board] = true;
      all[e.Board].lowest = e.MsgNum;
    }
    all[e.Board].highest = e.MsgNum;
  }
  BoardBounds bounds{};
  for (int b = 1; b <= kBoardCount; ++b) {
    if (ActiveOnBoard(static_cast<std::uint8_t>(b)) != 0)
      bounds[b - 1] = all[b];
  }
  return bounds;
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

// NextMsgOnBoard, with SearchIdx(msg_num) already known to be `p`; *at
// := the position of the message found (-1 with none).
std::int16_t NextMsgOnBoardFrom(std::uint8_t board, std::int16_t msg_num, int p,
                                int* at) {
  const MsgBaseState& base = Base();
  for (int q = p + 1; q < base.IdxCount; ++q) {
    const MsgIdx& e = base.IdxTable[q];
    if (e.Board == board && e.MsgNum != kDeletedMsgNum && e.MsgNum > msg_num) {
      *at = q;
      return e.MsgNum;
    }
  }
  *at = -1;
  return kDeletedMsgNum;
}

}  // namespace

std::int16_t NextMsgOnBoard(std::uint8_t board, std::int16_t msg_num) {
  if (ActiveOnBoard(board) == 0) return 0;
  bool found = false;
  int at = -1;
  return NextMsgOnBoardFrom(board, msg_num, SearchIdx(msg_num, &found), &at);
}

namespace {

// FindNextTo's walk, with `matches` telling whether a msgtoidx.bbs record's
// addressee is one the caller looks for.
template <typename Matches>
std::int16_t FindNextMatching(std::uint8_t board, std::int16_t* msg_num,
                              const Matches& matches) {
  const MsgBaseState& base = Base();
  // Nothing here changes the table: what is known of its order holds for
  // the whole walk.
  const bool sorted = IdxIsSorted();
  // Where *msg_num may lie: the last step's find, and at first right after
  // the last match (the scan goes on with the number after it).
  int next_at = LastFound().pos < 0 ? -1 : LastFound().pos + 1;
  while (true) {
    if (*msg_num == kDeletedMsgNum) return 0;
    const std::int16_t p = MsgPosAt(*msg_num, next_at, sorted);
    if (p == kNotInIndex) return kNotInIndex;
    const std::uint8_t* rec = nullptr;
    if (std::int16_t r = ReadToIdx(static_cast<std::uint32_t>(p), &rec);
        r != 0) {
      return r;
    }
    if (base.IdxTable[p].Board == board && matches(rec)) {
      LastFound() = {.msg_num = *msg_num, .pos = p};
      return 0;
    }
    if (ActiveOnBoard(board) == 0) {
      // A board without active messages: nothing of it can follow. Looking
      // up message 0 instead could find a stray entry numbered 0 on another
      // board and turn this loop round for ever.
      *msg_num = 0;
      return kNotInIndex;
    }
    // MsgPos found *msg_num at p: the search NextMsgOnBoard would make
    // again gives p.
    *msg_num = NextMsgOnBoardFrom(board, *msg_num, p, &next_at);
  }
}

}  // namespace

std::int16_t FindNextTo(std::uint8_t board, std::int16_t* msg_num,
                        std::string_view name) {
  const Str255 watched = UpStr(LenStr<35>(name));
  return FindNextMatching(board, msg_num, [&](const std::uint8_t* rec) {
    return AddresseeBegins(rec, watched.view());
  });
}

std::int16_t FindNextTo(std::uint8_t board, std::int16_t* msg_num,
                        std::span<const Str255> names) {
  // Each name as the addressee is compared: cut to 35, folded a..z.
  std::vector<Str255> upper;
  upper.reserve(std::min(names.size(), kMaxFindNames));
  for (const Str255& name :
       names.first(std::min(names.size(), kMaxFindNames))) {
    upper.push_back(UpStr(LenStr<35>(name.view())));
  }
  return FindNextMatching(board, msg_num, [&](const std::uint8_t* rec) {
    return std::any_of(upper.begin(), upper.end(), [&](const Str255& u) {
      return AddresseeBegins(rec, u.view());
    });
  });
}

std::int16_t ReadHeader(std::int16_t msg_num, MsgHdr* hdr) {
  const FoundAt& last = LastFound();
  const std::int16_t p = last.msg_num == msg_num
                             ? MsgPosAt(msg_num, last.pos, IdxIsSorted())
                             : MsgPos(msg_num);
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
