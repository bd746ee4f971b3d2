// The base lock kept across the posts of a run, and what is kept with it.
//
// Who takes it: PostMsg only (TakeKeptBaseLock), before its first write, and
// again for each post once it was let go. Each time it is taken, the post
// checks the files and reads them afresh; while it stays held no other
// program of the base writes to them, so what this run wrote is what they
// hold, and the holding keeps it (sizes, the msginfo.bbs record, the
// pointer, the outbound lists, the open journal) for the next post.
//
// Who lets go: a post that fails, or that is not to keep it (HoldingEnd); a
// post that finds it held for 250 ms or mbunlock.now changed since it was
// taken (HoldingDue); LetGoOfBaseLock and LetGoOfBaseLockWhenDue, which the
// responder calls where it waits or writes; ForgetBaseLock at the close.
// Letting go forgets all that was kept and closes the files kept open.
//
// While it is held nothing may wait or write to the console or the log: the
// responder keeps such lines until it is let go (the hook of
// SetBaseLockLetGo writes them).
#ifndef KIVRAN_MSGBASE_BASE_LOCK_H_
#define KIVRAN_MSGBASE_BASE_LOCK_H_

#include <array>
#include <cstdint>
#include <string>

#include "host/record_file.h"
#include "msgbase/journal.h"
#include "msgbase/records.h"

namespace kivran {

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
// 250 ms at a time), and what was learned under it. Each time the lock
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
  // When it was last looked at (HoldingDue looks once a millisecond).
  std::int64_t request_looked_ms = 0;
  // The user's pointer as the last post under this lock wrote it.
  std::uint64_t pointer_offset = 0;
  std::array<std::uint8_t, 2> pointer{};
  void (*on_let_go)() = nullptr;
  // Why the holding is due (HoldingDue): its time, or a peer's request;
  // when it is let go so, the lock is not taken again before
  // `not_before_ms`, so that a program waiting for it gets its turn.
  enum class Due { kNo, kTime, kRequest } due = Due::kNo;
  std::int64_t not_before_ms = 0;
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
  // The user's pointer of `pointer_board` in lastread.bbs as read under
  // this lock, or as a post under it wrote it since: while the lock is
  // held no other program moves it, so it is read once a holding.
  bool pointer_looked = false;
  std::uint8_t pointer_board = 0;
  std::int16_t pointer_found = 0;
  // Posts described under this lock and not yet written (a group): the
  // holding writes them before it ends (`write_held`, set while there are
  // any). While `settling`, the posts of a group whose write failed are
  // being posted again one at a time: letting go of the lock then does not
  // run `on_let_go`, whose lines wait for what became of them.
  void (*write_held)() = nullptr;
  bool settling = false;
};

// The one holding of the run.
Holding& TheHolding();

// The lock's rest: after a holding let go for its time, pauses until 100 ms
// have passed; after one let go for mbunlock.now, 1,100 ms (the programs
// that ask try again once a second). At once when no rest is due. Through
// DelayMs, so a stop signal ends it.
void RestFromBaseLock();
// Takes the base lock on msginfo.bbs for a post, after the lock's rest, and
// starts a holding: the time and mbunlock.now as they stand. 0, 5 when
// never got, or the code of another failure of the lock.
[[nodiscard]] std::int16_t TakeKeptBaseLock();
// Lets go of the base lock and forgets what was learned under it; the
// files kept open for it are closed (their writes are done). Posts held
// for a group are written first.
void ReleaseHolding();
// Whether the lock has been held long enough (250 ms), or (with
// `look_at_request`) a peer has asked for it since it was taken, as seen at
// most once a millisecond.
bool HoldingDue(bool look_at_request);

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

// With KeepBaseLock(true), a post that went well keeps the base lock for the
// next one; the next post lets it go (and takes it anew, with every check of
// a first post) once it is due. A post that fails lets it go.
// KeepBaseLock(false) lets it go at once.
void KeepBaseLock(bool keep);
// True while a post's base lock is kept.
bool BaseLockKept();
// `on_let_go` runs each time LetGoOfBaseLock lets go of a kept lock (also
// when a post lets go of the lock of the one before): the caller's kept
// lines go out there. Null for none.
void SetBaseLockLetGo(void (*on_let_go)());
// Lets go of a kept base lock, then runs the hook; nothing when none is
// kept.
void LetGoOfBaseLock();
// Lets go of a kept lock held for 250 ms or more (the clock only: cheap
// enough for every step of a scan). True when it let go.
bool LetGoOfBaseLockWhenDue();
// Lets go of a kept lock without a word and forgets the hook and the keep
// (the close of the base, start-up, tests). The lock's rest stays: the
// store of the pointers at the close keeps it too.
void ForgetBaseLock();
// Forgets the lock's rest (start-up, tests).
void ForgetBaseLockRest();

}  // namespace kivran

#endif  // KIVRAN_MSGBASE_BASE_LOCK_H_
