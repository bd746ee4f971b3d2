// Test failures that show a DOS code with its meaning: "f.OpenRead() is 5
// (access denied), expected kDosOk, 0 (no error)" instead of two bare numbers.
//   EXPECT_DOS_EQ(kDosFileNotFound, f.OpenRead());
#ifndef KIVRAN_TESTING_DOS_CODE_PRINTER_H_
#define KIVRAN_TESTING_DOS_CODE_PRINTER_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/dos_codes.h"

namespace kivran {

// "5 (access denied)".
inline std::string DosCodeWithText(std::int16_t code) {
  return std::to_string(code) + " (" + std::string(DosCodeText(code)) + ")";
}

// A predicate formatter for EXPECT_PRED_FORMAT2.
inline testing::AssertionResult DosCodeEq(const char* expected_expr,
                                          const char* actual_expr,
                                          std::int16_t expected,
                                          std::int16_t actual) {
  if (expected == actual) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << actual_expr << " is " << DosCodeWithText(actual) << ", expected "
         << expected_expr << ", " << DosCodeWithText(expected);
}

}  // namespace kivran

#define EXPECT_DOS_EQ(expected, actual) \
  EXPECT_PRED_FORMAT2(::kivran::DosCodeEq, expected, actual)
#define ASSERT_DOS_EQ(expected, actual) \
  ASSERT_PRED_FORMAT2(::kivran::DosCodeEq, expected, actual)

#endif  // KIVRAN_TESTING_DOS_CODE_PRINTER_H_
