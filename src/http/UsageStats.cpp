#include "http/UsageStats.h"

namespace quorvin {

void UsageStats::note(const std::string&, int64_t) {}

void UsageStats::saveIfNeeded() {}

}  // namespace quorvin
