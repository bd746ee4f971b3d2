// Linked replies: the serial of a reply's MSGID line, kept in KIVRAN.SEQ in
// the data path, and the reply links of the two headers (the reply's int16
// at offset 2 names the message it answers; the answered message's int16 at
// offset 4 names its first reply), as mail readers follow them to thread a
// conversation.
#ifndef KIVRAN_MSGBASE_REPLY_LINKS_H_
#define KIVRAN_MSGBASE_REPLY_LINKS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "msgbase/records.h"

namespace kivran {

inline constexpr std::string_view kSerialFileName = "KIVRAN.SEQ";
// Eight hexadecimal digits and CR LF.
inline constexpr std::size_t kSerialFileSize = 10;
inline constexpr std::size_t kSerialDigits = 8;

// Offsets in a msghdr.bbs record of the two reply links.
inline constexpr std::size_t kHdrReplyToAt = 2;     // the message answered
inline constexpr std::size_t kHdrFirstReplyAt = 4;  // its first reply

// The last serial used, from the bytes of KIVRAN.SEQ: its first eight
// characters as hexadecimal digits (either case). Nothing when the file is
// shorter or they are not all hexadecimal digits.
std::optional<std::uint32_t> DecodeSerialFile(
    std::span<const std::uint8_t> bytes);
// The serial as eight lower-case hexadecimal digits and CR LF.
std::array<std::uint8_t, kSerialFileSize> EncodeSerialFile(
    std::uint32_t serial);

// The serial of the next MSGID: the larger of the Unix time `unix_now` (as
// 32 bits; a time before 1970 counts as 0) and the last serial + 1, so that
// two replies in one second, or after the clock went back, still differ.
std::uint32_t NextSerial(std::optional<std::uint32_t> last,
                         std::int64_t unix_now);

// The reply link of a header (offset 2) and the first-reply link (offset 4).
std::int16_t ReplyToOf(const MsgHdr& hdr);
void SetReplyTo(MsgHdr* hdr, std::int16_t msg_num);
std::int16_t FirstReplyOf(const MsgHdr& hdr);

// The eight characters at byte `at` of a post's joined text made the
// serial's digits (those that lie inside the text); its length stays.
void PutSerial(std::string* text, std::size_t at, std::uint32_t serial);

// What a linked post writes beyond the message itself, decided under the
// base lock once the reply has its number.
struct LinkPlan {
  // The MSGID serial: it goes into the reply's text and, as eight digits
  // and CR LF, at the start of KIVRAN.SEQ.
  std::optional<std::uint32_t> Serial;
  // The index position of the answered message whose first-reply link (the
  // 2 bytes at BackLinkOffset of msghdr.bbs) becomes the reply's number; -1
  // none.
  std::int16_t BackLinkPos = -1;
};

// Under the base lock, with `reply` numbered: with `serial`, reads
// KIVRAN.SEQ in the data path and takes the next serial from it (a missing
// or damaged file counts as no serial yet) and the clock; with `answered`
// (0: none), finds the answered message again by its number and reads its
// header there: when its MsgNum is still that number, the reply keeps its
// link to it (offset 2) and, where its own first-reply link is 0, that link
// is to be written; otherwise the reply's link is cleared and the answered
// header is left alone. Writes nothing. 0 or the DOS code of the open, size
// query or read.
[[nodiscard]] std::int16_t PlanLinks(std::int16_t answered, bool serial,
                                     MsgHdr* reply, LinkPlan* plan);

// The byte of msghdr.bbs where the answered header's first-reply link lies.
std::uint64_t BackLinkOffset(const LinkPlan& plan);

}  // namespace kivran

#endif  // KIVRAN_MSGBASE_REPLY_LINKS_H_
