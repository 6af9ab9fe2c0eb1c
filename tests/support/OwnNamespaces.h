#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "support/ForkedChild.h"

namespace quorvin::test {

// The exit status of a child that could not get namespaces of its own.
inline constexpr int kNoNamespaces = 77;

inline bool writeProcFile(const char* file, const std::string& text) {
  int fd = ::open(file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Runs body in a forked child with a user and a mount namespace of its own,
// as their root: it may mount filesystems and lower its inotify limits
// without touching the machine. The body uses the usual EXPECT macros (their
// messages appear in the test's output); returns the child's exit status: 0
// when the body passed, kNoNamespaces when the system gives no namespaces.
inline int inOwnNamespaces(const std::function<void()>& body) {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  return inChild([&] {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kNoNamespaces);
    writeProcFile("/proc/self/setgroups", "deny");
    if (!writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n") ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(kNoNamespaces);
    }
    body();
  });
}

// Runs the body in its own namespaces and fails or skips the calling test
// by the outcome.
#define QUORVIN_IN_OWN_NAMESPACES(...)                                                    \
  do {                                                                                    \
    int outcome_ = ::quorvin::test::inOwnNamespaces(__VA_ARGS__);                         \
    if (outcome_ == ::quorvin::test::kNoNamespaces) GTEST_SKIP() << "no user namespaces"; \
    EXPECT_EQ(outcome_, 0) << "the part run in its own namespaces failed";                \
  } while (false)

}  // namespace quorvin::test
