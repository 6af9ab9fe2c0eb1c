// Following a process by its id, with both probes, on real child processes:
// running, ended and reaped, ended and left unreaped, another user's, and an
// id handed to a new process in a process namespace of the test's own.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessWatch.h"
#include "support/ForkedChild.h"
#include "support/OwnNamespaces.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

using Probe = ProcessWatch::Probe;
using test::killAndReap;
using test::pausedChild;
const std::vector<Probe> kProbes{Probe::descriptor, Probe::signal};

const char* nameOf(Probe probe) { return probe == Probe::descriptor ? "descriptor" : "signal"; }

TEST(ProcessWatch, ARunningProcessIsAliveAndAnEndedOneIsNot) {
  for (bool reaped : {true, false}) {
    for (Probe probe : kProbes) {
      SCOPED_TRACE(std::string(nameOf(probe)) + (reaped ? ", reaped" : ", left unreaped"));
      pid_t child = pausedChild();
      ASSERT_GT(child, 0);
      ProcessWatch watch(child, probe);
      EXPECT_EQ(watch.probe(), probe) << "this kernel has process descriptors";
      EXPECT_TRUE(watch.isAlive());
      EXPECT_TRUE(watch.isAlive()) << "asking again changes nothing";
      ::kill(child, SIGKILL);
      if (reaped) {
        ::waitpid(child, nullptr, 0);
      } else {
        ASSERT_TRUE(test::waitUntil([&] {
          auto stat = processStat(child);
          return stat && stat->state == 'Z';
        }));
        EXPECT_EQ(::kill(child, 0), 0) << "the null signal still reaches an unreaped process";
      }
      EXPECT_FALSE(watch.isAlive());
      if (!reaped) ::waitpid(child, nullptr, 0);
      EXPECT_FALSE(watch.isAlive());
    }
  }
}

TEST(ProcessWatch, AProcessGoneBeforeTheWatchAndIdsBelowOneAreGone) {
  pid_t child = pausedChild();
  killAndReap(child);
  for (Probe probe : kProbes) {
    SCOPED_TRACE(nameOf(probe));
    EXPECT_FALSE(ProcessWatch(child, probe).isAlive());
    EXPECT_FALSE(ProcessWatch(0, probe).isAlive());
    EXPECT_FALSE(ProcessWatch(-1, probe).isAlive());
  }
}

TEST(ProcessWatch, AnotherUsersProcessIsAlive) {
  pid_t child = pausedChild();
  ASSERT_GT(child, 0);
  // Watched and probed by a process of another user, which may not signal
  // it: root's child turns into nobody; anyone else probes root's init.
  int status = test::inChild([child] {
    pid_t watched = child;
    if (::getuid() != 0) {
      watched = 1;
    } else if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ADD_FAILURE() << "root could not become nobody";
      return;
    }
    errno = 0;
    EXPECT_NE(::kill(watched, 0), 0);
    EXPECT_EQ(errno, EPERM);
    for (Probe probe : kProbes) {
      SCOPED_TRACE(nameOf(probe));
      EXPECT_TRUE(ProcessWatch(watched, probe).isAlive());
    }
  });
  EXPECT_EQ(status, 0);
  killAndReap(child);
}

TEST(ProcessWatch, AnIdHandedToANewProcessIsNotTheProcessWatched) {
  QUORVIN_IN_OWN_NAMESPACES([] {
    // A process namespace whose first process (the body below) is its init;
    // its ids are handed out again as the test asks.
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(test::kNoNamespaces);
    int status = test::inChild([] {
      // The signal probe reads /proc: this namespace's own.
      const bool ownProc = ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
      pid_t first = pausedChild();
      std::vector<std::unique_ptr<ProcessWatch>> watches;
      watches.push_back(std::make_unique<ProcessWatch>(first, Probe::descriptor));
      if (ownProc) watches.push_back(std::make_unique<ProcessWatch>(first, Probe::signal));
      for (const auto& watch : watches) EXPECT_TRUE(watch->isAlive());
      killAndReap(first);
      // The signal probe knows a process by its start time, counted in clock
      // ticks: a process started within the same tick is out of its reach,
      // so the id is handed out again two ticks later.
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * 1000 / ::sysconf(_SC_CLK_TCK) + 1));
      if (!test::writeProcFile("/proc/sys/kernel/ns_last_pid", std::to_string(first - 1))) {
        ::_exit(test::kNoNamespaces);
      }
      pid_t second = pausedChild();
      ASSERT_EQ(second, first) << "the id was handed out again";
      for (const auto& watch : watches) {
        SCOPED_TRACE(nameOf(watch->probe()));
        EXPECT_FALSE(watch->isAlive());
      }
      killAndReap(second);
    });
    if (status == test::kNoNamespaces) ::_exit(test::kNoNamespaces);
    EXPECT_EQ(status, 0);
  });
}

}  // namespace
}  // namespace quorvin
