#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/EventLoop.h"
#include "support/LoopThread.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

using namespace std::chrono_literals;
using Clock = EventLoop::Clock;

using test::LoopThread;

TEST(EventLoop, RunsPostedWorkInOrderOnTheLoopThread) {
  EventLoop loop;
  EXPECT_FALSE(loop.isLoopThread());
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::atomic<bool> seenFromOutside{true};
  // Posts from two threads: each thread's own posts keep their order.
  std::thread a([&] {
    for (int i = 0; i < 200; ++i)
      loop.post([&, i] {
        order.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
  });
  std::thread b([&] {
    for (int i = 1000; i < 1200; ++i) loop.post([&, i] { order.push_back(i); });
  });
  a.join();
  b.join();
  loop.post([&] {
    // Work posted from inside the loop runs after everything already queued.
    loop.post([&] { loop.stop(); });
    order.push_back(-1);
  });
  std::thread runner([&] {
    loop.post([&] { EXPECT_TRUE(loop.isLoopThread()); });
    loop.run();
  });
  std::thread outsider([&] {
    // Another thread, while the loop runs, is not the loop's thread.
    seenFromOutside = loop.isLoopThread();
  });
  auto runnerID = runner.get_id();
  outsider.join();
  runner.join();
  EXPECT_FALSE(seenFromOutside);

  ASSERT_EQ(order.size(), 401u);
  EXPECT_EQ(order.back(), -1);
  std::vector<int> fromA, fromB;
  for (int v : order) (v >= 1000 ? fromB : fromA).push_back(v);
  fromA.pop_back();
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(fromA[i], i);
    EXPECT_EQ(fromB[i], 1000 + i);
  }
  for (auto id : threads) EXPECT_EQ(id, runnerID);
}

TEST(EventLoop, DelayedWorkRunsAtItsTimeInDeadlineOrder) {
  LoopThread t;
  std::mutex m;
  std::vector<std::pair<int, Clock::time_point>> ran;
  auto start = Clock::now();
  std::atomic<int> left{4};
  auto note = [&](int which) {
    EXPECT_TRUE(t.loop.isLoopThread());
    std::lock_guard<std::mutex> lock(m);
    ran.emplace_back(which, Clock::now());
    --left;
  };
  t.loop.postAfter(60ms, [&] { note(60); });
  t.loop.postAfter(20ms, [&] { note(20); });
  t.loop.postAfter(40ms, [&] { note(40); });
  t.loop.post([&] { note(0); });
  ASSERT_TRUE(test::waitUntil([&] { return left == 0; }));
  std::lock_guard<std::mutex> lock(m);
  ASSERT_EQ(ran.size(), 4u);
  EXPECT_EQ(ran[0].first, 0);
  EXPECT_EQ(ran[1].first, 20);
  EXPECT_EQ(ran[2].first, 40);
  EXPECT_EQ(ran[3].first, 60);
  for (auto& [delay, at] : ran) EXPECT_GE(at - start, std::chrono::milliseconds(delay));
}

TEST(EventLoop, RepeatingTimerKeepsItsDeadlinesOnOneGrid) {
  LoopThread t;
  const auto interval = 60ms;
  std::mutex m;
  std::vector<Clock::time_point> next;  // inside each tick: when the following one is due
  std::vector<Clock::time_point> ranAt;
  std::atomic<int> ticks{0};
  EventLoop::Timer timer;
  Clock::time_point first;
  t.loop.post([&] {
    timer = t.loop.every(interval, [&] {
      std::lock_guard<std::mutex> lock(m);
      ranAt.push_back(Clock::now());
      next.push_back(timer.deadline());
      // One slow tick, longer than two intervals.
      if (++ticks == 2) std::this_thread::sleep_for(interval * 2 + interval / 2);
    });
    first = timer.deadline();
  });
  ASSERT_TRUE(test::waitUntil([&] { return ticks >= 6; }));
  timer.cancel();
  int atCancel = ticks;
  std::this_thread::sleep_for(interval * 3);
  EXPECT_LE(ticks, atCancel + 1);  // a tick already under way may finish

  std::lock_guard<std::mutex> lock(m);
  ASSERT_GE(next.size(), 6u);
  EXPECT_EQ(next[0], first + interval);
  // A loop delayed by a busy machine may skip a deadline here too, but
  // never lands off the grid (checked below).
  EXPECT_GE(next[1], first + interval * 2);
  EXPECT_GE(ranAt[0], first) << "tick ran before its deadline";
  for (size_t i = 1; i < next.size(); ++i) {
    SCOPED_TRACE(i);
    // Every deadline is the first one plus whole intervals: no drift from
    // the time a tick happened to run.
    EXPECT_EQ((next[i] - first) % interval, Clock::duration::zero());
    EXPECT_GT(next[i], next[i - 1]);
    EXPECT_GE(ranAt[i], next[i - 1]) << "tick ran before its deadline";
  }
  // The deadlines that passed during the slow tick are skipped, not made up
  // for with a burst of ticks.
  EXPECT_GE(next[2] - next[1], interval * 2);
}

TEST(EventLoop, StopsAndRunsAgainAndLetsExceptionsOut) {
  EventLoop loop;
  int ran = 0;
  loop.post([&] { throw std::runtime_error("tick failed"); });
  loop.post([&] {
    ++ran;
    loop.stop();
  });
  loop.post([&] { ++ran; });  // after stop: waits for the next run
  EXPECT_THROW(loop.run(), std::runtime_error);
  loop.run();
  EXPECT_EQ(ran, 1);
  loop.post([&] {
    ++ran;
    loop.stop();
  });
  loop.run();
  EXPECT_EQ(ran, 3);
  // A stop before run() makes that run return at once; the next one runs.
  loop.post([&] { ++ran; });
  loop.stop();
  loop.run();
  EXPECT_EQ(ran, 3);
  loop.post([&] { loop.stop(); });
  loop.run();
  EXPECT_EQ(ran, 4);

  // A timer whose tick throws keeps running.
  int ticks = 0;
  loop.every(1ms, [&] {
    if (++ticks == 1) throw std::runtime_error("first tick");
    if (ticks == 3) loop.stop();
  });
  EXPECT_THROW(loop.run(), std::runtime_error);
  loop.run();
  EXPECT_EQ(ticks, 3);
}

TEST(EventLoop, CancelledTimersAndPendingWorkEndWithTheLoop) {
  std::atomic<int> ticks{0};
  EventLoop::Timer survivor;
  {
    LoopThread t;
    survivor = t.loop.every(1h, [&] { ++ticks; });
    t.loop.postAfter(1h, [&] { ++ticks; });
  }
  // The loop is gone: its handle does nothing and reports no deadline.
  survivor.cancel();
  EXPECT_EQ(survivor.deadline(), Clock::time_point());
  EXPECT_EQ(ticks, 0);
}

}  // namespace
}  // namespace quorvin
