#include "platform/EventLoop.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>

namespace quorvin {

struct EventLoop::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning{io.get_executor()};
};

struct EventLoop::Timer::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io, Clock::duration interval, std::function<void()> work)
      : timer(io), interval(interval), work(std::move(work)) {}

  // The pending wait holds the state; a cancelled or destroyed loop drops it.
  void arm() {
    timer.expires_at(Clock::time_point(Clock::duration(next.load())));
    timer.async_wait([self = shared_from_this()](const asio::error_code& error) {
      if (error || self->cancelled) return;
      // Re-armed before the work runs, so a throwing tick keeps the timer.
      auto due = Clock::time_point(Clock::duration(self->next.load())) + self->interval;
      auto now = Clock::now();
      if (due <= now) due += ((now - due) / self->interval + 1) * self->interval;
      self->next = due.time_since_epoch().count();
      self->arm();
      self->work();
    });
  }

  asio::steady_timer timer;
  const Clock::duration interval;
  const std::function<void()> work;
  std::atomic<Clock::rep> next{0};
  std::atomic<bool> cancelled{false};
};

void EventLoop::Timer::cancel() {
  auto state = state_.lock();
  if (!state) return;
  state->cancelled = true;
  // The wait itself is dropped on the loop's thread, where the timer lives.
  asio::post(state->timer.get_executor(), [state] { state->timer.cancel(); });
}

EventLoop::Clock::time_point EventLoop::Timer::deadline() const {
  auto state = state_.lock();
  if (!state) return {};
  return Clock::time_point(Clock::duration(state->next.load()));
}

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}

EventLoop::~EventLoop() = default;

void EventLoop::post(std::function<void()> work) { asio::post(impl_->io, std::move(work)); }

void EventLoop::postAfter(Clock::duration delay, std::function<void()> work) {
  auto due = Clock::now() + delay;
  asio::post(impl_->io, [&io = impl_->io, due, work = std::move(work)]() mutable {
    auto timer = std::make_shared<asio::steady_timer>(io, due);
    timer->async_wait([timer, work = std::move(work)](const asio::error_code& error) {
      if (!error) work();
    });
  });
}

EventLoop::Timer EventLoop::every(Clock::duration interval, std::function<void()> work) {
  if (interval <= Clock::duration::zero()) interval = Clock::duration(1);
  auto state = std::make_shared<Timer::State>(impl_->io, interval, std::move(work));
  state->next = (Clock::now() + interval).time_since_epoch().count();
  // Timers are armed on the loop's thread, which alone touches them after.
  asio::post(impl_->io, [state] { state->arm(); });
  return Timer(state);
}

void EventLoop::run() {
  // A stop() consumed by this run; the next run() starts afresh.
  struct Restart {
    asio::io_context& io;
    ~Restart() { io.restart(); }
  } restart{impl_->io};
  impl_->io.run();
}

void EventLoop::stop() { impl_->io.stop(); }

bool EventLoop::isLoopThread() const { return impl_->io.get_executor().running_in_this_thread(); }

}  // namespace quorvin
