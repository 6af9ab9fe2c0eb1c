// Appending records to real files: whole records or none.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "platform/Files.h"
#include "support/ForkedChild.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

TEST(AppendWhole, AddsAtTheEndAndCreatesTheFile) {
  test::TempDir dir;
  const fs::path file = dir / "lines.jsonl";
  const mode_t mask = ::umask(022);
  appendWhole(file, "one\n");
  ::umask(mask);
  appendWhole(file, "two\n");
  EXPECT_EQ(test::readFile(file), "one\ntwo\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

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

}  // namespace
}  // namespace quorvin
