#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace quorvin {

// The calendar date of the moment in the machine's time zone, as
// "yyyy-MM-dd": Gregorian, Western digits, the year in at least four digits.
std::string localCalendarDate(std::chrono::system_clock::time_point when);

// A moment as "yyyy-MM-ddTHH:mm:ssZ" in UTC.
std::string internetTime(std::time_t at);

}  // namespace quorvin
