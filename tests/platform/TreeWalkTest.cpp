// Walks of real folder trees: order, hidden names, links, unreadable folders,
// other filesystems and folders deeper than a path can name.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <string>
#include <vector>

#include "platform/TreeWalk.h"
#include "support/ForkedChild.h"
#include "support/OwnNamespaces.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

struct Walk {
  std::vector<std::string> files;    // relative to the root, with "!" for a non-regular entry
  std::vector<std::string> entered;  // folders entered
  TreeWalkResult result;
};

Walk walkBelow(const fs::path& root, const std::function<bool(std::string_view)>& enter = {}) {
  Walk walk;
  auto relative = [&](const fs::path& p) { return p.lexically_relative(root).string(); };
  walk.result = walkTree(
      root,
      [&](const fs::path& folder, std::string_view name) {
        if (enter && !enter(name)) return false;
        walk.entered.push_back(relative(folder));
        return true;
      },
      [&](const TreeEntry& e) {
        EXPECT_EQ(e.name, e.path.filename().string());
        walk.files.push_back(relative(e.path) + (e.regular ? "" : "!"));
      });
  return walk;
}

TEST(TreeWalk, WalksDepthFirstInNameOrderWithoutHiddenNamesOrLinks) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  test::writeFile(root / "b.txt", "bb");
  test::writeFile(root / "a" / "z.jpg", "z");
  test::writeFile(root / "a" / "inner" / "y.jpg", "y");
  test::writeFile(root / "c" / "x.mov", "x");
  test::writeFile(root / ".hidden" / "h.jpg", "h");
  test::writeFile(root / ".dot.jpg", "d");
  fs::create_symlink(root / "a", root / "link-to-folder");
  fs::create_symlink(root / "b.txt", root / "link.txt");
  ASSERT_EQ(::mkfifo((root / "pipe.jpg").c_str(), 0600), 0);
  test::writeFile(root / "skipped" / "s.jpg", "s");

  Walk walk = walkBelow(root, [](std::string_view name) { return name != "skipped"; });
  EXPECT_EQ(walk.files, (std::vector<std::string>{"a/inner/y.jpg", "a/z.jpg", "b.txt", "c/x.mov", "link-to-folder!",
                                                  "link.txt!", "pipe.jpg!"}));
  EXPECT_EQ(walk.entered, (std::vector<std::string>{"a", "a/inner", "c"}));
  EXPECT_FALSE(walk.result.rootMissing);
  EXPECT_TRUE(walk.result.unread.empty());
}

TEST(TreeWalk, DescribesFilesAsLstatDoes) {
  test::TempDir dir;
  test::writeFile(dir / "f.bin", std::string(1234, 'x'));
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 250'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f.bin").c_str(), times, 0), 0);
  std::vector<TreeEntry> seen;
  walkTree(
      dir.path(), [](const fs::path&, std::string_view) { return true; },
      [&](const TreeEntry& e) {
        seen.push_back(TreeEntry{e.path, {}, e.described, e.regular, e.mtime, e.size});
      });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].described);
  EXPECT_TRUE(seen[0].regular);
  EXPECT_EQ(seen[0].size, 1234);
  EXPECT_DOUBLE_EQ(seen[0].mtime, 1'700'000'000.25);
}

