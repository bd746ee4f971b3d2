// The FidoNet kludge lines of a reply (a ^A, a keyword and its value, at the
// start of the text): INTL, FMPT and TOPT, which netmail needs to reach
// another zone or a point, and MSGID and REPLY, which link a reply to the
// message it answers. Also reads them from the answered message's text.
#ifndef KIVRAN_RESPONDER_KLUDGES_H_
#define KIVRAN_RESPONDER_KLUDGES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/records.h"
#include "strutil/lenstr.h"

namespace kivran {

inline constexpr char kKludgeMark = '\x01';
inline constexpr std::string_view kIntlPrefix = "\x01INTL ";
inline constexpr std::string_view kFmptPrefix =
    "\x01"
    "FMPT ";  // \x01F would be one character
inline constexpr std::string_view kToptPrefix = "\x01TOPT ";
inline constexpr std::string_view kMsgIdPrefix = "\x01MSGID: ";
inline constexpr std::string_view kReplyPrefix = "\x01REPLY: ";

// A network address, every part as the unsigned 16-bit number the kludge
// lines write.
struct FtnAddress {
  std::uint16_t Zone = 0;
  std::uint16_t Net = 0;
  std::uint16_t Node = 0;
  std::uint16_t Point = 0;
  bool operator==(const FtnAddress&) const = default;
};

// What the kludge lines of an answered message say. Each is taken from the
// first line of the text that begins with its keyword (lines end at CR or
// LF); a line whose value does not read as the kludge's form counts as
// absent.
struct AnsweredKludges {
  // The origin zone:net/node of "\x01INTL dzone:dnet/dnode ozone:onet/onode".
  std::optional<FtnAddress> IntlOrigin;
  // n of "\x01FMPT n": the point the message was written at.
  std::optional<std::uint16_t> FromPoint;
  // The rest of the "\x01MSGID: " line, as it stands.
  std::optional<std::string> MsgId;
};
AnsweredKludges ReadKludges(std::string_view text);

// The zone as a header's zone byte holds it: a zone above 255 is 0,
// "unknown", since its low byte would name another zone.
std::uint8_t ZoneByte(std::uint16_t zone);

// The system's own address from the configuration.
FtnAddress SystemAddress(const QuickCfg& cfg);

// Where a netmail reply goes: the origin of the answered message's INTL line
// when it has one, else the origin of its header; a zone of 0 is the
// system's zone. The point is left 0 (the TOPT line carries it).
FtnAddress ReplyDestination(const AnsweredKludges& answered,
                            const MsgHdr& answered_hdr, const QuickCfg& cfg);

// The routing lines of a netmail reply, without line ends, in their order:
// "\x01INTL dest from" always, "\x01FMPT n" when the system has a point,
// "\x01TOPT n" when the answered message came from point n.
std::vector<Str255> RoutingKludges(const FtnAddress& dest,
                                   const AnsweredKludges& answered,
                                   const QuickCfg& cfg);

// A MSGID serial as its eight lower-case hexadecimal digits.
LenStr<8> SerialText(std::uint32_t serial);

// "\x01MSGID: " + the system's zone:net/node (".point" when it has one) +
// " " + the serial.
Str255 MsgIdLine(const QuickCfg& cfg, std::uint32_t serial);

// "\x01REPLY: " + the answered message's MSGID, when it has one.
std::optional<Str255> ReplyLine(const AnsweredKludges& answered);

}  // namespace kivran

#endif  // KIVRAN_RESPONDER_KLUDGES_H_
