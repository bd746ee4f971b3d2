// The length-prefixed string that every text of kivran is held in: a length
// byte and up to N characters of the DOS code page (N at most 255). Storing a
// longer text keeps its first N characters, so text is cut in one place.
#ifndef KIVRAN_STRUTIL_LENSTR_H_
#define KIVRAN_STRUTIL_LENSTR_H_

#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kivran {

template <std::size_t N>
class LenStr {
  static_assert(N <= 255, "a length byte counts to 255 at most");

 public:
  static constexpr std::size_t kMax = N;

  LenStr() = default;
  // Implicit on purpose: a text stored into a string[N] is simply cut.
  LenStr(std::string_view s) { Assign(s); }  // NOLINT(runtime/explicit)
  LenStr(const char* s) : LenStr(std::string_view(s)) {}         // NOLINT
  LenStr(const std::string& s) : LenStr(std::string_view(s)) {}  // NOLINT
  template <std::size_t M>
  LenStr(const LenStr<M>& other) : LenStr(other.view()) {}  // NOLINT

  void Assign(std::string_view s) {
    len_ = static_cast<std::uint8_t>(std::min(s.size(), N));
    std::copy_n(s.data(), len_, chars_.begin());
  }

  // Appends one character; a full string stays as it is.
  void PushBack(char c) {
    if (len_ < N) chars_[len_++] = c;
  }

  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  char operator[](std::size_t i) const { return chars_[i]; }
  std::string_view view() const { return {chars_.data(), len_}; }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }

  // Reads a string[N] field: bytes[0] is the length byte, the characters
  // follow. A length byte above N counts as N (a damaged record is bad input,
  // never an over-read), and no byte beyond `bytes` is read.
  static LenStr FromBytes(std::span<const std::uint8_t> bytes) {
    LenStr s;
    if (bytes.empty()) return s;
    std::size_t n = std::min<std::size_t>(bytes[0], N);
    n = std::min(n, bytes.size() - 1);
    s.len_ = static_cast<std::uint8_t>(n);
    for (std::size_t i = 0; i < n; ++i) {
      s.chars_[i] = static_cast<char>(bytes[1 + i]);
    }
    return s;
  }

  // Writes the length byte and the characters at the start of `bytes`, which
  // holds at least size() + 1 bytes; the bytes after them are not touched.
  void ToBytes(std::span<std::uint8_t> bytes) const {
    bytes[0] = len_;
    for (std::size_t i = 0; i < len_; ++i) {
      bytes[1 + i] = static_cast<std::uint8_t>(chars_[i]);
    }
  }

 private:
  std::uint8_t len_ = 0;
  std::array<char, N == 0 ? 1 : N> chars_{};
};

using Str255 = LenStr<255>;

// Comparison by character codes (std::char_traits<char> compares as unsigned
// char), case-sensitive, a proper prefix being the smaller.
template <std::size_t N, std::size_t M>
bool operator==(const LenStr<N>& a, const LenStr<M>& b) {
  return a.view() == b.view();
}
template <std::size_t N>
bool operator==(const LenStr<N>& a, std::string_view b) {
  return a.view() == b;
}
template <std::size_t N, std::size_t M>
std::strong_ordering operator<=>(const LenStr<N>& a, const LenStr<M>& b) {
  return a.view().compare(b.view()) <=> 0;
}

// Joins texts into one string of at most 255 characters; what would go
// beyond is cut off.
template <typename... Parts>
Str255 Join(const Parts&... parts) {
  std::string joined;
  (joined.append(std::string_view(parts)), ...);
  return Str255(joined);
}

}  // namespace kivran

#endif  // KIVRAN_STRUTIL_LENSTR_H_
