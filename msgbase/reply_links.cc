/*
 * Works out the serial and the reply links of a post before anything is written. PlanLinks reads
 * the serial file and the answered header, changes only the reply in memory and leaves the rest in
 * a LinkPlan. The caller then patches the text with PutSerial and finds the place of the back link
 * with BackLinkOffset. PlanLinks works on the shared open base, so the caller must already hold
 * its lock.
 */
#include "msgbase/reply_links.h"

#include <algorithm>
#include <string>
#include <vector>

#include "host/dos_codes.h"
#include "host/host.h"
#include "msgbase/base_state.h"
#include "msgbase/index.h"

namespace kivran {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// An optional keeps the digit 0 apart from a character that is no digit; 'c' and 'C' both give 12.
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
    // Eight digits of four bits fill the 32 bits, so nothing is shifted out.
    serial = serial << 4 | *d;
  }
  return serial;
}

std::array<std::uint8_t, kSerialFileSize> EncodeSerialFile(
    std::uint32_t serial) {
  std::array<std::uint8_t, kSerialFileSize> out{};
  for (std::size_t i = 0; i < kSerialDigits; ++i) {
    // The digits are filled from the right: i = 0 puts the lowest four bits at index 7. Small
    // serials thus keep their leading zeros.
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
  // For ffffffff, `next` has wrapped to 0, so the clock wins.
  return next > now ? next : now;
}

std::int16_t ReplyToOf(const MsgHdr& hdr) {
  // Reserved1 starts at byte 2 of the record, so record offsets become indexes by taking 2 off: 0
  // here and 2 for the first reply.
  return GetInt16(hdr.Reserved1, kHdrReplyToAt - 2);
}

void SetReplyTo(MsgHdr* hdr, std::int16_t msg_num) {
  PutInt16(hdr->Reserved1, kHdrReplyToAt - 2, msg_num);
}

std::int16_t FirstReplyOf(const MsgHdr& hdr) {
  return GetInt16(hdr.Reserved1, kHdrFirstReplyAt - 2);
}

void PutSerial(std::string* text, std::size_t at, std::uint32_t serial) {
  const std::array<std::uint8_t, kSerialFileSize> digits =
      EncodeSerialFile(serial);
  for (std::size_t i = 0; i < kSerialDigits; ++i) {
    if (at + i < text->size()) (*text)[at + i] = static_cast<char>(digits[i]);
  }
}

std::int16_t PlanLinks(std::int16_t answered, bool serial, MsgHdr* reply,
                       LinkPlan* plan) {
  plan->Serial.reset();
  plan->BackLinkPos = -1;
  if (serial) {
    RecordFile f;
    std::vector<std::uint8_t> bytes;
    std::int16_t r = OpenBaseFile(f, kSerialFileName, 1, false);
    // A missing file is made by the post's write.
    if (r != kDosOk && r != kDosFileNotFound) return r;
    if (r == kDosOk) {
      std::uint64_t size = 0;
      if ((r = f.SizeInBytes(&size)) != kDosOk) return r;
      // Only the first eight characters matter, so a huge file costs no more than 64 bytes; a
      // smaller one is read at its own size and does not count as a short read.
      bytes.resize(std::min<std::uint64_t>(size, 64));
      if (!bytes.empty() && (r = f.Read(bytes)) != kDosOk) return r;
      if ((r = f.Close()) != kDosOk) return r;
    }
    // A damaged file counts as none: the clock alone gives the serial.
    plan->Serial =
        NextSerial(DecodeSerialFile(bytes), TheHost().LocalNow().unix_time);
  }
  if (answered == 0) return kDosOk;
  // Another program may have packed or renumbered the base since the
  // message was read: its number must still lead to its header.
  std::int16_t pos = MsgPos(answered);
  MsgHdr found;
  if (pos != kNotInIndex) {
    RecordFile& headers = Base().BaseFiles[kSlotMsgHdr];
    std::array<std::uint8_t, kMsgHdrSize> raw{};
    if (std::int16_t r = headers.Seek(static_cast<std::uint32_t>(pos));
        r != kDosOk) {
      return r;
    }
    std::int16_t r = headers.Read(raw);
    if (r != kDosOk && r != kDosReadShort) return r;
    // The index names a position that the header file does not fully hold: treated like a message
    // that is not there, not as an error.
    if (r == kDosReadShort) pos = kNotInIndex;
    found = DecodeMsgHdr(raw);
  }
  if (pos == kNotInIndex || found.MsgNum != answered) {
    SetReplyTo(reply, 0);
    return kDosOk;
  }
  SetReplyTo(reply, answered);
  // A first reply that is already recorded stays; later replies only point back.
  if (FirstReplyOf(found) == 0) plan->BackLinkPos = pos;
  return kDosOk;
}

std::uint64_t BackLinkOffset(const LinkPlan& plan) {
  // The cast comes first so that the product is formed in 64 bits. Only valid when BackLinkPos is
  // not -1; position 1 gives 187 + 4 = 191.
  return static_cast<std::uint64_t>(plan.BackLinkPos) * kMsgHdrSize +
         kHdrFirstReplyAt;
}

}  // namespace kivran
