// Reading and appending real files: only regular ones, within their bound,
// whole records or none.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "support/ForkedChild.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

// A new file is private (0600) even when the umask would let anyone read it.
TEST(AppendWhole, AddsAtTheEndAndCreatesTheFile) {
  test::TempDir dir;
  const fs::path file = dir / "lines.jsonl";
  const mode_t mask = ::umask(0);
  appendWhole(file, "one\n");
  ::umask(mask);
  appendWhole(file, "two\n");
  EXPECT_EQ(test::readFile(file), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_THROW(appendWhole(dir / "missing" / "lines.jsonl", "x\n"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_THROW(appendWhole(dir.path(), "x\n"), fs::filesystem_error) << "a folder";
}

TEST(AppendWhole, AWriteThatStopsShortIsCutBack) {
  test::TempDir dir;
  const fs::path file = dir / "lines.jsonl";
  appendWhole(file, "kept\n");
  // In a child whose files may not grow past 10 bytes, the write of 20 stops after 5.
  EXPECT_EQ(test::inChild([&] {
              std::signal(SIGXFSZ, SIG_IGN);
              const rlimit limit{10, 10};
              ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
              EXPECT_THROW(appendWhole(file, "a record of 20 bytes"), fs::filesystem_error);
            }),
            0);
  EXPECT_EQ(test::readFile(file), "kept\n");
}

// Fifos without a writer or reader and links to devices are never read or
// written: no open waits, nothing is taken from the device.
TEST(ReadWholeFile, ReadsOnlyRegularFilesUpToTheirBound) {
  test::TempDir dir;
  const fs::path file = dir / "a.txt";
  test::writeFile(file, "12345");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(file, dir / "link");
  constexpr size_t kAny = std::numeric_limits<size_t>::max();
  struct Case {
    const char* what;
    fs::path path;
    size_t bound;
    Links links;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a file", file, kAny, Links::follow, "12345"},
      {"a file at its bound", file, 5, Links::follow, "12345"},
      {"a file past its bound", file, 4, Links::follow, std::nullopt},
      {"a link to a file", dir / "link", kAny, Links::follow, "12345"},
      {"a link to a file, links refused", dir / "link", kAny, Links::refuse, std::nullopt},
      {"a file, links refused", file, kAny, Links::refuse, "12345"},
      {"a fifo", dir / "fifo", kAny, Links::follow, std::nullopt},
      {"a link to /dev/zero", dir / "zero", kAny, Links::follow, std::nullopt},
      {"/dev/zero", "/dev/zero", 1 << 20, Links::follow, std::nullopt},
      {"a folder", dir.path(), kAny, Links::follow, std::nullopt},
      {"nothing", dir / "none", kAny, Links::follow, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readWholeFile(c.path, c.bound, c.links), c.expected) << c.what;
  }
  // Files of /proc state a size of 0 and are read whole all the same.
  const std::optional<std::string> status = readWholeFile("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->rfind("Name:", 0), 0u) << *status;
}

TEST(AppendWhole, WritesOnlyRegularFiles) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_symlink("/dev/null", dir / "null");
  EXPECT_THROW(appendWhole(dir / "fifo", "x\n"), fs::filesystem_error) << "a fifo without a reader";
  EXPECT_THROW(appendWhole(dir / "null", "x\n"), fs::filesystem_error) << "a link to a device";
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
}

}  // namespace
}  // namespace quorvin
