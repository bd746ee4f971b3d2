// Adding a new message to the base: addressee record, counters, index entry,
// text blocks, header and outbound list, under the base lock that the BBS and
// its mail tools take, all or nothing.
#ifndef KIVRAN_MSGBASE_POST_H_
#define KIVRAN_MSGBASE_POST_H_

#include <cstdint>
#include <string_view>

#include "linelist/linelist.h"
#include "msgbase/records.h"
#include "strutil/lenstr.h"

namespace kivran {

// Name of the peers' request to let go of the base lock, in the data path.
inline constexpr std::string_view kUnlockRequestName = "mbunlock.now";
// The base lock: bytes 406 and 407 of msginfo.bbs.
inline constexpr std::uint64_t kBaseLockStart = 406;
inline constexpr std::uint64_t kBaseLockLength = 2;
inline constexpr int kBaseLockAttempts = 20;

void StampNow(LenStr<5>* time, LenStr<8>* date);
void InitHeader(MsgHdr* hdr, std::string_view from, std::string_view to,
                std::string_view subject, std::uint8_t board, BoardKind kind);
// 0; -1; -3 when the base changed so that it cannot be appended to; -4 no
// room; 5 when the base lock stays held; or the DOS code of the failing step.
// A failed post leaves every file as it was.
[[nodiscard]] std::int16_t PostMsg(MsgHdr* hdr, const LineList& lines);

// The steps of PostMsg.
[[nodiscard]] std::int16_t WriteToIdx(std::int16_t pos, std::string_view name);
[[nodiscard]] std::int16_t CountNewMsg(std::uint8_t board);
[[nodiscard]] std::int16_t WriteIdxEntry(std::int16_t pos, std::int16_t msg_num,
                                         std::uint8_t board);
[[nodiscard]] std::int16_t WriteMsgText(MsgHdr* hdr, const LineList& lines);
[[nodiscard]] std::int16_t WriteHeader(const MsgHdr& hdr);
[[nodiscard]] std::int16_t AddToMailList(std::int16_t pos, int list);

}  // namespace kivran

#endif  // KIVRAN_MSGBASE_POST_H_
