// The in-memory copy of msgidx.bbs and every question about where a message
// lives. All of these require the base to be open and boards in 1..200.
#ifndef KIVRAN_MSGBASE_INDEX_H_
#define KIVRAN_MSGBASE_INDEX_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "msgbase/records.h"

namespace kivran {

// The entries below IdxCount change only by LoadIdxTable, or by an append
// at IdxCount after SetIdxCount(IdxCount + 1) (a post; its undo puts the
// count back). Code that rewrites them otherwise calls this, so that what
// the searches know of the table's order is learnt anew.
void ForgetIdxOrder();
// IdxCount := n, the table grown (zero-filled, room for 16 more and at
// least half as much again as before, at most kMaxIdxEntries) when n is
// above IdxCapacity. Never shrinks.
void SetIdxCount(std::int16_t n);
// Loads the first `records` entries of msgidx.bbs into a table made anew
// for them (IdxCount := records) with one read. 0, or the code of the read
// (100 when fewer records came).
[[nodiscard]] std::int16_t LoadIdxTable(std::uint32_t records);
std::int16_t ActiveOnBoard(std::uint8_t board);
std::int16_t LowestMsg(std::uint8_t board);
std::int16_t HighestMsg(std::uint8_t board);
// LowestMsg and HighestMsg of boards 1..200 (board b at b - 1), in one pass
// over the table.
struct BoardBound {
  std::int16_t lowest = 0;
  std::int16_t highest = 0;
};
using BoardBounds = std::array<BoardBound, kBoardCount>;
BoardBounds AllBoardBounds();
// Binary search that steps around deleted entries; on a miss, *found is
// false and the result is the lower end of the last window.
std::int16_t SearchIdx(std::int16_t msg_num, bool* found);
// Position of msg_num, or -1 (also outside LowMsg..HighMsg).
std::int16_t MsgPos(std::int16_t msg_num);
// The next live message of `board` after msg_num; -1 none; 0 when the board
// has no active messages.
std::int16_t NextMsgOnBoard(std::uint8_t board, std::int16_t msg_num);
// FindNextTo reads msgtoidx.bbs in windows of 32 KiB; this forgets the
// window, so that the next read sees the file as it is (after a write).
void ForgetToIdxWindow();
// Record `p` of msgtoidx.bbs has just been written as `rec`: the window
// holds it from now on where it covers it (or ends right before it).
void NoteToIdxWrite(std::uint32_t p,
                    std::span<const std::uint8_t, kMsgToIdxSize> rec);
// Record `p` of msgtoidx.bbs is described but held back, to be written with
// a group of posts (the records held follow each other, right after the
// file's end): every read of the file sees it as written. Forgotten (when
// the group has been written, or taken back) by ForgetHeldToIdx.
void NoteHeldToIdx(std::uint32_t p,
                   std::span<const std::uint8_t, kMsgToIdxSize> rec);
void ForgetHeldToIdx();
// From *msg_num on, the first message of `board` whose addressee (from
// msgtoidx.bbs) begins with UpStr(name cut to 35). 0 with *msg_num on it or
// -1 when no more; -1 when *msg_num is not in the index; else the DOS code of
// the msgtoidx.bbs seek or read.
[[nodiscard]] std::int16_t FindNextTo(std::uint8_t board, std::int16_t* msg_num,
                                      std::string_view name);
// As above for several names: the first message whose addressee begins
// with any of them (the first kMaxFindNames are used).
inline constexpr std::size_t kMaxFindNames = 20;
[[nodiscard]] std::int16_t FindNextTo(std::uint8_t board, std::int16_t* msg_num,
                                      std::span<const Str255> names);
// Reads the header of msg_num. 0, -1 when not in the index, or a DOS code;
// *hdr is changed only on 0.
[[nodiscard]] std::int16_t ReadHeader(std::int16_t msg_num, MsgHdr* hdr);

}  // namespace kivran

#endif  // KIVRAN_MSGBASE_INDEX_H_
