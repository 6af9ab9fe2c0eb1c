#include "platform/CalendarDate.h"

#include <cstdio>
#include <ctime>

namespace quorvin {

std::string localCalendarDate(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // A moment the C library cannot convert (a year beyond its range) reads as
  // the start of 1970.
  if (localtime_r(&seconds, &local) == nullptr) {
    local = std::tm{};
    local.tm_mday = 1;
    local.tm_year = 70;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  return text;
}

std::string internetTime(std::time_t at) {
  std::tm utc{};
  gmtime_r(&at, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace quorvin
