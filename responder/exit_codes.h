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
  // The board's template is there but cannot be opened.
  kExitTemplateUnreadable = 5,
  // The pointer could not be stored, or a base file closed, at the end.
  kExitCloseFailed = 6,
  // The reply memory of /R is there but cannot be used: a stop like the
  // template's.
  kExitReplyMemoryUnusable = kExitTemplateUnreadable,
  // /W was given and its list of names KIVRAN.NAM cannot be read.
  kExitNameListUnreadable = kExitTemplateUnreadable,
  kExitBreak = kBreakExitCode,
};

}  // namespace kivran

#endif  // KIVRAN_RESPONDER_EXIT_CODES_H_
