/*
 * Checks that one FailureNote logs a cause once, even across threads, and falls silent after its
 * limit, and that readOrEmpty turns a reader's exception into an empty value plus such a log line.
 * The tests capture stderr and compare its text, so a repeated or extra line fails them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Failures.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

TEST(FailureNote, SaysEachCauseOnceAndStopsAfterTheMostCauses) {
  FailureNote note("pembacaan gagal");
  test::StderrCapture capture;
  EXPECT_TRUE(note.say("no such file"));
  EXPECT_FALSE(note.say("no such file"));
  EXPECT_TRUE(note.say("bad header"));
  EXPECT_FALSE(note.say("no such file"));
  EXPECT_EQ(capture.finish(), "[agent] pembacaan gagal: no such file\n[agent] pembacaan gagal: bad header\n");

  // The same note goes on with two causes already counted, so the loop starts at 2 and uses up
  // exactly the places left. The fresh capture sees kMostCauses - 2 lines.
  test::StderrCapture more;
  for (size_t i = 2; i < FailureNote::kMostCauses; ++i) EXPECT_TRUE(note.say("cause " + std::to_string(i)));
  EXPECT_FALSE(note.say("one cause too many"));
  EXPECT_FALSE(note.say("cause 2"));
  const std::string logged = more.finish();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), static_cast<long>(FailureNote::kMostCauses - 2));
  EXPECT_EQ(logged.find("too many"), std::string::npos);
}

TEST(FailureNote, ACauseMetOnManyThreadsAtOnceIsSaidOnce) {
  FailureNote note("deteksi gagal");
  test::StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) note.say("model missing");
    });
  }
  // All threads must end before the capture is read, or a late second line would go unseen.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(capture.finish(), "[agent] deteksi gagal: model missing\n");
}

// A reader that fails gives absent and one log line; the file at fault and
// what is no failure of a reader go on to the caller.
TEST(ReadOrEmpty, AFailingReaderGivesAbsentAndOneLine) {
  FailureNote note("teks gagal");
  test::StderrCapture capture;
  EXPECT_EQ(readOrEmpty(note, [] { return std::string("kata"); }), "kata");
  // A lambda that only throws would deduce void, so each one names the return type whose empty
  // value is expected.
  EXPECT_EQ(readOrEmpty(note, []() -> std::string { throw std::runtime_error("decoder broke"); }), "");
  // Same message as the string reader on the same note, so it adds no second line.
  EXPECT_EQ(readOrEmpty(note, []() -> std::optional<int> { throw std::runtime_error("decoder broke"); }), std::nullopt);
  EXPECT_EQ(readOrEmpty(note, []() -> std::vector<int> { throw std::invalid_argument("no pixels"); }),
            std::vector<int>{});
  EXPECT_THROW(readOrEmpty(note, []() -> std::string { throw UnreadableFileError("/a.jpg", "killed by signal 11"); }),
               UnreadableFileError);
  // An int is no std::exception; it reaches the caller and leaves the log alone.
  EXPECT_THROW(readOrEmpty(note, []() -> std::string { throw 7; }), int);
  EXPECT_EQ(capture.finish(), "[agent] teks gagal: decoder broke\n[agent] teks gagal: no pixels\n");
}

}  // namespace
}  // namespace quorvin
