// hmb pointer: kivran's pointer of a board, shown or set by hand: the
// sender user's record of lastread.bbs, as the runs read and write it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>

#include "host/dos_codes.h"
#include "host/host.h"
#include "msgbase/base_state.h"
#include "msgbase/index.h"
#include "msgbase/open_base.h"
#include "msgbase/records.h"
#include "tools/hmb.h"
#include "tools/hmb_common.h"

namespace kivran {
namespace {

// The stored record of the sender in lastread.bbs; a record beyond the end
// of the file (the sender has none yet) reads as zeros, as the runs read it.
std::int16_t ReadStoredRecord(std::array<std::uint8_t, kLastReadRecSize>* rec,
                              std::uint64_t at) {
  rec->fill(0);
  const FileId id = Base().BaseFiles[kSlotLastRead].Id();
  std::size_t got = 0;
  return TheHost().ReadAt(id, at, *rec, &got);
}

// The newest message number in msginfo.bbs, read afresh under the lock so
// that a message another program added since the open counts too.
std::int16_t ReadHighMsg(std::int16_t* high) {
  std::vector<std::uint8_t> bytes;
  std::int16_t r = ReadDataFile(BaseFileNames[kSlotMsgInfo], &bytes);
  if (r != kDosOk) return r;
  if (bytes.size() < kMsgInfoSize) return kDosReadShort;
  *high = DecodeMsgInfo(std::span<const std::uint8_t, kMsgInfoSize>(
                            bytes.data(), kMsgInfoSize))
              .HighMsg;
  return kDosOk;
}

// What a run makes of a stored pointer at its start: raised to the board's
// lowest message (which then counts as read) or lowered to its highest.
std::int16_t RunStart(std::int16_t stored, const BoardBound& bound) {
  return std::clamp(stored, bound.lowest,
                    std::max(bound.lowest, bound.highest));
}

// The live messages of `board` after `after`, in the index as loaded.
int MessagesAfter(int board, std::int16_t after) {
  const MsgBaseState& base = Base();
  int n = 0;
  for (int i = 0; i < base.IdxCount; ++i) {
    const MsgIdx& e = base.IdxTable[static_cast<std::size_t>(i)];
    if (e.Board == board && e.MsgNum != kDeletedMsgNum && e.MsgNum > after) {
      ++n;
    }
  }
  return n;
}

std::string Messages(int n) {
  return std::to_string(n) + (n == 1 ? " message" : " messages");
}

// What the next run does with `stored`, in words.
std::string NextRunText(int board, std::int16_t stored) {
  const BoardBound bound =
      AllBoardBounds()[static_cast<std::size_t>(board) - 1];
  if (bound.highest == 0) {
    return "board " + std::to_string(board) +
           " has no messages: the next run counts the first message that "
           "arrives on it as read, and answers those after it";
  }
  const std::int16_t start = RunStart(stored, bound);
  std::string text =
      "the next run starts after message " + std::to_string(start);
  if (stored < bound.lowest) {
    text += " (the board's lowest, which then counts as read)";
  }
  text += " and looks at the " + Messages(MessagesAfter(board, start)) +
          " after it on the board now";
  return text;
}

int Fail(std::ostream& err, const std::string& text) {
  err << "hmb: " << text << "\n";
  (void)CloseMsgBase();
  return kHmbFailed;
}

}  // namespace

int RunPointer(const PointerOptions& opt, std::ostream& out,
               std::ostream& err) {
  if (!IsBoard(opt.board)) {
    err << "hmb: board " << opt.board << " is not a board (1 to " << kBoardCount
        << ")\n";
    return kHmbUsage;
  }
  if (opt.set && (*opt.set < 0 || *opt.set > kInt16Max)) {
    err << "hmb: " << *opt.set << " is no message number (0 to " << kInt16Max
        << ")\n";
    return kHmbUsage;
  }
  if (opt.set && opt.to_top) {
    err << "hmb: --set and --to-top cannot be given together\n";
    return kHmbUsage;
  }
  if (!UseExistingBase(opt.dir, err)) return kHmbFailed;

  // The open deals with a journal that a post left, under the base lock,
  // as a post would before writing.
  // Only a pointer that is set needs lastread.bbs: a look at one that is
  // not there yet (no run so far) reads 0 and creates nothing.
  const bool setting = opt.set || opt.to_top;
  bool have_last_read = setting;
  if (!setting) {
    if (std::int16_t e =
            DataFileExists(BaseFileNames[kSlotLastRead], &have_last_read);
        e != kDosOk) {
      err << "hmb: cannot look for " << FoundName(BaseFileNames[kSlotLastRead])
          << ": " << CodeText(e) << "\n";
      return kHmbFailed;
    }
  }
  SetUser(opt.sender, have_last_read, /*use_current=*/false);
  std::int16_t r = OpenMsgBase();
  if (!BaseNotice().empty()) err << "hmb: " << BaseNotice() << "\n";
  if (r == -2) {
    return Fail(err, "the sender " + opt.sender + " is no user in " +
                         FoundName(kUsersFileName) +
                         " (give kivran's /C with --sender)");
  }
  if (r != kDosOk) {
    return Fail(err, "cannot open the message base in " + opt.dir + ": " +
                         BaseFailureText(r));
  }

  MsgBaseState& base = Base();
  RecordFile& info = base.BaseFiles[kSlotMsgInfo];
  r = TakeBaseLock(info);
  if (r != kDosOk) {
    if (r == kDosAccessDenied) {
      return Fail(err,
                  "another program (the BBS or a mail tool) has held the "
                  "message base's lock on " +
                      FoundName(BaseFileNames[kSlotMsgInfo]) + " for " +
                      std::to_string(kBaseLockAttempts) +
                      " seconds, and mbunlock.now did not make it let go; "
                      "nothing was written: try again when it is done");
    }
    return Fail(err, "cannot take the base lock on " +
                         FoundName(BaseFileNames[kSlotMsgInfo]) + ": " +
                         CodeText(r));
  }
  const std::uint64_t at =
      static_cast<std::uint64_t>(base.UserRecNo) * kLastReadRecSize;
  const std::size_t slot = static_cast<std::size_t>(opt.board - 1) * 2;
  std::array<std::uint8_t, kLastReadRecSize> rec{};
  if (have_last_read) r = ReadStoredRecord(&rec, at);
  const LastReadRec stored_rec = DecodeLastReadRec(rec);
  const std::int16_t stored =
      stored_rec[static_cast<std::size_t>(opt.board) - 1];
  std::int16_t wanted = stored;
  if (r == kDosOk && opt.to_top) r = ReadHighMsg(&wanted);
  if (r == kDosOk && opt.set) wanted = static_cast<std::int16_t>(*opt.set);
  const bool write = r == kDosOk && setting;
  if (write) {
    // Only this board's two bytes change; the other boards' pointers are
    // written back as they are stored.
    rec[slot] = static_cast<std::uint8_t>(wanted & 0xff);
    rec[slot + 1] = static_cast<std::uint8_t>((wanted >> 8) & 0xff);
    r = TheHost().WriteAt(base.BaseFiles[kSlotLastRead].Id(), at, rec);
  }
  ReleaseBaseLock(info);
  const std::string where = FoundName(BaseFileNames[kSlotLastRead]);
  if (r != kDosOk) {
    return Fail(err, std::string(write ? "writing" : "reading") +
                         " the pointer in " + where +
                         " failed: " + CodeText(r));
  }

  out << "board " << opt.board << ", sender " << opt.sender << " (record "
      << base.UserRecNo << " of " << where << "): pointer " << stored << "\n";
  if (write) {
    out << "pointer set to " << wanted
        << (opt.to_top ? ", the newest message of the base" : "") << "\n";
  }
  out << NextRunText(opt.board, wanted) << "\n";
  if (std::int16_t c = CloseMsgBase(); c != kDosOk) {
    err << "hmb: closing the message base failed: " << BaseFailureText(c)
        << "\n";
    return kHmbFailed;
  }
  return kHmbOk;
}

}  // namespace kivran
