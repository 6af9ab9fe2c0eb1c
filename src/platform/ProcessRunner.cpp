/*
 * Starts child processes with posix_spawn, either run to their end with their output collected or
 * left to run detached, and looks up programs in PATH. A collected run has two phases under one
 * deadline: reading the pipe until it ends, then waiting for the child itself. Both kinds of start
 * share the helpers for argument pointers and spawn attributes. A detached child that has ended
 * stays a zombie until reapIfExited is called with the returned id.
 */
#include "platform/ProcessRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace quorvin {

namespace {

// The pointers borrow the characters of argv, so argv must stay alive and unchanged until the
// spawn has returned.
std::vector<char*> argvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

int waitFor(pid_t pid, int options, int* status) {
  int rc;
  do {
    rc = ::waitpid(pid, status, options);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Spawn attributes: the given flags, every signal at its default and none blocked.
struct SpawnAttributes {
  posix_spawnattr_t attr;
  explicit SpawnAttributes(short flags) {
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Takes effect only with POSIX_SPAWN_SETPGROUP: 0 then makes the child lead a new group whose
    // id is its own pid, which kill(-pid) relies on.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, ErrorOutput errors) {
  ProcessResult result;
  if (argv.empty()) return result;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  if (errors == ErrorOutput::withOutput) {
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Comes after the dup2 actions, which need pipefd[1] still open; actions run in the order they
  // were added.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  SpawnAttributes attributes(POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  auto args = argvPointers(argv);
  int rc = ::posix_spawn(&pid, args[0], &actions, &attributes.attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return result;
  }
  result.started = true;

  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    // Waits at most a second at a time, so the value fits an int however long the time-out; with
    // 2500 ms left the waits are up to 1000, 1000 and 500 ms.
    int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    ssize_t n = ::read(pipefd[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The end shows only once every copy of the write end is closed, so a grandchild that keeps
    // standard output open holds this loop until the deadline.
    if (n <= 0) break;  // end of output
    result.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);

  int status = 0;
  // Killing the group takes the child's own descendants along, and the wait then collects the
  // child. Output read so far is kept and exitStatus stays -1.
  if (result.timedOut) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    waitFor(pid, 0, &status);
    return result;
  }
  // Output ended; the child may still be running (it closed its output).
  while (true) {
    int got = waitFor(pid, WNOHANG, &status);
    if (got == pid) break;
    // waitpid fails, for instance, when this process ignores SIGCHLD; exitStatus then stays -1, so
    // succeeded() is false.
    if (got < 0) return result;
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      waitFor(pid, 0, &status);
      return result;
    }
    ::usleep(2000);
  }
  if (WIFEXITED(status)) {
    result.exitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::optional<pid_t> spawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  SpawnAttributes attributes(POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  auto args = argvPointers(argv);
  int rc = ::posix_spawn(&pid, args[0], &actions, &attributes.attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return pid;
}

bool reapIfExited(pid_t pid) {
  int status = 0;
  int got = waitFor(pid, WNOHANG, &status);
  // Both the collected pid and -1 count as ended.
  return got != 0;
}

std::optional<std::filesystem::path> programOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "";
  while (!folders.empty()) {
    size_t colon = folders.find(':');
    // With "/usr/bin:bin:/bin" this tries /usr/bin, skips bin and tries /bin; there colon is npos,
    // so the rest is taken and the loop ends.
    std::string_view folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (folder.empty() || folder.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(folder) / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace quorvin
