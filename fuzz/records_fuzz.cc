// The record codecs over arbitrary bytes: each record decoded from the
// input and encoded again gives back the input, except where a string's
// length byte or the bytes after its characters carry nothing the decoder
// keeps; a record decoded twice that way decodes the same. The fixed
// fields of a header keep every bit. Raw records answer their fields from
// the bytes, never past the record.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_support.h"
#include "msgbase/records.h"

namespace kivran {
namespace {

template <std::size_t N>
std::span<const std::uint8_t, N> First(std::span<const std::uint8_t> b) {
  return b.first<N>();
}

// The bytes a string[max] field at `at` becomes when decoded and encoded:
// the length byte at most `max`, its characters, zeros after them.
void ExpectString(std::span<const std::uint8_t> in,
                  std::span<const std::uint8_t> out, std::size_t at,
                  std::size_t max, std::string_view field) {
  const std::size_t len = std::min<std::size_t>(in[at], max);
  Require(out[at] == len, "a string's length byte is cut to its field", field);
  for (std::size_t i = 1; i <= max; ++i) {
    const std::uint8_t want = i <= len ? in[at + i] : 0;
    Require(out[at + i] == want,
            "a string's characters come back, and nothing after them", field);
  }
}

void CheckMsgHdr(std::span<const std::uint8_t> in) {
  const MsgHdr hdr = DecodeMsgHdr(First<kMsgHdrSize>(in));
  const std::array<std::uint8_t, kMsgHdrSize> out = EncodeMsgHdr(hdr);
  std::array<bool, kMsgHdrSize> in_string{};
  for (const LenByteField& f : MsgHdrStrings) {
    ExpectString(in, out, f.At, f.Max, f.Name);
    std::fill_n(in_string.begin() + static_cast<std::ptrdiff_t>(f.At),
                f.Max + 1, true);
  }
  for (std::size_t i = 0; i < kMsgHdrSize; ++i) {
    if (!in_string[i]) {
      Require(out[i] == in[i], "a header's fixed fields keep every byte",
              std::to_string(i));
    }
  }
  Require(EncodeMsgHdr(DecodeMsgHdr(out)) == out,
          "an encoded header decodes to itself");
}

void CheckFixed(std::span<const std::uint8_t> in) {
  const auto idx = EncodeMsgIdx(DecodeMsgIdx(First<kMsgIdxSize>(in)));
  Require(std::equal(idx.begin(), idx.end(), in.begin()),
          "msgidx.bbs records round-trip");
  const auto info = EncodeMsgInfo(DecodeMsgInfo(First<kMsgInfoSize>(in)));
  Require(std::equal(info.begin(), info.end(), in.begin()),
          "msginfo.bbs records round-trip");
  const auto last =
      EncodeLastReadRec(DecodeLastReadRec(First<kLastReadRecSize>(in)));
  Require(std::equal(last.begin(), last.end(), in.begin()),
          "lastread.bbs records round-trip");

  const auto block =
      EncodeTextBlock(DecodeTextBlock(First<kTextBlockSize>(in)));
  ExpectString(in, block, 0, 255, "text block");
  const auto to = EncodeMsgToIdx(DecodeMsgToIdx(First<kMsgToIdxSize>(in)));
  ExpectString(in, to, 0, 35, "msgtoidx.bbs");
}

void CheckRaw(std::span<const std::uint8_t> in) {
  UserRec user;
  std::copy_n(in.begin(), kUserRecSize, user.Raw.begin());
  const std::string_view name = user.Name();
  Require(name.size() == std::min<std::size_t>(in[0], kUserRecSize - 1),
          "a user's name is as long as its length byte, within the record");
  Require(std::equal(name.begin(), name.end(), in.begin() + 1,
                     [](char a, std::uint8_t b) {
                       return static_cast<std::uint8_t>(a) == b;
                     }),
          "a user's name is the record's bytes");
  const std::uint16_t high = user.HighMsgRead();
  user.SetHighMsgRead(high);
  Require(std::equal(user.Raw.begin(), user.Raw.end(), in.begin()),
          "setting HighMsgRead to itself changes no byte");
  user.SetHighMsgRead(static_cast<std::uint16_t>(high ^ 0xA55A));
  for (std::size_t i = 0; i < kUserRecSize; ++i) {
    if (i != kUserHighMsgReadAt && i != kUserHighMsgReadAt + 1) {
      Require(user.Raw[i] == in[i], "setting HighMsgRead changes it alone");
    }
  }

  QuickCfg cfg;
  std::copy_n(in.begin(), kQuickCfgSize, cfg.Raw.begin());
  const Str255 origin = cfg.OriginText();
  Require(origin.size() == in[kCfgOriginTextAt] &&
              std::equal(origin.view().begin(), origin.view().end(),
                         in.begin() + kCfgOriginTextAt + 1,
                         [](char a, std::uint8_t b) {
                           return static_cast<std::uint8_t>(a) == b;
                         }),
          "the origin text takes its length byte as it stands");
  const Str255 sysop = cfg.CfgUserName();
  Require(sysop.size() == in[kCfgUserNameAt],
          "the sysop's name takes its length byte as it stands");
  Require(cfg.AddrZone() == GetInt16(in, kCfgAddrZoneAt) &&
              cfg.AddrPoint() == GetInt16(in, kCfgAddrPointAt),
          "the address words are read little-endian");
}

void CheckMailList(std::span<const std::uint8_t> in) {
  const MailList list = DecodeMailList(in);
  Require(list.size() == in.size() / 2, "a mail list holds size / 2 entries");
  const std::vector<std::uint8_t> out = EncodeMailList(list);
  Require(out.size() == in.size() / 2 * 2 &&
              std::equal(out.begin(), out.end(), in.begin()),
          "a mail list round-trips, an odd last byte left off");
}

}  // namespace
}  // namespace kivran

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using kivran::kQuickCfgSize;
  // Each record is read from the start of the input, zeros after its end:
  // the largest record is Quickcfg.Dat's.
  std::array<std::uint8_t, kQuickCfgSize> rec{};
  std::copy_n(data, std::min(size, rec.size()), rec.begin());
  const std::span<const std::uint8_t> in(rec);
  kivran::CheckMsgHdr(in);
  kivran::CheckFixed(in);
  kivran::CheckRaw(in);
  kivran::CheckMailList(std::span<const std::uint8_t>(data, size));
  return 0;
}
