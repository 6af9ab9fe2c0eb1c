/*
 * Runs small real programs and checks what the runner reports of them: exit status or signal,
 * collected output, the deadline, inherited descriptors and the session of a detached program.
 * runProcess waits for its program and hands back one result, while spawnDetached returns only a
 * process id, which the test polls with reapIfExited before it reads what the program wrote. The
 * tests need the usual tools in /bin and a mounted /proc.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "platform/ProcessRunner.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

using namespace std::chrono_literals;

TEST(ProcessRunner, RunsToTheEndAndReportsHowItEnded) {
  struct Case {
    std::vector<std::string> argv;
    bool started, timedOut;
    int status;
    std::string output;
  };
  // A program that cannot be started reports status -1 and no output. In the second row the text
  // sent to standard error must not show up in the output.
  for (const Case& c : std::vector<Case>{
           {{"/bin/echo", "a b", "c"}, true, false, 0, "a b c\n"},
           {{"/bin/sh", "-c", "printf out; echo err >&2; exit 3"}, true, false, 3, "out"},
           {{"/bin/sh", "-c", "read x; echo \"[$x]\""}, true, false, 0, "[]\n"},  // stdin is empty
           {{"/nonexistent/tool"}, false, false, -1, ""},
           {{"echo"}, false, false, -1, ""},  // PATH is not searched
       }) {
    SCOPED_TRACE(c.argv[0]);
    auto r = runProcess(c.argv, 10s);
    EXPECT_EQ(r.started, c.started);
    EXPECT_EQ(r.timedOut, c.timedOut);
    EXPECT_EQ(r.exitStatus, c.status);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.succeeded(), c.started && c.status == 0);
  }
  // Asked for, standard error joins the output in the order written.
  auto both = runProcess({"/bin/sh", "-c", "printf out; printf err >&2; exit 3"}, 10s, ErrorOutput::withOutput);
  EXPECT_EQ(both.exitStatus, 3);
  EXPECT_EQ(both.output, "outerr");
  auto killed = runProcess({"/bin/sh", "-c", "kill -9 $$"}, 10s);
  // The shell kills itself, so the end is reported as a signal and must not count as success.
  EXPECT_EQ(killed.signal, 9);
  EXPECT_FALSE(killed.succeeded());
}

TEST(ProcessRunner, KillsAtTheDeadlineEvenWhenOutputIsClosed) {
  auto start = std::chrono::steady_clock::now();
  auto r = runProcess({"/bin/sleep", "30"}, 300ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.succeeded());
  // A child that closes its output but keeps running is killed too, with its
  // own children.
  auto r2 = runProcess({"/bin/sh", "-c", "exec >/dev/null; sleep 30 & sleep 30"}, 300ms);
  EXPECT_TRUE(r2.timedOut);
  // Both runs together should take little over 0.6 seconds. The limit stays below the 30 seconds
  // of one sleep, so waiting for any of them to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(ProcessRunner, ChildrenInheritNoDescriptor) {
  test::TempDir dir;
  int fd = ::open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC
  // Below 3 it would be a standard stream, which the child has in any case.
  ASSERT_GE(fd, 3);
  auto r = runProcess({"/bin/ls", "/proc/self/fd"}, 10s);
  ::close(fd);
  std::istringstream in(r.output);
  std::string entry;
  std::vector<std::string> fds;
  while (in >> entry) fds.push_back(entry);
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_LE(fds.size(), 4u) << r.output;
  EXPECT_EQ(std::find(fds.begin(), fds.end(), std::to_string(fd)), fds.end());
}

TEST(ProcessRunner, DetachedProgramsRunInTheirOwnSession) {
  test::TempDir dir;
  auto out = dir / "sid";
  // Field 6 of the stat file is the session id. The shell writes it first and its own process id
  // second.
  auto pid = spawnDetached(
      {"/bin/sh", "-c", "cut -d' ' -f6 /proc/$$/stat > " + out.string() + "; echo $$ >> " + out.string()});
  ASSERT_TRUE(pid.has_value());
  // Waits up to 5 seconds (500 times 10 ms) for the shell to end, since the file is complete only
  // then.
  for (int i = 0; i < 500 && !reapIfExited(*pid); ++i) std::this_thread::sleep_for(10ms);
  std::istringstream in(test::readFile(out));
  // The unequal start values make an empty file fail the comparison.
  long sid = 0, self = -1;
  in >> sid >> self;
  // A session bears the id of the process that created it, so equal numbers mean the program leads
  // its own.
  EXPECT_EQ(sid, self);
  EXPECT_EQ(self, *pid);
  EXPECT_FALSE(spawnDetached({"/nonexistent"}).has_value());
}

}  // namespace
}  // namespace quorvin
