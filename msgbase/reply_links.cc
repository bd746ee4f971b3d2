#include "msgbase/reply_links.h"

#include <string>

namespace kivran {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

std::optional<std::uint32_t> HexDigit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> DecodeSerialFile(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kSerialDigits) return std::nullopt;
  std::uint32_t serial = 0;
  for (std::size_t i = 0; i < kSerialDigits; ++i) {
    std::optional<std::uint32_t> d = HexDigit(bytes[i]);
    if (!d) return std::nullopt;
    serial = serial << 4 | *d;
  }
  return serial;
}

std::array<std::uint8_t, kSerialFileSize> EncodeSerialFile(
    std::uint32_t serial) {
  std::array<std::uint8_t, kSerialFileSize> out{};
  for (std::size_t i = 0; i < kSerialDigits; ++i) {
    out[kSerialDigits - 1 - i] =
        static_cast<std::uint8_t>(kHexDigits[(serial >> (4 * i)) & 0xF]);
  }
  out[kSerialDigits] = '\r';
  out[kSerialDigits + 1] = '\n';
  return out;
}

std::uint32_t NextSerial(std::optional<std::uint32_t> last,
                         std::int64_t unix_now) {
  std::uint32_t now = 0;
  if (unix_now > 0) now = static_cast<std::uint32_t>(unix_now);
  if (!last) return now;
  // After ffffffff the serials start again at the clock.
  std::uint32_t next = *last + 1u;
  return next > now ? next : now;
}

std::int16_t ReplyToOf(const MsgHdr& hdr) {
  return GetInt16(hdr.Reserved1, kHdrReplyToAt - 2);
}

void SetReplyTo(MsgHdr* hdr, std::int16_t msg_num) {
  PutInt16(hdr->Reserved1, kHdrReplyToAt - 2, msg_num);
}

std::int16_t FirstReplyOf(const MsgHdr& hdr) {
  return GetInt16(hdr.Reserved1, kHdrFirstReplyAt - 2);
}

LineList WithSerial(const LineList& lines, std::size_t at,
                    std::uint32_t serial) {
  const std::array<std::uint8_t, kSerialFileSize> digits =
      EncodeSerialFile(serial);
  LineList out;
  std::size_t start = 0;
  for (const LineNode* n = lines.Head; n != nullptr; n = n->Next) {
    std::string text(n->TextView());
    for (std::size_t i = 0; i < kSerialDigits; ++i) {
      std::size_t pos = at + i;
      if (pos >= start && pos < start + text.size()) {
        text[pos - start] = static_cast<char>(digits[i]);
      }
    }
    start += text.size();
    AddLine(out, text);
  }
  return out;
}

}  // namespace kivran
