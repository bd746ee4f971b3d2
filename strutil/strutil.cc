/*
 * Text helpers that turn numbers into decimal, date and time text, read them back, and trim or
 * widen short texts. PutTwoDigits writes into a buffer its caller has already sized, which is how
 * the date and time functions build their fields in place. Nothing is kept between calls, and
 * unusable input gives an empty text or 0 rather than an error.
 */
#include "strutil/strutil.h"

#include <cstddef>
#include <string>

namespace kivran {
namespace {

constexpr char kBlank = ' ';

// Value of a hexadecimal digit, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The two characters of TwoDigits(n) at `at`.
void PutTwoDigits(std::int32_t n, char* at) {
  std::int32_t last = n % 100;
  // The remainder takes the sign of n: -105 leaves -5, and adding 100 makes it 95.
  if (last < 0) last += 100;
  at[0] = static_cast<char>('0' + last / 10);
  at[1] = static_cast<char>('0' + last % 10);
}

}  // namespace

LenStr<80> RTrim(std::string_view s) {
  LenStr<80> t(s);
  std::string_view v = t.view();
  while (!v.empty() && v.back() == kBlank) v.remove_suffix(1);
  // v looks into t, so the result has to be copied out while t still lives.
  return LenStr<80>(v);
}

LenStr<80> ZeroPad(std::string_view s, std::int16_t width) {
  LenStr<80> t(s);
  if (width <= 0) return LenStr<80>();
  std::size_t w = width > 80 ? 80 : static_cast<std::size_t>(width);
  if (t.size() > w) return LenStr<80>(t.view().substr(0, w));
  std::string padded(w - t.size(), '0');
  padded.append(t.view());
  return LenStr<80>(padded);
}

Str255 IntToStr(std::int32_t n) { return Str255(std::to_string(n)); }

std::string TwoDigits(std::int32_t n) {
  std::string s(2, '0');
  PutTwoDigits(n, s.data());
  return s;
}

std::string DateText(std::int32_t month, std::int32_t day, std::int32_t year) {
  // The dashes at 2 and 5 survive because the fields go to 0, 3 and 6.
  std::string s(8, '-');
  PutTwoDigits(month, s.data());
  PutTwoDigits(day, s.data() + 3);
  PutTwoDigits(year, s.data() + 6);
  return s;
}

std::string TimeText(std::int32_t hour, std::int32_t minute) {
  std::string s(5, ':');
  PutTwoDigits(hour, s.data());
  PutTwoDigits(minute, s.data() + 3);
  return s;
}

std::int32_t StrToInt(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == kBlank) ++i;

  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }

  // The magnitude is gathered unsigned: hexadecimal fills all 32 bits, so
  // "$FFFFFFFF" is -1 and "-$FFFFFFFF" is 1.
  std::uint32_t magnitude = 0;
  if (i < s.size() && s[i] == '$') {
    ++i;
    std::size_t digits = s.size() - i;
    if (digits == 0 || digits > 8) return 0;
    for (; i < s.size(); ++i) {
      int d = HexDigit(s[i]);
      if (d < 0) return 0;
      magnitude = (magnitude << 4) | static_cast<std::uint32_t>(d);
    }
  } else {
    if (i == s.size()) return 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c < '0' || c > '9') return 0;
      std::uint32_t d = static_cast<std::uint32_t>(c - '0');
      // Tested before multiplying, so the sum cannot wrap: after 214748364 a 7 still fits, while
      // an 8 gives 0.
      if (magnitude > (2147483647u - d) / 10) return 0;
      magnitude = magnitude * 10 + d;
    }
  }

  // Unsigned negation is defined for every value; 80000000h stays itself and becomes -2147483648.
  if (negative) magnitude = 0u - magnitude;
  return static_cast<std::int32_t>(magnitude);
}

}  // namespace kivran
