#pragma once

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>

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

// Runs `work` on the loop, which another thread runs, and waits for its
// value: how a test touches what only the main loop may touch. A loop stuck
// for two minutes stops the test instead of hanging it.
template <class Work>
auto onLoop(EventLoop& loop, Work work) {
  using Value = std::invoke_result_t<Work>;
  auto task = std::make_shared<std::packaged_task<Value()>>(std::move(work));
  std::future<Value> done = task->get_future();
  loop.post([task] { (*task)(); });
  if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) std::abort();
  return done.get();
}

}  // namespace quorvin::test
