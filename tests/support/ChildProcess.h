// A program started with an environment of the caller's choosing and its
// standard error on a pipe, for the tests and benchmarks that watch what a
// process says while it runs. Header only, without the test framework.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvin::test {

struct Child {
  pid_t pid = -1;
  int stderrFd = -1;  // the reading end; the caller closes it
};

// Starts `program` (a path) with no arguments and exactly `environment`
// (NAME=value entries); standard input and output are /dev/null. Throws
// std::runtime_error when it cannot be started.
inline Child spawnReadingStderr(const std::string& program, std::vector<std::string> environment) {
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], 2);
  std::string path = program;
  char* argv[] = {path.data(), nullptr};
  Child child;
  int rc = ::posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (rc != 0) {
    ::close(pipe[0]);
    throw std::runtime_error(program + " could not be started");
  }
  child.stderrFd = pipe[0];
  return child;
}

}  // namespace quorvin::test
