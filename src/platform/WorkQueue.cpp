/*
 * Keeps a first-in, first-out task list that post fills and worker threads empty. Both sides meet
 * in a State held by shared_ptr, so a worker can outlive the queue object. A worker ends only when
 * stopping is set and the list is empty, which is why tasks already queued still run during
 * destruction.
 */
#include "platform/WorkQueue.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "platform/Mutex.h"

namespace quorvin {

struct WorkQueue::State {
  Mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks QUORVIN_GUARDED_BY(mutex);
  std::vector<std::thread> threads QUORVIN_GUARDED_BY(mutex);
  // Threads inside wait. A notified thread stays counted until it holds the mutex again, so post
  // compares this with the number of tasks rather than with zero.
  size_t idle QUORVIN_GUARDED_BY(mutex) = 0;
  bool stopping QUORVIN_GUARDED_BY(mutex) = false;
};

void WorkQueue::runTasks(const std::shared_ptr<WorkQueue::State>& state, const std::string& label) {
  MutexLock lock(state->mutex);
  for (;;) {
    // Rechecked after each wake-up, since a wake-up may be spurious or another worker may have
    // taken the task first.
    while (state->tasks.empty() && !state->stopping) {
      ++state->idle;
      state->wake.wait(lock.unique());
      --state->idle;
    }
    if (state->tasks.empty()) return;
    std::function<void()> task = std::move(state->tasks.front());
    state->tasks.pop_front();
    // Tasks run unlocked, so they can call post themselves and other workers can go on.
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log(label + ": task failed: " + e.what());
    } catch (...) {
      log(label + ": task failed");
    }
    // The task may own the queue's owner: let it go before taking the lock.
    task = nullptr;
    lock.lock();
  }
}

WorkQueue::WorkQueue(std::string label, int maxThreads, std::optional<ThreadPriority> priority)
    : label_(std::move(label)),
      maxThreads_(std::max(maxThreads, 1)),
      priority_(priority),
      state_(std::make_shared<State>()) {}

WorkQueue::~WorkQueue() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(state_->mutex);
    state_->stopping = true;
    // Taken out under the lock but joined after it is released, because workers need the mutex to
    // finish.
    threads.swap(state_->threads);
  }
  state_->wake.notify_all();
  for (auto& thread : threads) {
    // A thread cannot join itself. The detached one goes on with its own copies of the state
    // pointer and the label.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
}

void WorkQueue::post(std::function<void()> task) {
  MutexLock lock(state_->mutex);
  if (state_->stopping) return;
  state_->tasks.push_back(std::move(task));
  // More unclaimed tasks than sleeping threads: start one more if allowed.
  if (state_->tasks.size() > state_->idle && state_->threads.size() < static_cast<size_t>(maxThreads_)) {
    std::shared_ptr<State> state = state_;
    std::string label = label_;
    state_->threads.emplace_back([state, label, priority = priority_] {
      // Linux allows 15 bytes and a terminator for a thread name and refuses longer ones.
      pthread_setname_np(pthread_self(), label.substr(0, 15).c_str());
      if (priority) lowerCurrentThreadPriority(*priority);
      runTasks(state, label);
    });
  }
  state_->wake.notify_one();
}

int WorkQueue::threadCount() const {
  MutexLock lock(state_->mutex);
  return static_cast<int>(state_->threads.size());
}

}  // namespace quorvin
