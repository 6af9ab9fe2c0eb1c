#include "http/UsageStats.h"

namespace quorvin {

void UsageStats::note(const std::string&, int64_t) {}

}  // namespace quorvin
