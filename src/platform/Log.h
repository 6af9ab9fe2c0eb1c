#pragma once
#include <string_view>

namespace quorvin {

// Writes "[agent] " + message + "\n" to standard error in one write(2), so
// lines from several threads never interleave.
void log(std::string_view message);

}  // namespace quorvin
