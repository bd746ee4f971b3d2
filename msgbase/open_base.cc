#include "msgbase/open_base.h"

#include <array>
#include <vector>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/record_file.h"
#include "msgbase/base_state.h"
#include "msgbase/index.h"

namespace kivran {
namespace {

constexpr std::size_t kMaxUserNameLen = 35;

// The exit handler that was at the head of the chain before ours.
ExitProc previous_exit_proc = nullptr;

// Closes a base still open however the program ends, so that the pointers
// are written back at a stop too.
void MsgBaseExitProc() {
  TheHost().SetExitProc(previous_exit_proc);
  if (Base().BaseOpen) (void)CloseMsgBase();
}

// Reads the user's record of lastread.bbs or current.bbs. A file that ends
// before or inside the record is no failure: what it holds fills the
// pointers, the rest stay zero. Any other failure stops the program.
LastReadRec LoadPointers(RecordFile& f, std::int16_t rec_no) {
  std::array<std::uint8_t, kLastReadRecSize> rec{};
  std::int16_t r = f.Seek(static_cast<std::uint32_t>(rec_no));
  if (r != 0) TheHost().RunTimeError(r, "OpenMsgBase");
  r = f.Read(rec);
  if (r != 0 && r != kDosReadShort) TheHost().RunTimeError(r, "OpenMsgBase");
  return DecodeLastReadRec(rec);
}

}  // namespace

void InitMsgBase() {
  SetDataPath("");
  SetUser("", false, false);
  // Installed once: keeping itself as the one before would never let the
  // chain end.
  if (TheHost().CurrentExitProc() == MsgBaseExitProc) return;
  previous_exit_proc = TheHost().SetExitProc(MsgBaseExitProc);
}

void SetUser(std::string_view name, bool use_last_read, bool use_current) {
  MsgBaseState& base = Base();
  base.UserName = name;
  base.UserRecNo = 0;
  base.UserHighMsgRead = 0;
  base.UseLastRead = use_last_read;
  base.UseCurrent = use_current;
}

std::int16_t FindUser(std::string_view name, std::int32_t* rec_no,
                      std::int16_t* high_read) {
  const Str255 wanted = UpStr(LenStr<kMaxUserNameLen>(name));
  *rec_no = -1;
  *high_read = 0;
  RecordFile users;
  std::int16_t r = OpenBaseFile(users, kUsersFileName, kUserRecSize, false);
  if (r != 0) return r;
  for (std::int32_t pos = 0;; ++pos) {
    // The end test counts bytes, so that a partial last record is read and
    // answers 100 instead of being passed over.
    std::uint64_t bytes = 0;
    r = users.SizeInBytes(&bytes);
    if (r != 0 || static_cast<std::uint64_t>(pos) * kUserRecSize >= bytes) {
      break;
    }
    UserRec rec;
    r = users.Read(rec.Raw);
    if (r != 0) break;
    // A length byte above 35 is a damaged record: it matches no one.
    if (rec.Raw[0] <= kMaxUserNameLen && UpStr(rec.Name()) == wanted) {
      *rec_no = pos;
      *high_read = static_cast<std::int16_t>(rec.HighMsgRead());
      break;
    }
  }
  if (std::int16_t closed = users.Close(); closed != 0) {
    TheHost().RunTimeError(closed, "FindUser");
  }
  return r;
}

std::int16_t OpenMsgBase() {
  MsgBaseState& base = Base();
  if (!base.UserName.empty()) {
    std::int32_t pos = -1;
    std::int16_t r = FindUser(base.UserName, &pos, &base.UserHighMsgRead);
    if (r != 0) return r;
    // Positions above 32767 do not fit the pointers' record number.
    if (pos < 0 || pos > kInt16Max) return kUnknownUser;
    base.UserRecNo = static_cast<std::int16_t>(pos);
  } else {
    base.UserRecNo = 0;
  }

  const bool create = !base.ReadOnly;
  for (int slot = kSlotMsgIdx; slot <= kSlotMsgToIdx; ++slot) {
    std::int16_t r = OpenBaseFile(base.BaseFiles[slot], BaseFileNames[slot],
                                  BaseRecSizes[slot], create);
    if (r != 0) return r;
  }
  if (base.UseLastRead) {
    std::int16_t r = OpenBaseFile(base.BaseFiles[kSlotLastRead],
                                  BaseFileNames[kSlotLastRead],
                                  BaseRecSizes[kSlotLastRead], create);
    if (r != 0) return r;
  }
  if (base.UseCurrent) {
    std::int16_t r =
        OpenBaseFile(base.BaseFiles[kSlotCurrent], BaseFileNames[kSlotCurrent],
                     BaseRecSizes[kSlotCurrent], create);
    if (r != 0) return r;
  }

  base.IdxCount = 0;
  base.IdxCapacity = 0;
  base.IdxTable.clear();

  RecordFile& idx = base.BaseFiles[kSlotMsgIdx];
  std::uint32_t records = 0;
  if (std::int16_t r = idx.SizeInRecords(&records); r != 0) {
    TheHost().RunTimeError(r, "OpenMsgBase");
  }
  if (records > static_cast<std::uint32_t>(kMaxIdxEntries)) {
    return kDosNotEnoughMemory;
  }
  SetIdxCount(static_cast<std::int16_t>(records));
  if (records > 0) {
    std::vector<std::uint8_t> bytes(records * kMsgIdxSize);
    if (std::int16_t r = idx.Read(bytes); r != 0) return r;
    for (std::uint32_t p = 0; p < records; ++p) {
      base.IdxTable[p] =
          DecodeMsgIdx(std::span<const std::uint8_t, kMsgIdxSize>(
              &bytes[p * kMsgIdxSize], kMsgIdxSize));
    }
  }

  // An empty or short msginfo.bbs stands for a record of zeros, filled with
  // the bytes it has.
  std::array<std::uint8_t, kMsgInfoSize> info{};
  if (std::int16_t r = base.BaseFiles[kSlotMsgInfo].Read(info);
      r != 0 && r != kDosReadShort) {
    TheHost().RunTimeError(r, "OpenMsgBase");
  }
  base.BaseInfo = DecodeMsgInfo(info);

  base.LastReadPtrs = {};
  if (base.UseLastRead) {
    base.LastReadPtrs =
        LoadPointers(base.BaseFiles[kSlotLastRead], base.UserRecNo);
    ClampPointers(base.LastReadPtrs);
  }
  base.CurrentPtrs = {};
  if (base.UseCurrent) {
    base.CurrentPtrs =
        LoadPointers(base.BaseFiles[kSlotCurrent], base.UserRecNo);
    ClampPointers(base.CurrentPtrs);
  }

  base.BaseOpen = true;
  return 0;
}

void ClampPointers(LastReadRec& ptrs) {
  for (int b = 1; b <= kBoardCount; ++b) {
    const auto board = static_cast<std::uint8_t>(b);
    std::int16_t& ptr = ptrs[b - 1];
    const std::int16_t hi = HighestMsg(board);
    if (ptr > hi) {
      ptr = hi;
    } else {
      const std::int16_t lo = LowestMsg(board);
      if (ptr < lo) ptr = lo;
    }
  }
}

// Pointers exist for boards 1 to 200 only: any other board reads as 0 and
// is not stored.
std::int16_t GetLastRead(std::uint8_t board) {
  if (!IsBoard(board)) return 0;
  return Base().LastReadPtrs[board - 1];
}

void SetLastRead(std::uint8_t board, std::int16_t msg_num) {
  if (!IsBoard(board)) return;
  MsgBaseState& base = Base();
  base.LastReadDirty = true;
  base.LastReadPtrs[board - 1] = msg_num;
}

std::int16_t SavePointers() {
  MsgBaseState& base = Base();
  if (base.ReadOnly) return 0;
  std::int16_t r = 0;

  RecordFile users;
  if (!base.UserName.empty() &&
      OpenBaseFile(users, kUsersFileName, kUserRecSize, false) == 0) {
    const auto rec_no = static_cast<std::uint32_t>(base.UserRecNo);
    UserRec rec;
    std::int16_t u = users.Seek(rec_no);
    if (u == 0) u = users.Read(rec.Raw);
    if (u != 0) TheHost().RunTimeError(u, "SavePointers");
    // Signed against unsigned: a stored value lowered since the open is put
    // back; one that was above 32767 at the open is never written.
    if (static_cast<std::int32_t>(base.UserHighMsgRead) >
        static_cast<std::int32_t>(rec.HighMsgRead())) {
      rec.SetHighMsgRead(static_cast<std::uint16_t>(base.UserHighMsgRead));
      u = users.Seek(rec_no);
      if (u == 0) u = users.Write(rec.Raw);
      if (u != 0) TheHost().RunTimeError(u, "SavePointers");
    }
    u = users.Close();
    if (u != 0) TheHost().RunTimeError(u, "SavePointers");
  }

  if (base.UseLastRead && base.LastReadDirty) {
    for (int b = 1; b <= kBoardCount; ++b) {
      const auto board = static_cast<std::uint8_t>(b);
      const std::int16_t hi = HighestMsg(board);
      if (base.LastReadPtrs[b - 1] > hi) SetLastRead(board, hi);
    }
    RecordFile& last_read = base.BaseFiles[kSlotLastRead];
    // Writing past the end grows the file; the gap reads as zeros.
    r = last_read.Seek(static_cast<std::uint32_t>(base.UserRecNo));
    if (r == 0) r = last_read.Write(EncodeLastReadRec(base.LastReadPtrs));
  }
  return r;
}

std::int16_t CloseMsgBase() {
  MsgBaseState& base = Base();
  // A stop inside the close runs the exit handler: it must find the base
  // closed, so that lastread.bbs is not written after all.
  base.BaseOpen = false;
  std::int16_t r = SavePointers();
  auto close = [&](int slot) {
    if (std::int16_t c = base.BaseFiles[slot].Close(); c != 0) r = c;
  };
  for (int slot = kSlotMsgIdx; slot <= kSlotMsgToIdx; ++slot) close(slot);
  if (base.UseCurrent) close(kSlotCurrent);
  if (base.UseLastRead) close(kSlotLastRead);
  base.IdxTable.clear();
  base.IdxTable.shrink_to_fit();
  base.IdxCount = 0;
  base.IdxCapacity = 0;
  return r;
}

}  // namespace kivran
