#include "sharing/sharing.h"

#include <string>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/path.h"

namespace kivran {
namespace {

bool share_available = false;

constexpr int kMaxAttempts = 20;
constexpr std::uint16_t kRetryPauseMs = 1000;

// "KIVRAN.LOG create": the place named by the run-time error of a failing
// creation, after the file's own name.
std::string CreatePlace(const std::string& name) {
  return std::string(LastPathComponent(name)) + " create";
}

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

  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    std::int16_t code = mode == 'R' ? f.OpenRead() : f.OpenAppend();
    if (code == kDosFileNotFound && mode == 'A') {
      // A missing log is started; any other failure leaves an existing log
      // as it is, and its lines are dropped. One that another program made
      // meanwhile and holds (a second run starting at the same moment) is
      // an existing log held by another: waited for as such.
      code = f.Create();
      if (code == 0) break;
      if (!f.HeldByOther()) {
        TheHost().RunTimeError(code, CreatePlace(f.BoundName()));
      }
    }
    // Only another program's lock is worth waiting for: rights, a
    // directory, a missing file or twins stay as they are.
    if (code == 0 || !f.HeldByOther()) break;
    if (ShareAvailable()) DelayMs(kRetryPauseMs);
  }
  return f.IsOpen();
}

}  // namespace kivran
