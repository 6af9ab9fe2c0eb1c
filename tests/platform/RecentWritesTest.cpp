// RecentWrites over a real folder: writes by this process and by a child
// process to files of the prefix count for the settle time, writes to other
// files never, and a folder that cannot be watched always counts as written.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>
#include <thread>

#include "platform/RecentWrites.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits out the settle time of the writes so far, then asks once more.
bool quietAfterSettling(RecentWrites& writes) {
  return test::waitUntil([&] { return !writes.maybeWritten(); }, 5s);
}

TEST(RecentWrites, CountsWritesOfThePrefixForTheSettleTime) {
  test::TempDir dir;
  RecentWrites writes(dir.path(), "catalog.sqlite", 200ms);
  EXPECT_TRUE(writes.maybeWritten()) << "nothing known before the first settle";
  ASSERT_TRUE(quietAfterSettling(writes));

  struct Case {
    const char* what;
    std::function<void()> write;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"another file of the folder", [&] { test::writeFile(dir / "settings.json", "{}"); }, false},
      {"a file in a folder below", [&] { test::writeFile(dir / "thumbs" / "catalog.sqlite", "x"); }, false},
      {"the database", [&] { test::writeFile(dir / "catalog.sqlite", "x"); }, true},
      // Written by a child process, as another program's commit would be.
      {"its log, by another process",
       [&] { test::mustRun({"/bin/sh", "-c", "echo more >> '" + (dir / "catalog.sqlite-wal").string() + "'"}); },
       true},
      {"the database removed", [&] { fs::remove(dir / "catalog.sqlite"); }, true},
  };
  fs::create_directories(dir / "thumbs");
  ASSERT_TRUE(quietAfterSettling(writes));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.write();
    EXPECT_EQ(writes.maybeWritten(), c.counts);
    EXPECT_EQ(writes.maybeWritten(), c.counts) << "asked again within the settle time";
    EXPECT_TRUE(quietAfterSettling(writes));
  }
}

TEST(RecentWrites, AFolderThatCannotBeWatchedAlwaysCountsAsWritten) {
  test::TempDir dir;
  RecentWrites missing(dir / "no-such-folder", "catalog.sqlite", 1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(missing.maybeWritten());
  // A folder removed while watched: its events end, so nothing more is known.
  fs::create_directories(dir / "gone");
  RecentWrites gone(dir / "gone", "catalog.sqlite", 1ms);
  ASSERT_TRUE(quietAfterSettling(gone));
  fs::remove(dir / "gone");
  EXPECT_TRUE(gone.maybeWritten());
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone.maybeWritten());
}

}  // namespace
}  // namespace quorvin
