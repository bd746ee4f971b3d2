// Loading the BBS configuration: Quickcfg.Dat and the board table of
// MSGCFG.DAT, both in the data path and only read.
#ifndef KIVRAN_MSGBASE_CONFIG_H_
#define KIVRAN_MSGBASE_CONFIG_H_

#include <array>
#include <cstdint>

#include "msgbase/records.h"

namespace kivran {

// The board table: entry b - 1 is board b. All zeros (local boards) until
// loaded.
std::array<BoardRec, kBoardCount>& Boards();

// Kind of board 1..200 from the BoardType of its entry in Boards(): 1
// netmail, 3 echomail, anything else local (so is a number outside 1..200).
BoardKind BoardKindOf(std::uint8_t board);

// Cfg := Quickcfg.Dat (zeros first), then Boards() from MSGCFG.DAT (records
// beyond the 200th are not read). 0 or the DOS code of the failing
// operation.
[[nodiscard]] std::int16_t ReadConfig(QuickCfg& cfg);

}  // namespace kivran

#endif  // KIVRAN_MSGBASE_CONFIG_H_
