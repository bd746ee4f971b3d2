// hmb locks: who holds the base lock and the other locks on the base's
// files now, and, watched or held for a while, whether the programs that
// write the base take the lock at all.
#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos_codes.h"
#include "host/host.h"
#include "msgbase/base_state.h"
#include "msgbase/records.h"
#include "tools/hmb.h"
#include "tools/hmb_common.h"

namespace kivran {
namespace {

// How often a watch or a hold looks at the base.
constexpr std::uint16_t kLookEveryMs = 5;

// The base files a watch and a hold look at: the two that every post
// changes.
constexpr std::array<int, 2> kWatchedSlots = {kSlotMsgInfo, kSlotMsgIdx};

// "an OFD write lock on bytes 406 to 407, of no process the kernel names".
std::string LockText(const SeenLock& lock) {
  std::string text;
  if (lock.kind == SeenLock::Kind::kFlock) {
    text = lock.exclusive ? "an exclusive flock" : "a shared flock";
  } else {
    text = lock.kind == SeenLock::Kind::kOfd ? "an OFD " : "a POSIX ";
    text += lock.exclusive ? "write lock" : "read lock";
    text += " on bytes " + std::to_string(lock.start) + " to ";
    // A length of 0 is a range that runs to the end of the file, however far that grows. Otherwise
    // the text names the last byte held, not the one after it: start 406 and length 2 give 406 + 2
    // - 1 = 407.
    text += lock.len == 0 ? std::string("the end")
                          : std::to_string(lock.start + lock.len - 1);
  }
  if (lock.pid > 0) {
    text += ", of process " + std::to_string(lock.pid);
  } else {
    text +=
        ", of no process the kernel names (the lock belongs to an open "
        "file)";
  }
  return text;
}

bool IsRangeLock(const SeenLock& lock) {
  return lock.kind != SeenLock::Kind::kFlock;
}

// The files of the base, open read only while hmb looks; a file missing in
// every case stays closed.
class BaseFiles {
 public:
  // Also runs after an Open that stopped half way: slots it did not reach still hold kNoFile and
  // are passed over. Hand the object on by reference, as the functions below take it, since a copy
  // would close the same files again.
  ~BaseFiles() {
    for (FileId id : ids_) {
      if (id != kNoFile) (void)TheHost().Close(id);
    }
  }

  // 0, or the DOS code of the first file that cannot be opened, with the
  // reason on `err`.
  std::int16_t Open(std::ostream& err) {
    Host& host = TheHost();
    for (int slot = kSlotMsgIdx; slot <= kSlotMsgToIdx; ++slot) {
      const std::string name(BaseFileNames[slot]);
      std::string& path = paths_[slot];
      // The resolved path is kept beside the open file because both are needed later: LookAt asks
      // for the modification time by path, and Hold opens msginfo.bbs by it a second time, for
      // writing.
      std::int16_t r = host.ResolveDosName(Base().DataPath + name, &path);
      if (r == kDosOk) r = host.OpenExisting(path, false, &ids_[slot]);
      if (r == kDosFileNotFound) {
        ids_[slot] = kNoFile;
        continue;
      }
      if (r == kDosAccessDenied) {
        const std::vector<std::string> twins = NamesLike(Base().DataPath, name);
        if (twins.size() > 1) {
          err << "hmb: " << TwinsText(name, Base().DataPath, twins) << "\n";
          return r;
        }
      }
      if (r != kDosOk) {
        err << "hmb: cannot open " << FoundName(name) << ": " << CodeText(r)
            << "\n";
        return r;
      }
    }
    // The other files may be missing, but not this one: BaseLockHolders and Hold use its slot
    // without a check for kNoFile.
    if (ids_[kSlotMsgInfo] == kNoFile) {
      err << "hmb: there is no " << BaseFileNames[kSlotMsgInfo] << " in "
          << Base().DataPath << ", which holds the base lock\n";
      return kDosFileNotFound;
    }
    return kDosOk;
  }

  FileId Id(int slot) const { return ids_[slot]; }
  const std::string& Path(int slot) const { return paths_[slot]; }

