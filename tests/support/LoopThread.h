#pragma once

#include <thread>

#include "platform/EventLoop.h"

namespace quorvin::test {

// An event loop run on a thread of its own for the life of the object, as
// the agent's main thread runs its loop.
struct LoopThread {
  EventLoop loop;
  std::thread thread{[this] { loop.run(); }};
  // Ends the thread; work still posted or delayed never runs.
  void stop() {
    loop.stop();
    if (thread.joinable()) thread.join();
  }
  ~LoopThread() { stop(); }
};

}  // namespace quorvin::test
