/*
 * Checks the date text of the run log against a fake clock, including years such as 2000 and 2005,
 * whose two digits must keep their leading zero.
 */
#include "responder/handle.h"

#include <gtest/gtest.h>

#include "testing/fake_host.h"

namespace kivran {
namespace {

TEST(TodayTextTest, MonthDayYearWithLeadingZeros) {
  const struct {
    DateTime now;
    const char* text;
  } cases[] = {
      {{.year = 1994, .month = 12, .day = 24}, "12-24-94"},
      {{.year = 2005, .month = 3, .day = 1}, "03-01-05"},
      {{.year = 2000, .month = 1, .day = 9}, "01-09-00"},
      {{.year = 1999, .month = 12, .day = 31}, "12-31-99"},
      {{.year = 2026, .month = 10, .day = 10}, "10-10-26"},
  };
  // TodayText takes its date from TheHost(), so the fake host must be there first.
  ScopedFakeHost host;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    host->SetNow(c.now);
    EXPECT_EQ(TodayText().str(), c.text);
  }
}

}  // namespace
}  // namespace kivran
