// Serial and concurrent work queues on real threads.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/WorkQueue.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

// A gate that tasks wait on until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Gives up after 20 s, so that a test that fails before opening it ends.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(WorkQueue, SerialQueueRunsInOrderOnOneNamedThread) {
  WorkQueue queue("quorvin.indexer", 1);
  EXPECT_EQ(queue.threadCount(), 0);  // nothing started before the first task
  std::mutex mutex;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  std::string name;
  std::promise<void> finished;
  for (int i = 0; i < 200; ++i) {
    queue.post([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
      if (i == 0) {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
      }
      if (i == 199) finished.set_value();
    });
  }
  ASSERT_TRUE(test::arrives(finished.get_future()));
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(name, "quorvin.indexer");
  EXPECT_EQ(queue.threadCount(), 1);
}

TEST(WorkQueue, PoolRunsUpToItsLimitAtOnce) {
  WorkQueue pool("quorvin.indexer.pool", 3);
  Gate gate;
  std::atomic<int> running{0}, peak{0}, done{0};
  std::promise<void> allDone;
  for (int i = 0; i < 9; ++i) {
    pool.post([&] {
      int now = ++running;
      for (int seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      gate.wait();
      --running;
      if (++done == 9) allDone.set_value();
    });
  }
  // All three threads get busy even though the tasks were posted at once.
  EXPECT_TRUE(test::waitUntil([&] { return peak >= 3; }));
  gate.open();
  ASSERT_TRUE(test::arrives(allDone.get_future()));
  EXPECT_EQ(peak, 3);
  EXPECT_EQ(pool.threadCount(), 3);
}

TEST(WorkQueue, ThreadsOfAQueueWithAPriorityRunLowered) {
  auto niceOf = [](WorkQueue& queue) {
    std::promise<int> nice;
    queue.post([&nice] { nice.set_value(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))); });
    auto future = nice.get_future();
    return test::arrives(future) ? future.get() : -100;
  };
  const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  WorkQueue plain("plain", 1);
  WorkQueue utility("utility", 2, ThreadPriority::utility);
  WorkQueue background("background", 1, ThreadPriority::background);
  EXPECT_EQ(niceOf(plain), before);
  EXPECT_EQ(niceOf(utility), std::max(before, niceValue(ThreadPriority::utility)));
  EXPECT_EQ(niceOf(background), std::max(before, niceValue(ThreadPriority::background)));
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), before);
}

TEST(WorkQueue, DestructionRunsWhatIsQueuedAndSurvivesAThrowingTask) {
  std::atomic<int> ran{0};
  {
    WorkQueue queue("q", 1);
    queue.post([] { throw std::runtime_error("boom"); });
    for (int i = 0; i < 50; ++i) queue.post([&] { ++ran; });
  }
  EXPECT_EQ(ran, 50);
}

TEST(WorkQueue, AQueueMayBeDestroyedByItsOwnTask) {
  auto queue = std::make_shared<WorkQueue>("self", 2);
  std::promise<void> released;
  std::weak_ptr<WorkQueue> watch = queue;
  // The task holds the last reference and drops it while it runs.
  queue->post([owned = queue, &released]() mutable {
    owned.reset();
    released.set_value();
  });
  queue.reset();
  ASSERT_TRUE(test::arrives(released.get_future()));
  // The queue ended on its own thread without joining it.
  EXPECT_TRUE(test::waitUntil([&] { return watch.expired(); }));
}

}  // namespace
}  // namespace quorvin
