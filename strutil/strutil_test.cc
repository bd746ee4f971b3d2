/*
 * Checks the text and number helpers and the length-prefixed string against fixed expected values,
 * with weight on limits and malformed input. Four of the helpers share one table: a row names an
 * operation, Apply runs it and turns the result into plain text, and one loop compares that with
 * the row's expected text. The two-digit fields, the letter fold and the string class have tests
 * of their own that call the code directly. The tests share no state, so their order does not
 * matter.
 */
#include "strutil/strutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "strutil/lenstr.h"

namespace kivran {
namespace {

// Selects the function that Apply calls; a new value needs a case there, or its rows yield "?".
enum class Op { kRTrim, kZeroPad, kIntToStr, kStrToInt };

// One row of the table. Fields that an operation does not read hold "" or 0, so functions with
// different parameters fit one type.
struct Case {
  // Printed by SCOPED_TRACE when the row fails, since all rows share a single EXPECT_EQ.
  const char* name;
  Op op;
  // A std::string and not a char pointer, so that the trailing NUL row can carry its second byte;
  // cut at the NUL, it would read as a valid 5.
  std::string text;    // RTrim, ZeroPad, StrToInt
  std::int32_t arg;    // ZeroPad's width, IntToStr's number
  std::string expect;  // StrToInt's value in decimal
};

// Brings each result to std::string so that one comparison serves all operations. StrToInt's
// number goes through std::to_string, which keeps its rows independent of IntToStr.
std::string Apply(const Case& c) {
  switch (c.op) {
    case Op::kRTrim:
      return RTrim(c.text).str();
    case Op::kZeroPad:
      // The cast keeps the value only from -32768 to 32767, and the widths in the table stay
      // within that.
      return ZeroPad(c.text, static_cast<std::int16_t>(c.arg)).str();
    case Op::kIntToStr:
      return IntToStr(c.arg).str();
    case Op::kStrToInt:
      return std::to_string(StrToInt(c.text));
  }
  // Reached only when op holds none of the four values; no row expects "?", so such a row fails.
  return "?";
}

// A run of n equal characters, for texts around the limits of 80 and 255.
std::string Rep(std::size_t n, char c) { return std::string(n, c); }

// StrToInt answers 0 both for a rejected text and for a real zero. Among the rows that expect "0"
// from it, only "-0" is a valid number; the others are rejections.
TEST(StrUtilTest, Rules) {
  const std::vector<Case> cases = {
      // RTrim: only code 32 goes, only at the end, after the cut to 80.
      {"rtrim two trailing blanks", Op::kRTrim, "abc  ", 0, "abc"},
      {"rtrim blanks only", Op::kRTrim, "  ", 0, ""},
      {"rtrim empty", Op::kRTrim, "", 0, ""},
      {"rtrim keeps leading blanks and tabs", Op::kRTrim, "  a\t", 0, "  a\t"},
      {"rtrim stops at a tab", Op::kRTrim, "a \t  ", 0, "a \t"},
      {"rtrim keeps code 255", Op::kRTrim, "a\xFF", 0, "a\xFF"},
      {"rtrim 100 chars, last 20 blanks", Op::kRTrim,
       Rep(80, 'a') + Rep(20, ' '), 0, Rep(80, 'a')},
      {"rtrim cuts to 80 first", Op::kRTrim, Rep(79, 'a') + " zzz", 0,
       Rep(79, 'a')},
      {"rtrim long text without blanks", Op::kRTrim, Rep(100, 'x'), 0,
       Rep(80, 'x')},

      // ZeroPad: widened in front or cut at the end, width clamped to 80.
      {"zeropad 7 to 2", Op::kZeroPad, "7", 2, "07"},
      {"zeropad 12 to 2", Op::kZeroPad, "12", 2, "12"},
      {"zeropad 123 to 2 keeps the first two", Op::kZeroPad, "123", 2, "12"},
      {"zeropad any text", Op::kZeroPad, "ab", 5, "000ab"},
      {"zeropad empty text", Op::kZeroPad, "", 3, "000"},
      {"zeropad width 80", Op::kZeroPad, "5", 80, Rep(79, '0') + "5"},
      {"zeropad width 81 counts as 80", Op::kZeroPad, "5", 81,
       Rep(79, '0') + "5"},
      {"zeropad width 100 counts as 80", Op::kZeroPad, "5", 100,
       Rep(79, '0') + "5"},
      {"zeropad width 32767", Op::kZeroPad, "", 32767, Rep(80, '0')},
      {"zeropad width 0", Op::kZeroPad, "abc", 0, ""},
      {"zeropad width -1", Op::kZeroPad, "abc", -1, ""},
      {"zeropad width -32768", Op::kZeroPad, "", -32768, ""},
      {"zeropad long text cut to 80 before widening", Op::kZeroPad,
       Rep(85, '9'), 85, Rep(80, '9')},
      {"zeropad long text cut to width", Op::kZeroPad, "12" + Rep(98, '9'), 3,
       "129"},

      // IntToStr.
      {"inttostr -5", Op::kIntToStr, "", -5, "-5"},
      {"inttostr 0", Op::kIntToStr, "", 0, "0"},
      {"inttostr 1000", Op::kIntToStr, "", 1000, "1000"},
      {"inttostr max", Op::kIntToStr, "", 2147483647, "2147483647"},
      {"inttostr min", Op::kIntToStr, "", -2147483647 - 1, "-2147483648"},

      // StrToInt: blanks, sign, decimal or "$" hex, nothing after.
      {"strtoint leading blank", Op::kStrToInt, " 42", 0, "42"},
      {"strtoint trailing blank", Op::kStrToInt, "42 ", 0, "0"},
      {"strtoint plus", Op::kStrToInt, "+7", 0, "7"},
      {"strtoint minus after blanks", Op::kStrToInt, "   -12", 0, "-12"},
      {"strtoint leading zeros", Op::kStrToInt, "000000000002147483647", 0,
       "2147483647"},
      {"strtoint minus zero", Op::kStrToInt, "-0", 0, "0"},
      {"strtoint hex", Op::kStrToInt, "$1F", 0, "31"},
      {"strtoint hex lower case", Op::kStrToInt, "$1f", 0, "31"},
      {"strtoint hex with sign", Op::kStrToInt, "-$1F", 0, "-31"},
      {"strtoint hex eight F", Op::kStrToInt, "$FFFFFFFF", 0, "-1"},
      {"strtoint minus hex eight F", Op::kStrToInt, "-$FFFFFFFF", 0, "1"},
      {"strtoint hex top bit", Op::kStrToInt, "$80000000", 0, "-2147483648"},
      {"strtoint minus hex top bit", Op::kStrToInt, "-$80000000", 0,
       "-2147483648"},
      {"strtoint hex eight with leading zeros", Op::kStrToInt, "$00000001", 0,
       "1"},
      {"strtoint hex ninth digit", Op::kStrToInt, "$000000001", 0, "0"},
      {"strtoint decimal max", Op::kStrToInt, "2147483647", 0, "2147483647"},
      {"strtoint decimal max negated", Op::kStrToInt, "-2147483647", 0,
       "-2147483647"},
      {"strtoint decimal above max", Op::kStrToInt, "2147483648", 0, "0"},
      {"strtoint decimal min invalid", Op::kStrToInt, "-2147483648", 0, "0"},
      {"strtoint 2^32 + 1 does not wrap", Op::kStrToInt, "4294967297", 0, "0"},
      {"strtoint far too long", Op::kStrToInt, "99999999999999999999", 0, "0"},
      {"strtoint trailing letter", Op::kStrToInt, "12a", 0, "0"},
      {"strtoint empty", Op::kStrToInt, "", 0, "0"},
      {"strtoint blanks only", Op::kStrToInt, "   ", 0, "0"},
      {"strtoint sign only", Op::kStrToInt, "-", 0, "0"},
      {"strtoint dollar only", Op::kStrToInt, "$", 0, "0"},
      {"strtoint sign and dollar only", Op::kStrToInt, "+$", 0, "0"},
      {"strtoint blank after sign", Op::kStrToInt, "- 5", 0, "0"},
      {"strtoint two signs", Op::kStrToInt, "+-5", 0, "0"},
      {"strtoint sign after dollar", Op::kStrToInt, "$-5", 0, "0"},
      {"strtoint tab is not a blank", Op::kStrToInt, "\t5", 0, "0"},
      {"strtoint hex letter without dollar", Op::kStrToInt, "1F", 0, "0"},
      {"strtoint bad hex digit", Op::kStrToInt, "$1G", 0, "0"},
      {"strtoint 0x prefix", Op::kStrToInt, "0x1F", 0, "0"},
      {"strtoint inner blank", Op::kStrToInt, "1 2", 0, "0"},
      {"strtoint trailing NUL", Op::kStrToInt, std::string("5\0", 2), 0, "0"},
  };
  for (const Case& c : cases) {
    // A failed EXPECT_EQ does not end the test, so one run reports every bad row by its name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Apply(c), c.expect);
  }
}

// Negative numbers are the delicate part: -1 leaves the remainder -1 and becomes 99, while -100
// leaves 0 and needs no correction.
TEST(StrUtilTest, TwoDigitsAndTheDate) {
  struct NumberCase {
    std::int32_t n;
    const char* two;
  };
  const NumberCase cases[] = {
      {0, "00"},    {7, "07"},    {59, "59"},         {99, "99"},
      {100, "00"},  {1994, "94"}, {2000, "00"},       {-1, "99"},
      {-100, "00"}, {-105, "95"}, {2147483647, "47"},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(TwoDigits(c.n), c.two);
  }
  // Month and day differ in all three dates, so swapping them would show.
  EXPECT_EQ(DateText(1, 5, 2001), "01-05-01");
  EXPECT_EQ(DateText(12, 31, 1999), "12-31-99");
  EXPECT_EQ(DateText(2, 29, 2000), "02-29-00");
  EXPECT_EQ(TimeText(9, 7), "09:07");
  // An impossible minute is not refused: -1 comes out as 99.
  EXPECT_EQ(TimeText(23, -1), "23:99");
}

// The input holds the direct neighbours of both letter ranges: 60h and 7Bh around a..z, 40h and
// 5Bh around A..Z. A bound that is off by one would either change a neighbour or leave an "a" or
// "z" unfolded.
TEST(StrUtilTest, FoldAzTouchesOnlyAToZ) {
  const std::string_view in = "`az{@AZ[09 \x81\xe1\xff";
  const std::string_view want = "`AZ{@AZ[09 \x81\xe1\xff";
  std::string out;
  for (char c : in) out.push_back(FoldAz(c));
  EXPECT_EQ(out, want);
}

TEST(LenStrTest, CutOnStore) {
  EXPECT_EQ(LenStr<5>("abcdefg"), "abcde");
  EXPECT_EQ(LenStr<5>(std::string("abcdefg")).size(), 5u);
  // Goes through the constructor that takes a LenStr of another maximum, so ten characters shrink
  // to three.
  LenStr<3> narrowed = LenStr<10>("abcdefghij");
  EXPECT_EQ(narrowed, "abc");

  LenStr<3> s("ab");
  s.PushBack('c');
  // Three of three characters are in use here, so the "d" is dropped.
  s.PushBack('d');
  EXPECT_EQ(s, "abc");
  // Only the length and the first character change; the old "b" and "c" stay in the array behind
  // them and must not take part in the comparison.
  s.Assign("x");
  EXPECT_EQ(s, "x");
  EXPECT_EQ(Str255(Rep(300, 'q')).size(), 255u);
}

TEST(LenStrTest, JoinCutsAt255) {
  // 200 + 80 characters already pass 255, so 55 of the "b" remain and the two later parts vanish.
  Str255 joined =
      Join(Rep(200, 'a'), LenStr<80>(Rep(80, 'b')), "never seen", Str255("!"));
  EXPECT_EQ(joined.str(), Rep(200, 'a') + Rep(55, 'b'));
  EXPECT_EQ(Join("Bd ", std::string("5"), LenStr<3>("-ok")), "Bd 5-ok");
}

TEST(LenStrTest, FromBytes) {
  // A length byte above the maximum counts as the maximum.
  const std::vector<std::uint8_t> damaged = {9, 'a', 'b', 'c', 'd', 'e'};
  // The length 9 is lowered to 3, so "d" and "e" are not taken although they are present.
  EXPECT_EQ(LenStr<3>::FromBytes(damaged), "abc");

  // A length byte reaching past the span: only the span's bytes are read.
  // The bytes after the span show an over-read even without ASan, and the
  // exactly sized vector lets ASan see one too.
  const std::vector<std::uint8_t> record = {200, 'a', 'b', 'X', 'Y'};
  // The length 200 is allowed by the maximum of 255, but the span has only two bytes after its
  // length byte, so two characters result.
  EXPECT_EQ(Str255::FromBytes(std::span(record).first(3)), "ab");
  const std::vector<std::uint8_t> tight = {255, 'z'};
  EXPECT_EQ(Str255::FromBytes(tight), "z");
  // An empty span has no length byte to read, which is a case of its own.
  EXPECT_TRUE(Str255::FromBytes({}).empty());

  // A fitting record reads as written, and ToBytes touches nothing after.
  std::vector<std::uint8_t> out(6, 0xEE);
  // "hey" takes 4 of the 6 bytes. The two EEh left over show where writing stopped, and the read
  // below has to ignore them.
  LenStr<5>("hey").ToBytes(out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{3, 'h', 'e', 'y', 0xEE, 0xEE}));
  EXPECT_EQ(LenStr<5>::FromBytes(out), "hey");
}

TEST(LenStrTest, ComparesByUnsignedCodes) {
  // Code 80h is above "z"; as signed char it would sort first.
  EXPECT_GT(LenStr<5>("\x80"), LenStr<5>("z"));
  // The maxima 5 and 9 differ on purpose, as ordering has to work across them.
  EXPECT_LT(LenStr<5>("z"), LenStr<9>("\xFF"));
  // Case-sensitive: "B" (42h) before "a" (61h).
  EXPECT_LT(LenStr<5>("B"), LenStr<5>("a"));
  // A proper prefix is the smaller.
  EXPECT_LT(LenStr<5>("ab"), LenStr<5>("abc"));
  EXPECT_GT(LenStr<5>("abc"), LenStr<5>("ab"));
  EXPECT_LT(LenStr<5>(""), LenStr<5>("a"));
  // Equality across maxima and against plain text.
  EXPECT_EQ(LenStr<5>("ab"), LenStr<80>("ab"));
  EXPECT_NE(LenStr<5>("ab"), LenStr<80>("abc"));
  // The explicit string_view selects the comparison with plain text, which must be case-sensitive
  // too.
  EXPECT_FALSE(LenStr<5>("ab") == std::string_view("aB"));
}

}  // namespace
}  // namespace kivran
