/*
 * Copies the environ array into a map and looks names up in that copy.
 */
#include "platform/Environment.h"

extern char** environ;

namespace quorvin {

Environment environmentSnapshot() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    size_t equals = text.find('=');
    // Only the first '=' splits, so "A=b=c" gives A the value "b=c"; an entry with no name is
    // skipped.
    if (equals == std::string_view::npos || equals == 0) continue;
    env.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return env;
}

std::optional<std::string> valueOf(const Environment& env, std::string_view name) {
  auto it = env.find(std::string(name));
  if (it == env.end()) return std::nullopt;
  return it->second;
}

}  // namespace quorvin
