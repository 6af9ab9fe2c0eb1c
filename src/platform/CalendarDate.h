#pragma once

#include <chrono>
#include <string>

namespace quorvin {

// The calendar date of the moment in the machine's time zone, as
// "yyyy-MM-dd": Gregorian, Western digits, the year in at least four digits.
std::string localCalendarDate(std::chrono::system_clock::time_point when);

}  // namespace quorvin
