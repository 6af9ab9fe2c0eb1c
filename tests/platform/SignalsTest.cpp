#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "platform/Signals.h"
#include "support/TempDir.h"

namespace quorvin {
namespace {

TEST(Signals, BrokenPipeDoesNotEndTheProcess) {
  ignoreSigpipe();
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
  EXPECT_EQ(::raise(SIGPIPE), 0);  // still here
  signal(SIGPIPE, SIG_DFL);
}

// Reads the first byte of a mapped file after the file was cut to nothing:
// the kernel raises SIGBUS.
void readPastTheCutFileEnd(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0 || ::ftruncate(fd, 8192) != 0) ::_exit(90);
  void* map = ::mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED || ::ftruncate(fd, 0) != 0) ::_exit(91);
  volatile char byte = static_cast<const volatile char*>(map)[0];
  (void)byte;
  ::_exit(92);  // not reached: the read faults
}

void exitSeven(int) { ::_exit(7); }

TEST(Signals, ABusErrorWhileTheExitIsHeldEndsTheProcessWithItsLineAndCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir dir;
  const std::filesystem::path file = dir.path() / "mapped";
  EXPECT_EXIT(
      {
        BusErrorExit exit("a page of the mapped file could not be read", 3);
        readPastTheCutFileEnd(file);
      },
      ::testing::ExitedWithCode(3), "^\\[agent\\] a page of the mapped file could not be read\n$");
  // Once it is gone, the handling from before it is back.
  EXPECT_EXIT(
      {
        signal(SIGBUS, exitSeven);
        { BusErrorExit exit("not this line", 3); }
        readPastTheCutFileEnd(file);
      },
      ::testing::ExitedWithCode(7), "^$");
}

}  // namespace
}  // namespace quorvin
