// One holder of a data folder at a time.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/DataFolderLock.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

TEST(DataFolderLock, IsHeldByOneHolderAtATime) {
  test::TempDir dir;
  // Neither folder exists yet, so taking the lock has to create both.
  const fs::path folder = dir / "new" / "data";
  {
    DataFolderLock first(folder);
    EXPECT_EQ(first.status(), DataFolderLock::Status::locked);
    EXPECT_TRUE(fs::is_regular_file(DataFolderLock::fileIn(folder)));
    // Even a second holder in the same process is refused while the first lives.
    DataFolderLock second(folder);
    EXPECT_EQ(second.status(), DataFolderLock::Status::heldElsewhere);
  }
  DataFolderLock again(folder);
  EXPECT_EQ(again.status(), DataFolderLock::Status::locked) << "released with its holder";

  test::writeFile(dir / "file", "x");
  // The parent is a regular file, so the data folder can't be created; this must count as failed,
  // not as held elsewhere.
  DataFolderLock impossible(dir / "file" / "data");
  EXPECT_EQ(impossible.status(), DataFolderLock::Status::failed);
  EXPECT_FALSE(impossible.error().empty());
}

}  // namespace
}  // namespace quorvin
