// The bridge that lets synchronous code wait for an operation run elsewhere.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analysis/Blocking.h"

namespace quorvin {
namespace {

// The catch clauses below name this derived type, so they match only if the exception crosses
// threads with its own type and code intact.
struct SampleError : std::runtime_error {
  int code;
  SampleError(const std::string& what, int code) : std::runtime_error(what), code(code) {}
};

TEST(RunBlocking, ReturnsTheValueFromAnotherThread) {
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id ranOn;
  // Reading ranOn after the call relies on runBlocking returning only once the operation has
  // ended.
  double value = runBlocking([&] {
    ranOn = std::this_thread::get_id();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 12.5;
  });
  EXPECT_EQ(value, 12.5);
  EXPECT_NE(ranOn, caller);

  // An absent optional is a result, not an error; move-only results work.
  std::optional<std::string> none = runBlocking([] { return std::optional<std::string>(); });
  EXPECT_FALSE(none.has_value());
  std::unique_ptr<int> owned = runBlocking([] { return std::make_unique<int>(7); });
  ASSERT_TRUE(owned);
  EXPECT_EQ(*owned, 7);
}

TEST(RunBlocking, RethrowsTheOperationsError) {
  try {
    // The explicit int is needed because a lambda that only throws would deduce void.
    runBlocking([]() -> int { throw SampleError("no frames", 42); });
    ADD_FAILURE() << "nothing thrown";
  } catch (const SampleError& e) {
    EXPECT_STREQ(e.what(), "no frames");
    EXPECT_EQ(e.code, 42);
  }
}

TEST(RunBlocking, ConcurrentCallersEachGetTheirOwnResult) {
  // Many short operations, so that some end before their caller waits.
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads still run.
    callers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Values are unique across threads because i stays below 100: t = 3, i = 5 gives 3005,
        // which is returned, while i = 3 gives 3003 = 7 * 429, which is thrown.
        int want = t * 1000 + i;
        try {
          int got = runBlocking([want] {
            if (want % 7 == 0) throw SampleError("odd one", want);
            return want;
          });
          // The second condition counts a normal return where an exception was due.
          if (got != want || want % 7 == 0) ++wrong;
        } catch (const SampleError& e) {
          if (e.code != want) ++wrong;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace quorvin
