/*
 * Checks that localCalendarDate gives the year, month and day of a moment in the zone set by TZ,
 * also just before the epoch.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "platform/CalendarDate.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

using Clock = std::chrono::system_clock;

TEST(CalendarDate, TheDateIsTheLocalOneInFixedDigits) {
  // 2025-03-01 20:30:00 UTC.
  const Clock::time_point moment = Clock::from_time_t(1740861000);
  // POSIX offsets count westward: WIB-7 turns 20:30 UTC into 03:30 the next day, XYZ+21 into 23:30
  // the day before.
  struct Case {
    const char* zone;
    const char* date;
  } cases[] = {
      {"UTC0", "2025-03-01"},
      {"WIB-7", "2025-03-02"},  // seven hours ahead: past midnight
      {"EST5", "2025-03-01"},
      {"XYZ+21", "2025-02-28"},  // 21 hours behind
  };
  for (const Case& c : cases) {
    test::ScopedEnv zone("TZ", c.zone);
    tzset();
    EXPECT_EQ(localCalendarDate(moment), c.date) << c.zone;
  }
  tzset();
  {
    test::ScopedEnv zone("TZ", "UTC0");
    tzset();
    EXPECT_EQ(localCalendarDate(Clock::from_time_t(0)), "1970-01-01");
    EXPECT_EQ(localCalendarDate(Clock::from_time_t(-1)), "1969-12-31");
  }
  tzset();
}

}  // namespace
}  // namespace quorvin