TEST(TreeWalk, TellsAMissingRootFromAnUnreadableOne) {
  test::TempDir dir;
  test::writeFile(dir / "file.txt", "x");
  for (const fs::path& root : {dir / "missing", dir / "file.txt"}) {
    Walk walk = walkBelow(root);
    EXPECT_TRUE(walk.result.rootMissing) << root;
    EXPECT_TRUE(walk.result.unread.empty()) << root;
    EXPECT_TRUE(walk.files.empty()) << root;
  }

  // Root may read any folder: the walk runs without that right.
  test::writeFile(dir / "tree" / "open" / "a.txt", "a");
  test::writeFile(dir / "tree" / "locked" / "b.txt", "b");
  ASSERT_EQ(::chmod((dir / "tree" / "locked").c_str(), 0), 0);
  int status = test::inChild([&] {
    ASSERT_TRUE(test::dropReadOverride());
    Walk walk = walkBelow(dir / "tree");
    EXPECT_EQ(walk.files, (std::vector<std::string>{"open/a.txt"}));
    EXPECT_EQ(walk.result.unread, (std::vector<fs::path>{dir / "tree" / "locked"}));
    Walk locked = walkBelow(dir / "tree" / "locked");
    EXPECT_FALSE(locked.result.rootMissing);
    EXPECT_EQ(locked.result.unread, (std::vector<fs::path>{dir / "tree" / "locked"}));
  });
  ::chmod((dir / "tree" / "locked").c_str(), 0700);
  EXPECT_EQ(status, 0);
}

TEST(TreeWalk, StaysOnTheRootsFilesystem) {
  test::TempDir dir;
  test::writeFile(dir / "tree" / "here.txt", "h");
  fs::create_directories(dir / "tree" / "disk");
  QUORVIN_IN_OWN_NAMESPACES([&] {
    ASSERT_EQ(::mount("none", (dir / "tree" / "disk").c_str(), "tmpfs", 0, "size=1m"), 0);
    test::writeFile(dir / "tree" / "disk" / "there.txt", "t");
    Walk walk = walkBelow(dir / "tree");
    EXPECT_EQ(walk.files, (std::vector<std::string>{"here.txt"}));
    EXPECT_EQ(walk.result.unread, (std::vector<fs::path>{dir / "tree" / "disk"}));
    // A walk that starts on the other filesystem stays on that one.
    Walk inside = walkBelow(dir / "tree" / "disk");
    EXPECT_EQ(inside.files, (std::vector<std::string>{"there.txt"}));
  });
}

// A chain of `depth` folders "d" in the folder, each holding a file "f", made
// and removed through descriptors: its paths outgrow what the system takes.
void makeChain(int folder, int depth) {
  if (depth == 0) return;
  ASSERT_EQ(::mkdirat(folder, "d", 0700), 0);
  const int sub = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(sub, 0);
  const int file = ::openat(sub, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(file, 0);
  ::close(file);
  makeChain(sub, depth - 1);
  ::close(sub);
}

void removeChain(int folder) {
  const int sub = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (sub < 0) return;
  removeChain(sub);
  ::unlinkat(sub, "f", 0);
  ::close(sub);
  ::unlinkat(folder, "d", AT_REMOVEDIR);
}

TEST(TreeWalk, StopsAtTheFolderWhosePathsNoSystemCallTakes) {
  test::TempDir dir;
  fs::create_directories(dir / "deep");
  const int top = ::open((dir / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  // Two characters a level: well past PATH_MAX at the bottom.
  constexpr int kDepth = PATH_MAX / 2 + 50;
  makeChain(top, kDepth);

  Walk walk = walkBelow(dir / "deep");
  // Every file met can be named; the first folder that holds no nameable
  // path is not entered, and counts as unread.
  ASSERT_EQ(walk.result.unread.size(), 1u);
  const std::string& deepest = walk.result.unread.front().native();
  EXPECT_GT(deepest.size() + 2, static_cast<size_t>(PATH_MAX - 1));
  EXPECT_LT(walk.entered.size(), static_cast<size_t>(kDepth));
  EXPECT_EQ(walk.files.size(), walk.entered.size());
  for (const std::string& file : walk.files) EXPECT_LE((dir / "deep" / file).native().size(), PATH_MAX - 1u);
  // Depth first, "d" before "f": the deepest file comes first, beside the folder not entered.
  ASSERT_FALSE(walk.files.empty());
  EXPECT_EQ((dir / "deep" / walk.files.front()).parent_path().native() + "/d", deepest);

  removeChain(top);
  ::close(top);
}

}  // namespace
}  // namespace quorvin
