#include "platform/Checks.h"

#include <cstdio>

namespace quorvin {

void checkFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "check failed: %s (%s:%d)\n", condition, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace quorvin