 private:
  std::array<FileId, kSlotMsgToIdx + 1> ids_ = {kNoFile, kNoFile, kNoFile,
                                                kNoFile, kNoFile};
  std::array<std::string, kSlotMsgToIdx + 1> paths_;
};

// What a post changes, as a look sees it: the bytes of msginfo.bbs, the
// size of msgidx.bbs and both modification times.
struct Look {
  // All three arrays are indexed by position in kWatchedSlots, not by slot number. The bytes are
  // filled for msginfo.bbs alone; those of msgidx.bbs stay empty and so compare equal in Changed,
  // which leaves its size and time to tell a change.
  std::array<std::vector<std::uint8_t>, 2> bytes;
  std::array<std::uint64_t, 2> size = {0, 0};
  std::array<std::int64_t, 2> mtime = {0, 0};
};

// Expects a Look that starts out zeroed and stops at the first failure. After a nonzero code the
// Look is only partly filled and must not be compared.
std::int16_t LookAt(const BaseFiles& files, Look* look) {
  Host& host = TheHost();
  for (std::size_t i = 0; i < kWatchedSlots.size(); ++i) {
    const int slot = kWatchedSlots[i];
    const FileId id = files.Id(slot);
    // A missing file leaves its zeros in place, so two looks agree on it and no change is
    // reported.
    if (id == kNoFile) continue;
    if (std::int16_t r = host.FileSize(id, &look->size[i]); r != kDosOk) {
      return r;
    }
    bool exists = false;
    if (std::int16_t r =
            host.ModificationTime(files.Path(slot), &exists, &look->mtime[i]);
        r != kDosOk) {
      return r;
    }
    if (slot == kSlotMsgInfo) {
      look->bytes[i].resize(look->size[i]);
      std::size_t got = 0;
      if (std::int16_t r = host.ReadAt(id, 0, look->bytes[i], &got);
          r != kDosOk) {
        return r;
      }
      // A file that shrank between the size query and the read gives fewer bytes than asked for.
      // Cutting the buffer to what was read keeps the zeros of the resize out of the comparison.
      look->bytes[i].resize(got);
    }
  }
  return kDosOk;
}

// The names of the watched files that differ between two looks.
std::vector<std::string> Changed(const Look& before, const Look& after) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kWatchedSlots.size(); ++i) {
    // One difference is enough, and a file is named once however many of the three differ: an
    // index that grew by an entry and got a new time still gives one name.
    if (before.bytes[i] != after.bytes[i] || before.size[i] != after.size[i] ||
        before.mtime[i] != after.mtime[i]) {
      names.emplace_back(BaseFileNames[kWatchedSlots[i]]);
    }
  }
  return names;
}

void AddNames(std::vector<std::string>* into,
              const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (std::find(into->begin(), into->end(), n) == into->end()) {
      into->push_back(n);
    }
  }
}

