/*
 * Points standard error at a file while six threads log at the same time, then puts it back and
 * reads the file to check that every line arrived whole.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  test::TempDir dir;
  std::string file = (dir / "stderr").string();
  int saved = dup(STDERR_FILENO);
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  dup2(fileno(f), STDERR_FILENO);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        log("thread " + std::to_string(t) + " line " + std::to_string(i) + std::string(300, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  // The threads are joined by now, so none of their lines can miss the file.
  dup2(saved, STDERR_FILENO);
  close(saved);
  fclose(f);

  std::istringstream in(test::readFile(file));
  std::string line;
  std::set<std::string> lines;
  while (std::getline(in, line)) {
    ASSERT_EQ(line.rfind("[agent] thread ", 0), 0u) << line;
    ASSERT_EQ(line.substr(line.size() - 300), std::string(300, 'x'));
    lines.insert(line);
  }
  // 6 threads × 200 lines. The set counts different lines, so a repeated line cannot hide a lost
  // one.
  EXPECT_EQ(lines.size(), 1200u);
}

}  // namespace
}  // namespace quorvin
