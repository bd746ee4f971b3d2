#include "msgbase/base_lock.h"

#include <cstddef>
#include <string>

#include "host/dos_codes.h"
#include "host/host.h"
#include "msgbase/base_state.h"
#include "sharing/sharing.h"

namespace kivran {
namespace {

constexpr std::int64_t kMaxHoldMs = 250;
// The lock's rest after a holding let go for its time, and after one let
// go for a peer's request.
constexpr std::int64_t kRestAfterTimeMs = 100;
constexpr std::int64_t kRestAfterRequestMs = 1100;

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

}  // namespace

Holding& TheHolding() {
  static Holding* holding = new Holding;  // outlives every exit
  return *holding;
}

void ReleaseHolding() {
  Holding& h = TheHolding();
  // A group still held is written before the lock goes: its posts are the
  // run's, already reported on the kept lines.
  if (void (*write)() = h.write_held; write != nullptr) {
    h.write_held = nullptr;
    write();
  }
  if (!h.held) return;
  h.held = false;
  h.known = false;
  h.pointer_looked = false;
  if (h.due != Holding::Due::kNo) {
    h.not_before_ms =
        TheHost().MonotonicMs() +
        (h.due == Holding::Due::kTime ? kRestAfterTimeMs : kRestAfterRequestMs);
    h.due = Holding::Due::kNo;
  }
  (void)h.jnl.Close();
  for (std::size_t k = 0; k < h.lists.size(); ++k) {
    if (h.lists[k].file.IsOpen()) (void)h.lists[k].file.Close();
    h.list_known[k] = false;
  }
  RecordFile& info = Base().BaseFiles[kSlotMsgInfo];
  if (info.IsOpen()) ReleaseBaseLock(info);
}

void RestFromBaseLock() {
  const Holding& h = TheHolding();
  // Nothing is held while it lasts, the lines kept under the last holding
  // are out already, and Ctrl-C ends it as any wait.
  for (std::int64_t left = h.not_before_ms - TheHost().MonotonicMs(); left > 0;
       left = h.not_before_ms - TheHost().MonotonicMs()) {
    DelayMs(static_cast<std::uint16_t>(left));
  }
}

std::int16_t TakeKeptBaseLock() {
  Holding& h = TheHolding();
  RestFromBaseLock();
  if (std::int16_t r =
          TakeBaseLock(Base().BaseFiles[kSlotMsgInfo], kBaseLockWaitLine);
      r != kDosOk) {
    return r;
  }
  h.held = true;
  h.known = false;
  h.taken_ms = TheHost().MonotonicMs();
  h.request_looked_ms = h.taken_ms;
  h.request_seen = LookAtUnlockRequest();
  return kDosOk;
}

bool HoldingDue(bool look_at_request) {
  Holding& h = TheHolding();
  if (TheHost().MonotonicMs() - h.taken_ms >= kMaxHoldMs) {
    h.due = Holding::Due::kTime;
    return true;
  }
  // A peer that asks for the lock tries again once a second: one look a
  // millisecond is soon enough, and the posts of one millisecond are not
  // each held up by a look.
  if (look_at_request) {
    const std::int64_t now = TheHost().MonotonicMs();
    if (now != h.request_looked_ms) {
      h.request_looked_ms = now;
      if (UnlockRequested()) {
        h.due = Holding::Due::kRequest;
        return true;
      }
    }
  }
  return false;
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
  if (h.on_let_go != nullptr && !h.settling) h.on_let_go();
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
  // A stop may have come while a group's posts were posted again.
  TheHolding().settling = false;
  TheHolding().keep = false;
  TheHolding().on_let_go = nullptr;
}

void ForgetBaseLockRest() { TheHolding().not_before_ms = 0; }

}  // namespace kivran
