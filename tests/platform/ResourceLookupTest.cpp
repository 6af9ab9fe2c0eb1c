/*
 * Checks how resourcePath picks among real files: given a list of base folders it returns the
 * best-ranked candidate that exists, and without a list it must find a file beside the running
 * executable. The first test creates files from the lowest rank up and deletes none, so each new
 * file has to displace the answer before it.
 */
#include <gtest/gtest.h>

#include "platform/Resources.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

TEST(ResourceLookup, TriesBundleThenLooseInEachBaseInOrder) {
  test::TempDir dir;
  fs::path a = dir / "a", b = dir / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  EXPECT_FALSE(resourcePath("places.tsv", {a, b}));

  test::writeFile(b / "places.tsv", "x");
  EXPECT_EQ(resourcePath("places.tsv", {a, b}), b / "places.tsv");
  test::writeFile(a / "QuorvinCore_QuorvinCore.bundle/places.tsv", "x");
  EXPECT_EQ(resourcePath("places.tsv", {a, b}), a / "QuorvinCore_QuorvinCore.bundle/places.tsv");
  test::writeFile(a / "QuorvinCore_QuorvinCore.bundle/Contents/Resources/places.tsv", "x");
  EXPECT_EQ(resourcePath("places.tsv", {a, b}), a / "QuorvinCore_QuorvinCore.bundle/Contents/Resources/places.tsv");
  // A folder counts as found too.
  fs::create_directories(a / "slang.json");
  EXPECT_EQ(resourcePath("slang.json", {a, b}), a / "slang.json");
}

TEST(ResourceLookup, LooksBesideTheRunningExecutable) {
  fs::path exe = fs::read_symlink("/proc/self/exe");
  test::writeFile(exe.parent_path() / "resource-lookup-probe.txt", "x");
  EXPECT_EQ(resourcePath("resource-lookup-probe.txt"), exe.parent_path() / "resource-lookup-probe.txt");
  fs::remove(exe.parent_path() / "resource-lookup-probe.txt");
  // The same name was found a moment ago, so this also shows that an earlier hit is not
  // remembered.
  EXPECT_FALSE(resourcePath("resource-lookup-probe.txt"));
}

}  // namespace
}  // namespace quorvin
