#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace quorvin {

// A queue of work run one item at a time on the thread that calls run(); the
// agent's main thread is the one that runs its loop. Work may be posted from
// any thread and runs in the order it was posted.
// Lock: the queue inside synchronises posting; the loop keeps no other state.
class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  // Handle of a repeating timer. The timer keeps running when every handle is
  // gone; it ends with cancel() or with its loop.
  class Timer {
   public:
    Timer() = default;
    // From any thread: no tick starts after this returns.
    void cancel();
    // When the next tick is due (inside a tick: the one after it).
    Clock::time_point deadline() const;

    struct State;

   private:
    friend class EventLoop;
    explicit Timer(std::weak_ptr<State> state) : state_(std::move(state)) {}
    std::weak_ptr<State> state_;
  };

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void post(std::function<void()> work);
  void postAfter(Clock::duration delay, std::function<void()> work);
  // Runs `work` every `interval`, the first time one interval from now. Each
  // deadline is the previous one plus the interval, so ticks do not drift; a
  // tick that comes too late to keep up skips the deadlines already past.
  Timer every(Clock::duration interval, std::function<void()> work);

  // Runs posted work on the calling thread until stop(); an exception thrown
  // by a piece of work leaves run() and may be followed by another run().
  void run();
  // From any thread: run() returns after the piece of work in progress (a
  // stop before run() makes that run return at once).
  void stop();
  // True on the thread that is inside run().
  bool isLoopThread() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvin
