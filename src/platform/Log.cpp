/*
 * Builds the whole line in memory, then writes it to standard error; a write error other than an
 * interruption silently drops what is left.
 */
#include "platform/Log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace quorvin {

void log(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 9);
  line.append("[agent] ");
  line.append(message);
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // After a short write, the loop goes on with the remaining bytes.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace quorvin
