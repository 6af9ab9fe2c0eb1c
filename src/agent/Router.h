#pragma once

#include "core/HTTPServer.h"

namespace quorvin {

struct AgentState;

// Answers one request of the agent's HTTP server. Runs on the main loop, so
// it may read and change the agent's state; it answers through `respond`,
// at once or later (after work handed elsewhere has come back to the loop).
// Until the route table is in place every request is answered 404
// {"error": "not found"}.
void route(AgentState& state, const HTTPServer::Request& request, const HTTPServer::Respond& respond);

}  // namespace quorvin
