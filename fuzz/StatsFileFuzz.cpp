// The reader of "stats.json" with the user's consent; the days saved read
// back as they were.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "http/UsageStats.h"

using quorvin::UsageStats;
using quorvin::fuzz::require;

namespace {

std::chrono::system_clock::time_point fixedDay() {
  return std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quorvin::fuzz::ScratchFile file("stats.json");
  file.write(data, size);
  UsageStats stats(file.path(), true, true, fixedDay);
  stats.note("search", 1);
  stats.noteQuery("kucing", 3);
  stats.outbox();
  stats.saveIfNeeded();
  require(UsageStats(file.path(), true, true, fixedDay).preview() == stats.preview());
  return 0;
}
