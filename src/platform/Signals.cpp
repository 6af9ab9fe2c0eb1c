/*
 * Decides how the process meets SIGPIPE and SIGBUS. A BusErrorExit hands its line and exit code to
 * onBusError through two globals, since a signal handler receives no object.
 */
#include "platform/Signals.h"

#include <unistd.h>

#include <atomic>

namespace quorvin {

namespace {

// The live BusErrorExit's line and code, read by the handler.
std::atomic<const std::string*> gBusErrorLine{nullptr};
std::atomic<int> gBusErrorCode{0};

void onBusError(int) {
  // Only async-signal-safe calls: write(2) and _exit(2).
  if (const std::string* line = gBusErrorLine.load()) {
    const char* p = line->data();
    size_t left = line->size();
    // write may take only part of the line, so the rest is sent again.
    while (left > 0) {
      const ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  ::_exit(gBusErrorCode.load());
}

}  // namespace

void ignoreSigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

BusErrorExit::BusErrorExit(const std::string& message, int exitCode) : line_("[agent] " + message + "\n") {
  // Both globals are set before the handler is installed, so it finds them filled; the destructor
  // restores the earlier handling before clearing the line.
  gBusErrorCode.store(exitCode);
  gBusErrorLine.store(&line_);
  struct sigaction action {};
  action.sa_handler = onBusError;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &earlier_);
}

BusErrorExit::~BusErrorExit() {
  ::sigaction(SIGBUS, &earlier_, nullptr);
  gBusErrorLine.store(nullptr);
}

}  // namespace quorvin
