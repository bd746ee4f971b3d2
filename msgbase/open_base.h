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
// Stores the user's pointers (lastread.bbs when LastReadDirty, and the
// HighMsgRead of users.bbs). The record of lastread.bbs is read again under
// the base lock and merged board by board: an entry still as this run last
// knew it (LastReadSeen) gets the run's own value, lowered to the board's
// highest message; one that another run or program moved is written as
// found, except on this run's own boards (LastReadOwn), which get the larger
// of the two, lowered as before. The lock is waited for as a post waits
// (5 when never got, the cause naming it); in the exit chain of a stop
// (`at_stop`) it is tried once, and when held the record is left alone.
[[nodiscard]] std::int16_t SavePointers(bool at_stop = false);
[[nodiscard]] std::int16_t CloseMsgBase();
// Whether the user's pointer of `board` in lastread.bbs, read again now
// (under the base lock), was moved by another run or program since this run
// last knew it and stands at or past `msg_num`: the message has been
// handled elsewhere. 0 with *handled (and, when given, *stored: the pointer
// as read; `known`, when given, is that value read earlier under the same
// holding of the lock, and nothing is read), or the DOS code of the read.
[[nodiscard]] std::int16_t HandledElsewhere(
    std::uint8_t board, std::int16_t msg_num, bool* handled,
    std::int16_t* stored = nullptr, const std::int16_t* known = nullptr);
// A post wrote `msg_num` as the user's pointer of `board` in lastread.bbs.
void NotePointerStored(std::uint8_t board, std::int16_t msg_num);

}  // namespace kivran

#endif  // KIVRAN_MSGBASE_OPEN_BASE_H_
