#include <gtest/gtest.h>

#include <csignal>

#include "platform/Signals.h"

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

}  // namespace
}  // namespace quorvin
