// Trailing-blank trimming, widening with leading zeros, conversion between
// 32-bit integers and decimal text, the two-digit fields of dates and times
// as the BBS writes them, and the a..z fold of names.
#ifndef KIVRAN_STRUTIL_STRUTIL_H_
#define KIVRAN_STRUTIL_STRUTIL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "strutil/lenstr.h"

namespace kivran {

// `s` cut to 80 characters, without its trailing blanks (code 32 only).
LenStr<80> RTrim(std::string_view s);
// `s` cut to 80 characters, then widened with leading "0" to `width`
// characters, or cut to its first `width` characters; width above 80 counts
// as 80, width 0 or below gives the empty text.
LenStr<80> ZeroPad(std::string_view s, std::int16_t width);
// Decimal text, a "-" when negative, no leading zeros or blanks.
Str255 IntToStr(std::int32_t n);
// Leading blanks, an optional sign, then decimal digits or "$" and up to
// eight hexadecimal digits, ending right there. 0 for any other text.
std::int32_t StrToInt(std::string_view s);

// The last two decimal digits of `n`, as the fields of a date or a time of
// day: 7 is "07", 1994 is "94", -1 is "99".
std::string TwoDigits(std::int32_t n);
// The date as the BBS writes it, MM-DD-YY, each field TwoDigits: 1 5 2001 is
// "01-05-01".
std::string DateText(std::int32_t month, std::int32_t day, std::int32_t year);
// The time of day as the BBS writes it, HH:MM, each field TwoDigits.
std::string TimeText(std::int32_t hour, std::int32_t minute);

// `c` with a..z made A..Z; every other byte as it is, the letters of the DOS
// code page above 7Fh too. DOS names and the names of users and addressees
// compare through this fold.
constexpr char FoldAz(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace kivran

#endif  // KIVRAN_STRUTIL_STRUTIL_H_
