// The agent: configures itself from its environment, builds the engine and
// serves the HTTP API from its main loop until the process is ended.
#include <exception>
#include <string>

#include "agent/Startup.h"
#include "http/AgentState.h"
#include "platform/EventLoop.h"
#include "platform/Log.h"
#include "platform/Signals.h"

int main() {
  quorvin::ignoreSigpipe();
  quorvin::forgetReadingsOnStop();
  quorvin::EventLoop loop;
  quorvin::AgentState state(loop);
  if (std::optional<int> status = quorvin::configure(state)) quorvin::endProcess(*status);
  quorvin::buildEngine(state);
  // Every handler, timer and callback runs here, for the life of the process.
  for (;;) {
    try {
      loop.run();
      break;
    } catch (const std::exception& e) {
      quorvin::log(e.what());
    } catch (...) {
      quorvin::log("unknown error on the main loop");
    }
  }
  quorvin::endProcess(0);
}
