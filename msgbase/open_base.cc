#include "msgbase/open_base.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/record_file.h"
#include "msgbase/base_lock.h"
#include "msgbase/base_state.h"
#include "msgbase/index.h"
#include "msgbase/journal.h"
#include "msgbase/post.h"

namespace kivran {
namespace {

constexpr std::size_t kMaxUserNameLen = 35;

// The exit handler that was at the head of the chain before ours.
ExitProc previous_exit_proc = nullptr;

// Set while the exit chain closes the base: the pointers' store then takes
// the base lock only if it is free at once.
bool closing_at_stop = false;

// Closes a base still open however the program ends, so that the pointers
// are written back at a stop too.
void MsgBaseExitProc() {
  TheHost().SetExitProc(previous_exit_proc);
  if (!Base().BaseOpen) return;
  closing_at_stop = true;
  (void)CloseMsgBase();
  closing_at_stop = false;
}

// The user's record of lastread.bbs as it stands on disk: 0 (a file that
// ends before or inside it fills the pointers it has bytes for) or the DOS
// code of the failing step.
std::int16_t ReadStoredPointers(LastReadRec* ptrs) {
  RecordFile& f = Base().BaseFiles[kSlotLastRead];
  std::array<std::uint8_t, kLastReadRecSize> rec{};
  std::int16_t r = f.Seek(static_cast<std::uint32_t>(Base().UserRecNo));
  if (r == kDosOk) r = f.Read(rec);
  if (r != kDosOk && r != kDosReadShort) return r;
  *ptrs = DecodeLastReadRec(rec);
  return kDosOk;
}

// The record to store, board by board: `found` on disk now, merged with
// the run's own pointers (already lowered to each board's highest).
LastReadRec MergedPointers(const LastReadRec& found) {
  const MsgBaseState& base = Base();
  const BoardBounds bounds = AllBoardBounds();
  LastReadRec out{};
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (found[k] == base.LastReadSeen[k]) {
      out[k] = base.LastReadPtrs[k];
    } else if (base.LastReadOwn[k]) {
      out[k] =
          std::min(std::max(found[k], base.LastReadPtrs[k]), bounds[k].highest);
    } else {
      out[k] = found[k];
    }
  }
  return out;
}

// Reads the user's record of lastread.bbs or current.bbs. A file that ends
// before or inside the record is no failure: what it holds fills the
// pointers, the rest stay zero. Any other failure stops the program.
// `slot` names the file in the run-time error.
LastReadRec LoadPointers(int slot, std::int16_t rec_no) {
  RecordFile& f = Base().BaseFiles[slot];
  const std::string place = std::string(BaseFileNames[slot]) + " read";
  std::array<std::uint8_t, kLastReadRecSize> rec{};
  std::int16_t r = f.Seek(static_cast<std::uint32_t>(rec_no));
  if (r != 0) TheHost().RunTimeError(r, place);
  r = f.Read(rec);
  if (r != 0 && r != kDosReadShort) TheHost().RunTimeError(r, place);
  return DecodeLastReadRec(rec);
}

// The user's position in users.bbs into UserRecNo (0 without a user).
std::int16_t FindTheUser() {
  MsgBaseState& base = Base();
  base.UserRecNo = 0;
  if (base.UserName.empty()) return kDosOk;
  std::int32_t pos = -1;
  std::int16_t r = FindUser(base.UserName, &pos, &base.UserHighMsgRead);
  if (r != kDosOk) {
    if (r == kDosReadShort) {
      SetBaseFailure(FailureText(
          "reading " + FoundName(kUsersFileName) + ": a record is cut short",
          r));
    } else {
      SetOpenFailure(kUsersFileName, r);
    }
    return r;
  }
  // Positions above 32767 do not fit the pointers' record number.
  if (pos < 0 || pos > kInt16Max) {
    SetBaseFailure(std::string(base.UserName.view()) + " is not in " +
                   FoundName(kUsersFileName));
    return kUnknownUser;
  }
  base.UserRecNo = static_cast<std::int16_t>(pos);
  return kDosOk;
}

// Opens the five base files, then lastread.bbs and current.bbs as in use,
// each created empty when missing (not when the base is opened only to
// look).
std::int16_t OpenBaseFiles() {
  MsgBaseState& base = Base();
  const bool create = !base.ReadOnly;
  auto open = [&](int slot) {
    // Opened only to look, nothing missing is created.
    std::int16_t r = OpenBaseFile(base.BaseFiles[slot], BaseFileNames[slot],
                                  BaseRecSizes[slot], create);
    if (r != kDosOk) SetOpenFailure(BaseFileNames[slot], r);
    return r;
  };
  for (int slot = kSlotMsgIdx; slot <= kSlotMsgToIdx; ++slot) {
    if (std::int16_t r = open(slot); r != kDosOk) return r;
  }
  if (base.UseLastRead) {
    if (std::int16_t r = open(kSlotLastRead); r != kDosOk) return r;
  }
  if (base.UseCurrent) {
    if (std::int16_t r = open(kSlotCurrent); r != kDosOk) return r;
  }
  return kDosOk;
}

// A journal left by a post whose run died is dealt with under the base
// lock before the index is read. Without a journal nothing is locked. A
// base opened only to look leaves a journal alone (its caller reports it).
std::int16_t RecoverAtOpen() {
  if (Base().ReadOnly || Base().KeepJournal) return kDosOk;
  {
    JournalFileHandle jnl;
    std::int16_t r = jnl.Open(false);
    if (r == kDosFileNotFound) return kDosOk;
    if (r != kDosOk) {
      SetBaseFailure(FailureText("opening " + FoundName(kJournalName), r));
      return r;
    }
  }
  RecordFile& info = Base().BaseFiles[kSlotMsgInfo];
  if (std::int16_t r = TakeBaseLock(info); r != kDosOk) {
    SetBaseFailure(LockFailureText(
        "taking the base lock on " + FoundName(BaseFileNames[kSlotMsgInfo]),
        r));
    return r;
  }
  std::int16_t r = RecoverJournal();
  ReleaseBaseLock(info);
  // A journal emptied here goes at the close, as one a post emptied.
  Base().JournalUsed = true;
  return r;
}

// The journal that this run used is removed when it holds no journal.
// Only under the base lock, taken once without waiting: a journal left
// empty does no harm, and the next close that gets the lock removes it.
void RemoveEmptyJournal() {
  MsgBaseState& base = Base();
  base.JournalUsed = false;
  RecordFile& info = base.BaseFiles[kSlotMsgInfo];
  if (!info.IsOpen() || TheHost().TryLockRange(info.Id(), kBaseLockStart,
                                               kBaseLockLength) != kDosOk) {
    return;
  }
  JournalFileHandle jnl;
  std::vector<std::uint8_t> bytes;
  Journal unused;
  // Empty, or not beginning with the journal's mark: it holds no journal.
  if (jnl.Open(false) == kDosOk && jnl.ReadAll(&bytes) == kDosOk &&
      DecodeJournal(std::move(bytes), &unused) == JournalRead::kNone) {
    (void)jnl.Remove();
  }
  ReleaseBaseLock(info);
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
  Host& host = TheHost();
  // Only read here: opened read only, so that a read-only users.bbs (a
  // copy, or one the BBS keeps write-protected) still finds the user.
  std::string path;
  std::int16_t r =
      host.ResolveDosName(Base().DataPath + std::string(kUsersFileName), &path);
  FileId users = kNoFile;
  if (r == kDosOk) r = host.OpenExisting(path, false, &users);
  if (r != kDosOk) return r;
  for (std::int32_t pos = 0;; ++pos) {
    // The end test counts bytes, so that a partial last record is read and
    // answers 100 instead of being passed over.
    std::uint64_t bytes = 0;
    const std::uint64_t at = static_cast<std::uint64_t>(pos) * kUserRecSize;
    r = host.FileSize(users, &bytes);
    if (r != 0 || at >= bytes) break;
    UserRec rec;
    std::size_t got = 0;
    r = host.ReadAt(users, at, rec.Raw, &got);
    if (r == kDosOk && got != rec.Raw.size()) r = kDosReadShort;
    if (r != 0) break;
    // A length byte above 35 is a damaged record: it matches no one.
    if (rec.Raw[0] <= kMaxUserNameLen && UpStr(rec.Name()) == wanted) {
      *rec_no = pos;
      *high_read = static_cast<std::int16_t>(rec.HighMsgRead());
      break;
    }
  }
  if (std::int16_t closed = host.Close(users); closed != 0) {
    TheHost().RunTimeError(closed, "users.bbs close");
  }
  return r;
}

std::int16_t OpenMsgBase() {
  MsgBaseState& base = Base();
  SetBaseFailure("");
  SetBaseNotice("");
  if (std::int16_t r = FindTheUser(); r != kDosOk) return r;
  if (std::int16_t r = OpenBaseFiles(); r != kDosOk) return r;
  if (std::int16_t r = RecoverAtOpen(); r != kDosOk) return r;

  RecordFile& idx = base.BaseFiles[kSlotMsgIdx];
  std::uint32_t records = 0;
  if (std::int16_t r = idx.SizeInRecords(&records); r != 0) {
    TheHost().RunTimeError(r, "msgidx.bbs size");
  }
  if (records > static_cast<std::uint32_t>(kMaxIdxEntries)) {
    SetBaseFailure(FailureText(
        "loading the index: " + FoundName(BaseFileNames[kSlotMsgIdx]) +
            " holds more entries than the index can take",
        kDosNotEnoughMemory));
    return kDosNotEnoughMemory;
  }
  if (std::int16_t r = LoadIdxTable(records); r != kDosOk) {
    SetBaseFailure(
        FailureText("reading " + FoundName(BaseFileNames[kSlotMsgIdx]), r));
    return r;
  }

  // An empty or short msginfo.bbs stands for a record of zeros, filled with
  // the bytes it has.
  std::array<std::uint8_t, kMsgInfoSize> info{};
  RecordFile& info_file = base.BaseFiles[kSlotMsgInfo];
  std::int16_t r = info_file.Seek(0);
  if (r == 0) r = info_file.Read(info);
  if (r != 0 && r != kDosReadShort)
    TheHost().RunTimeError(r, "msginfo.bbs read");
  base.BaseInfo = DecodeMsgInfo(info);

  base.LastReadPtrs = {};
  base.LastReadSeen = {};
  base.LastReadOwn = {};
  if (base.UseLastRead) {
    base.LastReadPtrs = LoadPointers(kSlotLastRead, base.UserRecNo);
    base.LastReadSeen = base.LastReadPtrs;
    ClampPointers(base.LastReadPtrs);
  }
  base.CurrentPtrs = {};
  if (base.UseCurrent) {
    base.CurrentPtrs = LoadPointers(kSlotCurrent, base.UserRecNo);
    ClampPointers(base.CurrentPtrs);
  }

  base.BaseOpen = true;
  return 0;
}

void ClampPointers(LastReadRec& ptrs) {
  const BoardBounds bounds = AllBoardBounds();
  for (int b = 1; b <= kBoardCount; ++b) {
    std::int16_t& ptr = ptrs[b - 1];
    const BoardBound& bound = bounds[b - 1];
    if (ptr > bound.highest) {
      ptr = bound.highest;
    } else if (ptr < bound.lowest) {
      ptr = bound.lowest;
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
  base.LastReadOwn[board - 1] = true;
}

void NotePointerStored(std::uint8_t board, std::int16_t msg_num) {
  if (IsBoard(board)) Base().LastReadSeen[board - 1] = msg_num;
}

std::int16_t HandledElsewhere(std::uint8_t board, std::int16_t msg_num,
                              bool* handled, std::int16_t* stored,
                              const std::int16_t* known) {
  *handled = false;
  const MsgBaseState& base = Base();
  if (!IsBoard(board) || !base.UseLastRead) return kDosOk;
  std::int16_t found = 0;
  if (known != nullptr) {
    found = *known;
  } else {
    std::array<std::uint8_t, 2> entry{};
    std::size_t got = 0;
    if (std::int16_t r = TheHost().ReadAt(base.BaseFiles[kSlotLastRead].Id(),
                                          PointerOffset(board), entry, &got);
        r != kDosOk) {
      return r;
    }
    // Past the end of the file the pointer reads as 0, as at the open.
    if (got < entry.size()) entry = {};
    found = GetInt16(entry, 0);
  }
  if (stored != nullptr) *stored = found;
  *handled = found != base.LastReadSeen[board - 1] && found >= msg_num;
  return kDosOk;
}

std::int16_t SavePointers(bool at_stop) {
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
    if (u != 0) TheHost().RunTimeError(u, "users.bbs read");
    // Signed against unsigned: a stored value lowered since the open is put
    // back; one that was above 32767 at the open is never written.
    if (static_cast<std::int32_t>(base.UserHighMsgRead) >
        static_cast<std::int32_t>(rec.HighMsgRead())) {
      rec.SetHighMsgRead(static_cast<std::uint16_t>(base.UserHighMsgRead));
      u = users.Seek(rec_no);
      if (u == 0) u = users.Write(rec.Raw);
      if (u != 0) TheHost().RunTimeError(u, "users.bbs write");
    }
    u = users.Close();
    if (u != 0) TheHost().RunTimeError(u, "users.bbs close");
  }

  if (base.UseLastRead && base.LastReadDirty) {
    const BoardBounds bounds = AllBoardBounds();
    for (int b = 1; b <= kBoardCount; ++b) {
      const std::int16_t hi = bounds[b - 1].highest;
      if (base.LastReadPtrs[b - 1] > hi) base.LastReadPtrs[b - 1] = hi;
    }
    // Under the base lock, which every run takes for its pointers too: what
    // another run stored meanwhile is read, not written over.
    RecordFile& info = base.BaseFiles[kSlotMsgInfo];
    if (at_stop) {
      r = TheHost().TryLockRange(info.Id(), kBaseLockStart, kBaseLockLength);
      // Held: every post already stored its own pointer.
      if (r == kDosAccessDenied) return kDosOk;
    } else {
      // After the run's last holding, the lock rests as before a post, so
      // that a program waiting for it gets its turn.
      RestFromBaseLock();
      r = TakeBaseLock(info);
    }
    if (r != kDosOk) {
      SetBaseFailure(LockFailureText(
          "storing the pointer in " + FoundName(BaseFileNames[kSlotLastRead]) +
              ": taking the base lock on " +
              FoundName(BaseFileNames[kSlotMsgInfo]),
          r));
      return r;
    }
    LastReadRec found{};
    r = ReadStoredPointers(&found);
    if (r == kDosOk) {
      const LastReadRec merged = MergedPointers(found);
      RecordFile& last_read = base.BaseFiles[kSlotLastRead];
      // Writing past the end grows the file; the gap reads as zeros.
      r = last_read.Seek(static_cast<std::uint32_t>(base.UserRecNo));
      if (r == kDosOk) r = last_read.Write(EncodeLastReadRec(merged));
      if (r == kDosOk) {
        base.LastReadPtrs = merged;
        base.LastReadSeen = merged;
      }
    }
    ReleaseBaseLock(info);
  }
  return r;
}

std::int16_t CloseMsgBase() {
  MsgBaseState& base = Base();
  // A stop inside the close runs the exit handler: it must find the base
  // closed, so that lastread.bbs is not written after all.
  base.BaseOpen = false;
  SetBaseFailure("");
  // A base lock kept from the last post goes before anything else.
  ForgetBaseLock();
  std::int16_t r = SavePointers(closing_at_stop);
  if (r != kDosOk && LastBaseFailure().empty()) {
    SetBaseFailure(FailureText(
        "storing the pointer in " + FoundName(BaseFileNames[kSlotLastRead]),
        r));
  }
  if (base.JournalUsed) RemoveEmptyJournal();
  auto close = [&](int slot) {
    if (std::int16_t c = base.BaseFiles[slot].Close(); c != 0) {
      r = c;
      SetBaseFailure(
          FailureText("closing " + FoundName(BaseFileNames[slot]), c));
    }
  };
  for (int slot = kSlotMsgIdx; slot <= kSlotMsgToIdx; ++slot) close(slot);
  if (base.UseCurrent) close(kSlotCurrent);
  if (base.UseLastRead) close(kSlotLastRead);
  ForgetToIdxWindow();
  base.IdxTable.clear();
  base.IdxTable.shrink_to_fit();
  base.IdxCount = 0;
  base.IdxCapacity = 0;
  return r;
}

}  // namespace kivran
