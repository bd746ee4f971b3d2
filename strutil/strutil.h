// Trailing-blank trimming, widening with leading zeros, and conversion
// between 32-bit integers and decimal text.
#ifndef KIVRAN_STRUTIL_STRUTIL_H_
#define KIVRAN_STRUTIL_STRUTIL_H_

#include <cstdint>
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

}  // namespace kivran

#endif  // KIVRAN_STRUTIL_STRUTIL_H_
