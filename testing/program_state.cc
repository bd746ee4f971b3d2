/*
 * Resets global state through the reset functions of several modules and an emptied board table.
 */
#include "testing/program_state.h"

#include "msgbase/base_state.h"
#include "msgbase/config.h"
#include "responder/reply_memory.h"
#include "responder/run.h"

namespace kivran {

void ResetProgramState() {
  ResetRunState();
  ResetBaseState();
  Boards() = {};
  ResetReplyMemory();
}

}  // namespace kivran
