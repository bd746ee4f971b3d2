// KIVRAN.SEQ over arbitrary bytes: the last serial is its first eight
// characters read as hexadecimal digits (either case), nothing when the
// file is shorter or one of them is no digit; a serial written reads back
// and takes ten bytes; the next serial is never behind the clock and, until
// the serials run out, always after the last; putting a serial into a
// post's text changes its eight characters only.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "msgbase/reply_links.h"

namespace kivran {
namespace {

std::optional<std::uint32_t> ReadHex8(std::span<const std::uint8_t> b) {
  if (b.size() < 8) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const char c = static_cast<char>(b[i]);
    const char* digits = "0123456789abcdef0123456789ABCDEF";
    const char* at = c == '\0' ? nullptr : std::strchr(digits, c);
    if (at == nullptr) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>((at - digits) % 16);
  }
  return v;
}

std::uint32_t Word(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v = v << 8 | (at + i < b.size() ? b[at + i] : 0u);
  }
  return v;
}

}  // namespace
}  // namespace kivran

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace kivran;  // NOLINT(google-build-using-namespace)
  const std::span<const std::uint8_t> in(data, size);
  const std::optional<std::uint32_t> last = DecodeSerialFile(in);
  Require(last == ReadHex8(in),
          "the last serial is the file's first eight hexadecimal digits");

  const std::uint32_t serial = Word(in, 0);
  const auto file = EncodeSerialFile(serial);
  Require(file.size() == 10 && file[8] == '\r' && file[9] == '\n',
          "a serial is written as eight digits and CR LF");
  Require(DecodeSerialFile(file) == serial, "a serial written reads back");

  // The clock as the host gives it: seconds since 1970, any 64 bits.
  const auto unix_now = static_cast<std::int64_t>(
      static_cast<std::uint64_t>(Word(in, 4)) << 32 | Word(in, 8));
  const std::uint32_t now =
      unix_now > 0 ? static_cast<std::uint32_t>(unix_now) : 0;
  const std::uint32_t next = NextSerial(last, unix_now);
  Require(next >= now, "the next serial is never behind the clock");
  if (last && *last != 0xFFFFFFFFu) {
    Require(next > *last, "the next serial comes after the last");
  }

  std::string text(in.begin(), in.end());
  const std::size_t at = size == 0 ? 0 : Word(in, 12) % (size + 8);
  const std::string before = text;
  PutSerial(&text, at, serial);
  Require(text.size() == before.size(), "putting the serial keeps the length");
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i >= at && i < at + 8) {
      Require(text[i] == static_cast<char>(file[i - at]),
              "the serial's digits stand at their place");
    } else {
      Require(text[i] == before[i], "no other character changes");
    }
  }
  return 0;
}
