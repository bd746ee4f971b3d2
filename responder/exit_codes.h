// How a run of kivran ends: the exit codes that the sysop's scripts test.
#ifndef KIVRAN_RESPONDER_EXIT_CODES_H_
#define KIVRAN_RESPONDER_EXIT_CODES_H_

#include "host/host.h"

namespace kivran {

enum ExitCode : int {
  kExitOk = 0,
  kExitPostFailed = 1,
  kExitBadBoard = 2,
  kExitNoConfig = 3,
  kExitNoBase = 4,
  // A file the run needs is there but cannot be used (the reply memory).
  kExitFileUnusable = 5,
  kExitBreak = kBreakExitCode,
};

}  // namespace kivran

#endif  // KIVRAN_RESPONDER_EXIT_CODES_H_
