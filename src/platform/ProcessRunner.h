#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvin {

// Child processes started from an argument vector, never through a shell.
// The child gets /dev/null as standard input and (unless asked otherwise)
// standard error, and inherits no descriptor of ours beyond the three
// standard ones.
struct ProcessResult {
  bool started = false;   // false when the program could not be run at all
  bool timedOut = false;  // killed at the deadline
  int exitStatus = -1;    // exit code; -1 when it did not exit normally
  int signal = 0;         // the signal that ended it, if any
  std::string output;     // everything it wrote to standard output

  bool succeeded() const { return started && !timedOut && exitStatus == 0; }
};

// Where the child's standard error goes: /dev/null, or into `output` with
// its standard output.
enum class ErrorOutput { discarded, withOutput };

// Runs argv[0] (a path; PATH is not searched) to its end, reading its
// standard output; the child and its process group are killed when the
// time-out passes.
ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         ErrorOutput errors = ErrorOutput::discarded);

// Starts a program in a session of its own, so it may outlive this process;
// its output goes to /dev/null. Absent when it could not be started.
std::optional<pid_t> spawnDetached(const std::vector<std::string>& argv);

// The first executable regular file of that name in the absolute folders of
// this process's PATH (relative and empty entries are skipped, so a program
// is never found through the working folder); absent when there is none.
std::optional<std::filesystem::path> programOnPath(const std::string& name);

// Collects a child started by spawnDetached once it has ended; true when it
// has ended (or is not our child), false while it still runs. Never blocks.
bool reapIfExited(pid_t pid);

}  // namespace quorvin
