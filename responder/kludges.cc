/*
 * Parses the kludge lines of an answered message and builds the matching lines for its reply.
 * ReadKludges splits the text into lines and passes INTL and FMPT values to small parsers that eat
 * a string_view from the front. Its result feeds ReplyDestination, RoutingKludges and ReplyLine,
 * while the system's own side comes from the configuration through SystemAddress. No state is kept
 * between calls.
 */
#include "responder/kludges.h"

#include <array>
#include <string>

namespace kivran {
namespace {

// The number at the start of `s`: one or more decimal digits, at most 65535.
// Moves `s` past the digits.
std::optional<std::uint16_t> ReadNumber(std::string_view* s) {
  std::size_t i = 0;
  std::uint32_t n = 0;
  while (i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9') {
    n = n * 10 + static_cast<std::uint32_t>((*s)[i] - '0');
    // Tested after each digit, so `n` cannot overflow 32 bits however long the digit run: 65535
    // passes, 65536 fails at its last digit. On failure `s` has not moved.
    if (n > 0xFFFF) return std::nullopt;
    ++i;
  }
  if (i == 0) return std::nullopt;
  s->remove_prefix(i);
  return static_cast<std::uint16_t>(n);
}

bool Skip(std::string_view* s, char c) {
  if (s->empty() || s->front() != c) return false;
  s->remove_prefix(1);
  return true;
}

void SkipBlanks(std::string_view* s) {
  while (Skip(s, ' ')) {
  }
}

// zone:net/node at the start of `s`, moving past it.
std::optional<FtnAddress> ReadAddress(std::string_view* s) {
  FtnAddress a;
  std::optional<std::uint16_t> zone = ReadNumber(s);
  if (!zone || !Skip(s, ':')) return std::nullopt;
  std::optional<std::uint16_t> net = ReadNumber(s);
  if (!net || !Skip(s, '/')) return std::nullopt;
  std::optional<std::uint16_t> node = ReadNumber(s);
  if (!node) return std::nullopt;
  a.Zone = *zone;
  a.Net = *net;
  a.Node = *node;
  return a;
}

// "dzone:dnet/dnode ozone:onet/onode", blanks between and after: the
// origin.
std::optional<FtnAddress> ReadIntl(std::string_view s) {
  // The destination is read only to get past it, but a malformed one still rejects the whole line.
  if (!ReadAddress(&s)) return std::nullopt;
  std::size_t before = s.size();
  SkipBlanks(&s);
  if (s.size() == before) return std::nullopt;
  std::optional<FtnAddress> origin = ReadAddress(&s);
  SkipBlanks(&s);
  // Anything left after the origin voids it: "2:5020/1.7" stops at ".7" and gives no address.
  if (!s.empty()) return std::nullopt;
  return origin;
}

// A decimal number, blanks after it allowed.
std::optional<std::uint16_t> ReadPoint(std::string_view s) {
  std::optional<std::uint16_t> n = ReadNumber(&s);
  SkipBlanks(&s);
  if (!s.empty()) return std::nullopt;
  return n;
}

std::string Dec(std::uint16_t n) { return std::to_string(n); }

std::string ZoneNetNode(const FtnAddress& a) {
  return Dec(a.Zone) + ":" + Dec(a.Net) + "/" + Dec(a.Node);
}

}  // namespace

AnsweredKludges ReadKludges(std::string_view text) {
  AnsweredKludges k;
  bool intl_seen = false;
  bool fmpt_seen = false;
  while (!text.empty()) {
    std::size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    // Cutting one character past the end makes CR LF yield an extra empty line, which the next
    // test skips.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() != kKludgeMark) continue;
    if (!intl_seen && line.starts_with(kIntlPrefix)) {
      // Set before the value is parsed, so a malformed first INTL line still keeps a later one
      // from being used. MsgId needs no such flag, since its value is taken unparsed and even an
      // empty one counts as present.
      intl_seen = true;
      k.IntlOrigin = ReadIntl(line.substr(kIntlPrefix.size()));
    } else if (!fmpt_seen && line.starts_with(kFmptPrefix)) {
      fmpt_seen = true;
      k.FromPoint = ReadPoint(line.substr(kFmptPrefix.size()));
    } else if (!k.MsgId && line.starts_with(kMsgIdPrefix)) {
      k.MsgId = std::string(line.substr(kMsgIdPrefix.size()));
    }
  }
  return k;
}

std::uint8_t ZoneByte(std::uint16_t zone) {
  // A plain cast would turn zone 300 into 44.
  return zone > 0xFF ? 0 : static_cast<std::uint8_t>(zone);
}

FtnAddress SystemAddress(const QuickCfg& cfg) {
  return {.Zone = static_cast<std::uint16_t>(cfg.AddrZone()),
          .Net = static_cast<std::uint16_t>(cfg.AddrNet()),
          .Node = static_cast<std::uint16_t>(cfg.AddrNode()),
          .Point = static_cast<std::uint16_t>(cfg.AddrPoint())};
}

FtnAddress ReplyDestination(const AnsweredKludges& answered,
                            const MsgHdr& answered_hdr, const QuickCfg& cfg) {
  FtnAddress dest;
  if (answered.IntlOrigin) {
    dest = *answered.IntlOrigin;
  } else {
    dest.Zone = answered_hdr.OrigZone;
    dest.Net = static_cast<std::uint16_t>(answered_hdr.OrigNet);
    dest.Node = static_cast<std::uint16_t>(answered_hdr.OrigNode);
  }
  dest.Point = 0;
  // Applies to both sources, so an INTL origin with zone 0 is completed too.
  if (dest.Zone == 0) dest.Zone = SystemAddress(cfg).Zone;
  return dest;
}

std::vector<Str255> RoutingKludges(const FtnAddress& dest,
                                   const AnsweredKludges& answered,
                                   const QuickCfg& cfg) {
  FtnAddress self = SystemAddress(cfg);
  std::vector<Str255> lines;
  // Destination first, own address second, the order in which ReadIntl expects them.
  lines.push_back(Join(kIntlPrefix, ZoneNetNode(dest), " ", ZoneNetNode(self)));
  if (self.Point != 0) lines.push_back(Join(kFmptPrefix, Dec(self.Point)));
  // The point comes from the answered message's FMPT line; `dest.Point` is not consulted here.
  if (answered.FromPoint) {
    lines.push_back(Join(kToptPrefix, Dec(*answered.FromPoint)));
  }
  return lines;
}

LenStr<8> SerialText(std::uint32_t serial) {
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::array<char, 8> digits{};
  // Filled from the last digit back, lowest four bits first, so leading zeros appear by
  // themselves: 0x1A2B gives "00001a2b".
  for (int i = 7; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = kHex[serial & 0xF];
    serial >>= 4;
  }
  return std::string_view(digits.data(), digits.size());
}

Str255 MsgIdLine(const QuickCfg& cfg, std::uint32_t serial) {
  FtnAddress self = SystemAddress(cfg);
  std::string address = ZoneNetNode(self);
  // With address 2:5020/1, point 7 and serial 255 the value reads "2:5020/1.7 000000ff".
  if (self.Point != 0) address += "." + Dec(self.Point);
  return Join(kMsgIdPrefix, address, " ", SerialText(serial));
}

std::optional<Str255> ReplyLine(const AnsweredKludges& answered) {
  if (!answered.MsgId) return std::nullopt;
  return Join(kReplyPrefix, *answered.MsgId);
}

}  // namespace kivran
