#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ThreadPriority.h"

namespace quorvin {

// Runs posted tasks in the order they were posted, up to maxThreads at a time
// (1 makes a serial queue). Threads start on demand, carry the label as their
// name, lower themselves to the priority when one is given, and stay until
// the queue is destroyed.
// Lock: the shared state's mutex guards the task list and the thread counts.
class WorkQueue {
 public:
  WorkQueue(std::string label, int maxThreads, std::optional<ThreadPriority> priority = std::nullopt);
  // Lets the queued tasks run, then joins the threads. Called from one of the
  // queue's own threads (a task dropping the last owner), that thread is
  // detached and ends once the list is empty.
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // A task that throws is logged and dropped; the queue goes on.
  void post(std::function<void()> task);

  const std::string& label() const { return label_; }
  int maxThreads() const { return maxThreads_; }
  // Threads started so far.
  int threadCount() const;

 private:
  struct State;
  static void runTasks(const std::shared_ptr<State>& state, const std::string& label);

  std::string label_;
  int maxThreads_;
  std::optional<ThreadPriority> priority_;
  std::shared_ptr<State> state_;
};

}  // namespace quorvin
