#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quorvin {

// A named thread that runs one polling loop until it is stopped. The loop
// polls its own descriptors beside stopFd and returns once stopFd is
// readable. Lock: none; stopping is signalled through the descriptor only.
class PollThread {
 public:
  // Starts the thread at once, named by the first 15 bytes of `name`. Fails
  // with std::system_error when no descriptor or thread can be made.
  PollThread(const std::string& name, std::function<void(int stopFd)> loop);
  // Signals the loop and waits for it to return. Called from the loop's own
  // thread, it only signals: the loop ends once control comes back to it.
  ~PollThread();
  PollThread(const PollThread&) = delete;
  PollThread& operator=(const PollThread&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Runs a handler from a loop: what it throws is logged as "<what>: handler
// failed: <message>" and goes no further, so the loop goes on.
void callHandler(const char* what, const std::function<void()>& call);

}  // namespace quorvin
