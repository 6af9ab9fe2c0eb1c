/*
 * Answers each request immediately with a JSON 404, reading neither state nor request.
 */
#include "agent/Router.h"

#include "agent/AgentState.h"

namespace quorvin {

void route(AgentState&, const HTTPServer::Request&, const HTTPServer::Respond& respond) {
  respond(HTTPServer::Response::json({{"error", "not found"}}, 404));
}

}  // namespace quorvin
