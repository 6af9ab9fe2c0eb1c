#pragma once

// The agent's start-up sequence, on the main thread: configure() and
// buildEngine() before it runs the loop (they set only the state's fixed
// fields), wire() on the loop.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "http/AgentState.h"
#include "http/HTTPServer.h"

namespace quorvin {

// Exit status when the engine cannot be built, its models are missing, or
// its catalog cannot be read.
inline constexpr int kExitEngineFailed = 3;
// Exit status when another agent has the data folder, or the HTTP server
// cannot listen.
inline constexpr int kExitCannotRun = 1;

// Reads the environment and the locations, takes the data folder's lock,
// probes and recovers the catalog, applies a pending disk remap and adopts
// the accelerator of the last benchmark. Absent when the start-up goes on;
// otherwise the exit status, the reason already logged.
std::optional<int> configure(AgentState& state);

// Builds the engine on a thread of its own and goes on on the main loop:
// with wire() once it is built (a wiring that throws ends the process with
// kExitCannotRun), or by ending the process with kExitEngineFailed after the
// failure line.
void buildEngine(AgentState& state);

// The rest of the start-up once the engine is there: settings, the last
// folder, the back-fill passes, the upkeep, the volume watcher, the off-main
// work queue and the HTTP server on the state's port. Ends the process with
// kExitCannotRun when the server cannot listen.
void wire(AgentState& state, std::shared_ptr<Engine> engine);

// The HTTP server's handler: hands every request to the router on the main
// loop; a handler that throws is answered 500 with the error's description.
HTTPServer::Handler mainLoopHandler(AgentState& state);

// Ends the process at once: no static destructor runs while worker threads
// still use the engine. The files being read are not taken for the cause of
// a crash at the next start.
[[noreturn]] void endProcess(int status);
// Makes a stop asked for by a signal (SIGTERM, SIGINT, SIGHUP) end the
// process as before, with the journal of the files being read emptied first.
void forgetReadingsOnStop();

}  // namespace quorvin
