// hmb repair: what kivran's next open does with a journal left by a post
// whose process died, on the sysop's command, with --discard for a journal
// that cannot be rolled back.
#include <ostream>
#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "host/record_file.h"
#include "msgbase/base_state.h"
#include "msgbase/journal.h"
#include "msgbase/records.h"
#include "tools/hmb.h"
#include "tools/hmb_common.h"

namespace kivran {

// Looks for the journal first without a lock, and where there is none says so and succeeds.
// Otherwise it opens msginfo.bbs, takes the base lock on it, lets RollBackJournal decide and do
// the work, removes a journal that is then an empty file, and gives the lock back before it
// reports. The outcome picks the sentence and the exit code: what was dealt with goes to out with
// kHmbOk, while an error code, a foreign journal or a refusal goes to err with kHmbFailed.
int RunRepair(const std::string& dir, bool discard, std::ostream& out,
              std::ostream& err) {
  if (!UseExistingBase(dir, err)) return kHmbFailed;
  bool exists = false;
  if (std::int16_t r = DataFileExists(kJournalName, &exists); r != kDosOk) {
    err << "hmb: " << kJournalName << " in " << dir
        << " cannot be looked at: " << CodeText(r) << "\n";
    return kHmbFailed;
  }
  if (!exists) {
    out << "No journal in " << dir << ": no post was left unfinished.\n";
    return kHmbOk;
  }

  // The journal is read and changed only under the base lock, as kivran and
  // the BBS's tools take it.
  RecordFile info;
  // r carries the first failure: the lock is tried only on a file that opened, and one message
  // serves both steps.
  std::int16_t r = OpenBaseFile(info, BaseFileNames[kSlotMsgInfo], 1, false);
  if (r == kDosOk) r = TakeBaseLock(info);
  if (r != kDosOk) {
    err << "hmb: cannot take the base lock on msginfo.bbs in " << dir << ": "
        << CodeText(r) << "\n";
    return kHmbFailed;
  }
  RollBack outcome = RollBack::kNone;
  std::string name;
  Journal journal;
  std::string why;
  r = RollBackJournal(discard, &outcome, &name, &journal, &why);
  // What is left of a journal dealt with is an empty file: it goes.
  if (r == kDosOk &&
      (outcome == RollBack::kRolledBack || outcome == RollBack::kFinished ||
       outcome == RollBack::kNone)) {
    JournalFileHandle jnl;
    std::vector<std::uint8_t> bytes;
    // The contents are looked at again instead of trusting the outcome: a journal that still holds
    // bytes is not removed here.
    if (jnl.Open(false) == kDosOk && jnl.ReadAll(&bytes) == kDosOk &&
        bytes.empty()) {
      r = jnl.Remove();
    }
  }
  // The lock is held until after the removal, so a program that takes it cannot begin a new
  // journal between the look at the empty file and its removal.
  ReleaseBaseLock(info);
  (void)info.Close();
  if (name.empty()) name = std::string(kJournalName);
  if (r != kDosOk) {
    err << "hmb: the journal " << name << " in " << dir
        << " could not be dealt with: " << CodeText(r) << "\n";
    return kHmbFailed;
  }

  switch (outcome) {
    case RollBack::kNone:
      out << name << " in " << dir << " was empty: removed.\n";
      return kHmbOk;
    case RollBack::kRemoved:
      out << name << " in " << dir
          << " was cut short: its post had written nothing of the base. "
             "Removed.\n";
      return kHmbOk;
    case RollBack::kRolledBack: {
      // "a, b and c"
      std::string files;
      // With three files, k = 1 puts ", " and k = 2 puts " and ", since 2 + 1 is the size; with
      // two files the only separator is " and ", and one file gets none.
      for (std::size_t k = 0; k < journal.Files.size(); ++k) {
        if (k > 0) files += k + 1 == journal.Files.size() ? " and " : ", ";
        files += journal.Files[k].Name;
      }
      out << "Rolled back the post that " << name << " in " << dir
          << " recorded: " << files
          << (journal.Files.size() == 1 ? " is" : " are") << " as before it.\n";
      return kHmbOk;
    }
    case RollBack::kFinished:
      out << "Finished the post that " << name << " in " << dir
          << " recorded: its message was whole, and what it had not yet "
             "written (outbound list, pointer, serial, link, counters) is "
             "written.\n";
      return kHmbOk;
    case RollBack::kDiscarded:
      out << name << " in " << dir << " was no journal of kivran's (" << why
          << "): removed on --discard; nothing else was changed.\n";
      return kHmbOk;
    case RollBack::kForeign:
      err << "hmb: will not use " << name << " in " << dir
          << ": it is no journal of kivran's (" << why
          << "). Nothing was changed. hmb repair --discard drops it.\n";
      return kHmbFailed;
    case RollBack::kDropped: {
      out << name << " in " << dir
          << " is dropped: other programs have written to the base since "
             "its post.\n";
      // The check comes after the drop and only adds a sentence: the journal is dealt with either
      // way, so the exit code stays kHmbOk.
      std::vector<Problem> problems = CheckBase();
      if (!problems.empty()) {
        out << "The base is not consistent: run the BBS's own repair (hmb "
               "check lists what is wrong).\n";
      }
      return kHmbOk;
    }
    // The one outcome that leaves the switch: its message and the failing exit code stand below
    // it.
    case RollBack::kRefused:
      break;
  }
  err << "hmb: will not roll back " << name << " in " << dir
      << ": other programs have written to the base since its post, and "
         "msgidx.bbs, msghdr.bbs and msgtoidx.bbs no longer hold one record "
         "per message. Nothing was changed. Run the BBS's own repair, or hmb "
         "repair --discard to drop the journal first.\n";
  return kHmbFailed;
}

}  // namespace kivran
