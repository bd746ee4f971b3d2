// kivran: answers the mail addressed to one name on one board of a Hudson
// message base. The command line is the DOS one: /D data path, /B board,
// /A watched name (two words), /C sender name (two words).
#include <new>

#include "host/dos_codes.h"
#include "host/host.h"
#include "host/posix_host.h"
#include "msgbase/open_base.h"
#include "responder/run.h"
#include "sharing/sharing.h"

int main(int argc, char** argv) {
  kivran::InstallStopSignals();
  try {
    // Start-up in the order the subsystems build on each other; the string
    // helpers have none.
    kivran::InitFileSharing();
    kivran::InitMsgBase();
    kivran::RunKivran(kivran::CommandWords(argc, argv));
  } catch (const std::bad_alloc&) {
    kivran::TheHost().RunTimeError(kivran::kDosHeapOverflow, "heap");
  }
}
