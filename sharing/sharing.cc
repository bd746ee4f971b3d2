#include "sharing/sharing.h"

#include <string>

#include "host/dos_codes.h"
#include "host/host.h"

namespace kivran {
namespace {

bool share_available = false;

constexpr int kMaxAttempts = 20;
constexpr std::uint16_t kRetryPauseMs = 1000;

}  // namespace

bool ShareAvailable() { return share_available; }

void InitFileSharing() {
  // The host's flock stands for the DOS sharing modes and is always there;
  // there is no retry count to set for the other files.
  share_available = true;
}

void DelayMs(std::uint16_t ms) {
  TheHost().PauseMs(ms);
  // Ctrl-C during a wait for a held file ends the run like anywhere else.
  TheHost().CheckBreak();
}

bool OpenTextShared(char mode, std::string_view name, TextFile& f) {
  if (f.IsOpen()) (void)f.Close();
  f.Assign(std::string(name));
  if (mode != 'R' && mode != 'A') return false;

  std::int16_t last = kDosAccessDenied;
  int attempts = 0;
  while (last == kDosAccessDenied && attempts < kMaxAttempts) {
    ++attempts;
    last = mode == 'R' ? f.OpenRead() : f.OpenAppend();
    if (last == kDosAccessDenied) {
      // Twins stay twins however long we wait.
      if (f.RefusedByName()) return false;
      if (ShareAvailable()) DelayMs(kRetryPauseMs);
    } else if (last == kDosFileNotFound && mode == 'A') {
      // A missing log is started; any other failure leaves an existing log
      // as it is, and its lines are dropped.
      if (std::int16_t code = f.Create(); code != 0) {
        TheHost().RunTimeError(code, "OpenTextShared");
      }
    }
  }
  return f.IsOpen();
}

}  // namespace kivran
