#include "msgbase/base_state.h"

#include <string>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/path.h"
#include "msgbase/index.h"
#include "msgbase/post.h"
#include "msgbase/records.h"
#include "sharing/sharing.h"
#include "strutil/strutil.h"

namespace kivran {
namespace {

constexpr std::uint16_t kLockPauseMs = 1000;

std::string& FailureStore() {
  static std::string* text = new std::string;  // outlives every exit
  return *text;
}

std::string& NoticeStore() {
  static std::string* text = new std::string;
  return *text;
}

}  // namespace

std::int16_t TakeBaseLock(RecordFile& info, std::string_view wait_line) {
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
      // Whether it can be said does not change the wait either.
      if (!wait_line.empty()) {
        (void)host.WriteStandardError(std::string(wait_line) + "\n");
      }
    }
    DelayMs(kLockPauseMs);
    if (attempt == kBaseLockAttempts) return kDosAccessDenied;
  }
}

void ReleaseBaseLock(RecordFile& info) {
  (void)TheHost().UnlockRange(info.Id(), kBaseLockStart, kBaseLockLength);
}

std::string_view LastBaseFailure() { return FailureStore(); }
void SetBaseFailure(std::string text) { FailureStore() = std::move(text); }

std::string FailureText(std::string_view doing, std::int16_t code) {
  return std::string(doing) + ": " + std::string(DosCodeText(code)) + " (" +
         std::to_string(code) + ")";
}

namespace {

// Twins refuse a name with 5 at its lookup: the words for them.
constexpr std::string_view kTwinWords =
    " has a twin whose name differs only in case, and kivran cannot tell "
    "which one the BBS uses";

bool HasTwins(std::string_view file_name) {
  std::string found;
  return TheHost().ResolveDosName(Base().DataPath + std::string(file_name),
                                  &found) == kDosAccessDenied;
}

}  // namespace

std::string FailureTextFor(std::string_view doing, std::string_view file_name,
                           std::int16_t code) {
  if (code == kDosAccessDenied && HasTwins(file_name)) {
    return std::string(doing) + ": twins: " + std::string(file_name) +
           std::string(kTwinWords) + " (" + std::to_string(code) + ")";
  }
  return FailureText(doing, code);
}

std::string LockFailureText(std::string_view doing, std::int16_t code) {
  if (code != kDosAccessDenied) return FailureText(doing, code);
  return std::string(doing) +
         ": another program (the BBS or a mail tool) held it for " +
         std::to_string(kBaseLockAttempts) +
         " seconds, and mbunlock.now did not make it let go (" +
         std::to_string(code) + ")";
}

// The name of `file_name` in the data path as found there (as spelled when
// it is not there), with the data path after it: "lastread.bbs in
// /bbs/data/".
std::string FoundName(std::string_view file_name) {
  const std::string& dir = Base().DataPath;
  std::string found;
  if (TheHost().ResolveDosName(dir + std::string(file_name), &found) !=
      kDosOk) {
    found = dir + std::string(file_name);
  }
  return std::string(LastPathComponent(found)) + " in " + dir;
}

// The sysop's words for a file of the base that did not open.
void SetOpenFailure(std::string_view file_name, std::int16_t r) {
  if (r == kDosPathNotFound) {
    SetBaseFailure(std::string(DosCodeText(r)) + ": " + Base().DataPath);
  } else if (r == kDosAccessDenied && HasTwins(file_name)) {
    SetBaseFailure("twins: " + FoundName(file_name) + std::string(kTwinWords));
  } else {
    SetBaseFailure(std::string(DosCodeText(r)) + ": " + FoundName(file_name));
  }
}

std::string_view BaseNotice() { return NoticeStore(); }
void SetBaseNotice(std::string text) { NoticeStore() = std::move(text); }

MsgBaseState& Base() {
  static MsgBaseState* state = new MsgBaseState;  // outlives every exit
  return *state;
}

void ResetBaseState() {
  ForgetBaseLock();
  ForgetBaseLockRest();
  ForgetToIdxWindow();
  ForgetIdxOrder();
  MsgBaseState& base = Base();
  for (RecordFile& f : base.BaseFiles) {
    if (f.IsOpen()) (void)f.Close();
  }
  base = MsgBaseState{};
  SetDataPath("");
}

void SetDataPath(std::string_view path) {
  Base().DataPath = AbsoluteDirectory(path, TheHost().CurrentDir());
}

std::int16_t OpenBaseFile(RecordFile& f, std::string_view file_name,
                          std::uint16_t rec_size, bool create) {
  const std::string name = Base().DataPath + std::string(file_name);
  std::int16_t r = f.OpenExisting(name, rec_size);
  // Only a missing file is created: a missing directory (3) or a file that
  // cannot be opened must never leave an empty file behind.
  if (create && r == kDosFileNotFound) r = f.Create(name, rec_size);
  return r;
}

Str255 UpStr(std::string_view s) {
  Str255 in(s);
  Str255 out;
  for (char c : in.view()) {
    out.PushBack(FoldAz(c));
  }
  return out;
}

std::uint64_t PointerOffset(std::uint8_t board) {
  return std::uint64_t{static_cast<std::uint16_t>(Base().UserRecNo)} *
             kLastReadRecSize +
         std::uint64_t{board - 1u} * 2;
}

}  // namespace kivran
