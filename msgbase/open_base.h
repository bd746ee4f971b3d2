// Opening and closing the message base as one user, with that user's
// last-read pointers.
#ifndef KIVRAN_MSGBASE_OPEN_BASE_H_
#define KIVRAN_MSGBASE_OPEN_BASE_H_

#include <cstdint>
#include <string_view>

#include "msgbase/records.h"

namespace kivran {

// Start-up of the message base: the data path is the current directory, no
// user, and its exit handler joins the program's chain (it closes a base
// still open at any stop).
void InitMsgBase();

void SetUser(std::string_view name, bool use_last_read, bool use_current);
// Looks `name` up in users.bbs, letters a to z folded, lengths exact.
// *rec_no is -1 when not found.
[[nodiscard]] std::int16_t FindUser(std::string_view name, std::int32_t* rec_no,
                                    std::int16_t* high_read);
// 0, -2 unknown user, 8 an index too large for memory, or a DOS code.
[[nodiscard]] std::int16_t OpenMsgBase();
void ClampPointers(LastReadRec& ptrs);
// The user's pointer of `board`. Pointers exist for boards 1 to 200 only:
// any other board reads as 0, and setting it does nothing.
std::int16_t GetLastRead(std::uint8_t board);
void SetLastRead(std::uint8_t board, std::int16_t msg_num);
[[nodiscard]] std::int16_t SavePointers();
[[nodiscard]] std::int16_t CloseMsgBase();

}  // namespace kivran

#endif  // KIVRAN_MSGBASE_OPEN_BASE_H_