std::string NamesText(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Gives "a", "a and b" or "a, b and c": the last name, where i + 1 equals the size, takes the
    // "and". An empty list gives an empty text.
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

std::string Times(int n) {
  return std::to_string(n) + (n == 1 ? " time" : " times");
}

std::string LookFailure(std::int16_t r) {
  return "hmb: looking at the base in " + Base().DataPath +
         " failed: " + CodeText(r) + "\n";
}

// The base lock's holders (byte-range locks only: a flock does not hold
// those bytes against kivran). 0 or a DOS code.
std::int16_t BaseLockHolders(const BaseFiles& files,
                             std::vector<SeenLock>* holders) {
  std::vector<SeenLock> all;
  std::int16_t r = TheHost().FindLocks(files.Id(kSlotMsgInfo), kBaseLockStart,
                                       kBaseLockLength, &all);
  // Watch passes the same vector on each look, so the holders of the look before must go, even
  // when the query failed.
  holders->clear();
  for (const SeenLock& l : all) {
    if (IsRangeLock(l)) holders->push_back(l);
  }
  return r;
}

int ShowLocks(const BaseFiles& files, std::ostream& out, std::ostream& err) {
  std::vector<SeenLock> holders;
  if (std::int16_t r = BaseLockHolders(files, &holders); r != kDosOk) {
    err << LookFailure(r);
    return kHmbFailed;
  }
  const std::string base_lock = "the base lock (bytes 406 and 407 of " +
                                FoundName(BaseFileNames[kSlotMsgInfo]) + "): ";
  if (holders.empty()) out << base_lock << "free\n";
  for (const SeenLock& l : holders) {
    out << base_lock << "held, " << LockText(l) << "\n";
  }
  int others = 0;
  for (int slot = kSlotMsgIdx; slot <= kSlotMsgToIdx; ++slot) {
    if (files.Id(slot) == kNoFile) continue;
    std::vector<SeenLock> locks;
    if (std::int16_t r = TheHost().FindLocks(files.Id(slot), 0, 0, &locks);
        r != kDosOk) {
      err << LookFailure(r);
      return kHmbFailed;
    }
    for (const SeenLock& l : locks) {
      // A range lock found on the base lock's bytes was printed above. A flock on msginfo.bbs is
      // not among the holders, so it is listed here.
      if (slot == kSlotMsgInfo &&
          std::find(holders.begin(), holders.end(), l) != holders.end()) {
        continue;
      }
      out << BaseFileNames[slot] << ": " << LockText(l) << "\n";
      ++others;
    }
  }
  if (others == 0) out << "no other locks on the files of the base\n";
  return kHmbOk;
}

int Watch(const BaseFiles& files, int seconds, std::ostream& out,
          std::ostream& err) {
  Host& host = TheHost();
  out << "watching the base in " << Base().DataPath << " for " << seconds
      << " seconds, every " << kLookEveryMs << " ms\n"
      << std::flush;
  Look last;
  std::vector<SeenLock> holders;
  std::int16_t r = LookAt(files, &last);
  if (r == kDosOk) r = BaseLockHolders(files, &holders);
  bool was_locked = !holders.empty();
  int looks = 0, locked_looks = 0, under_lock = 0, without_lock = 0;
  std::vector<std::string> seen_locks, unlocked_files;
  // Counted on the monotonic clock, so setting the system time does not move the end. A break
  // request ends the loop early, and the tallies so far are still reported.
  const std::int64_t end = host.MonotonicMs() + std::int64_t{seconds} * 1000;
  while (r == kDosOk && host.MonotonicMs() < end && !host.BreakRequested()) {
    host.PauseMs(kLookEveryMs);
    Look now;
    r = BaseLockHolders(files, &holders);
    if (r == kDosOk) r = LookAt(files, &now);
    if (r != kDosOk) break;
    ++looks;
    const bool locked = !holders.empty();
    if (locked) ++locked_looks;
    // The text is the key: a process that takes the same lock a hundred times gives one "held by"
    // line.
    for (const SeenLock& l : holders) AddNames(&seen_locks, {LockText(l)});
    const std::vector<std::string> changed = Changed(last, now);
    if (!changed.empty()) {
      // A change between two looks counts as made under the lock when
      // either look saw it held.
      if (locked || was_locked) {
        ++under_lock;
      } else {
        ++without_lock;
        AddNames(&unlocked_files, changed);
      }
    }
    // Each look is compared with the one before it, not with the first, so one write is counted
    // once.
    last = std::move(now);
    was_locked = locked;
  }
  if (r != kDosOk) {
    err << LookFailure(r);
    return kHmbFailed;
  }
  out << looks << " looks; the base lock was held in " << locked_looks
      << " of them\n";
  for (const std::string& l : seen_locks) out << "held by " << l << "\n";
  if (without_lock > 0) {
    out << "the base changed without a lock: " << NamesText(unlocked_files)
        << ", " << Times(without_lock)
        << " with no program holding the base lock; the program that wrote "
           "it does not lock (or its lock was shorter than "
        << kLookEveryMs
        << " ms), and kivran cannot share the base with it safely\n";
  }
  if (under_lock > 0) {
    out << "the base changed under the base lock " << Times(under_lock) << "\n";
  }
  if (under_lock == 0 && without_lock == 0) {
    out << "the base did not change: post a message in the BBS while hmb "
           "watches\n";
  } else if (without_lock == 0) {
    out << "a lock shorter than " << kLookEveryMs
        << " ms can escape a watch: hmb locks --hold is the sure test\n";
  }
  // A single change without the lock decides the exit code, even when others were made under it. A
  // base that did not change is no failure.
  return without_lock > 0 ? kHmbFailed : kHmbOk;
}

int Hold(const BaseFiles& files, int seconds, std::ostream& out,
         std::ostream& err) {
  Host& host = TheHost();
  const std::string& info_path = files.Path(kSlotMsgInfo);
  FileId lock_id = kNoFile;
  // Opened apart from the read-only file in files: on POSIX systems an exclusive range lock needs
  // a descriptor that is open for writing.
  std::int16_t r = host.OpenExisting(info_path, true, &lock_id);
  if (r != kDosOk) {
    err << "hmb: cannot open " << FoundName(BaseFileNames[kSlotMsgInfo])
        << " to take the base lock: " << CodeText(r) << "\n";
    return kHmbFailed;
  }
  r = host.TryLockRange(lock_id, kBaseLockStart, kBaseLockLength);
  if (r != kDosOk) {
    std::vector<SeenLock> holders;
    // The holder may let go between the failed try and this query. The list is then empty, and the
    // general message with the DOS code is printed instead.
    if (r == kDosAccessDenied && BaseLockHolders(files, &holders) == kDosOk &&
        !holders.empty()) {
      err << "hmb: the base lock is held by another program, "
          << LockText(holders.front()) << ": try again when it lets go\n";
    } else {
      err << "hmb: cannot take the base lock on "
          << FoundName(BaseFileNames[kSlotMsgInfo]) << ": " << CodeText(r)
          << "\n";
    }
    (void)host.Close(lock_id);
    return kHmbFailed;
  }
  out << "hmb holds the base lock of " << Base().DataPath << " for " << seconds
      << " seconds: post a message in the BBS now\n"
      << std::flush;
  Look first;
  // Taken after the lock, so that a write made before it is not blamed on a program that ignores
  // the lock.
  r = LookAt(files, &first);
  Look last = first;
  std::vector<std::string> changed;
  const std::int64_t end = host.MonotonicMs() + std::int64_t{seconds} * 1000;
  while (r == kDosOk && host.MonotonicMs() < end && !host.BreakRequested()) {
    host.PauseMs(kLookEveryMs);
    Look now;
    r = LookAt(files, &now);
    if (r != kDosOk) break;
    // Names are gathered look by look, so a file that changes and later changes back is still
    // reported; one comparison with the first look would miss it.
    AddNames(&changed, Changed(last, now));
    last = std::move(now);
  }
  (void)host.UnlockRange(lock_id, kBaseLockStart, kBaseLockLength);
  std::int16_t c = host.Close(lock_id);
  // A failed look ends the loop but still passes through the unlock and the close above. Its code
  // wins over that of the close.
  if (r == kDosOk) r = c;
  if (r != kDosOk) {
    err << LookFailure(r);
    return kHmbFailed;
  }
  out << "hmb let go of the base lock\n";
  if (!changed.empty()) {
    out << "the base changed while hmb held the lock: the program that wrote "
           "it does not lock, and kivran cannot share it safely\n"
        << "changed: " << NamesText(changed) << "\n";
    return kHmbFailed;
  }
  out << "the base did not change while hmb held the lock: a message posted "
         "in the BBS meanwhile waited for the lock (or failed), and should "
         "appear now\n";
  return kHmbOk;
}

}  // namespace

int RunLocks(const LocksOptions& opt, std::ostream& out, std::ostream& err) {
  // The command line refuses this pair too; the check here covers callers that fill LocksOptions
  // themselves. Both at 0 means a plain look.
  if (opt.watch_seconds > 0 && opt.hold_seconds > 0) {
    err << "hmb: --watch and --hold cannot be given together\n";
    return kHmbUsage;
  }
  if (!UseExistingBase(opt.dir, err)) return kHmbFailed;
  // A journal that a post left is reported, and left for kivran's next run
  // or hmb repair: looking at the locks changes nothing.
  (void)ReportLeftPost(opt.dir, err);
  BaseFiles files;
  if (files.Open(err) != kDosOk) return kHmbFailed;
  // A hold skips the listing, since Hold itself names a holder that is in its way. A watch prints
  // the listing first and does not start if that fails.
  if (opt.hold_seconds > 0) return Hold(files, opt.hold_seconds, out, err);
  int code = ShowLocks(files, out, err);
  if (code != kHmbOk || opt.watch_seconds == 0) return code;
  return Watch(files, opt.watch_seconds, out, err);
}

}  // namespace kivran
