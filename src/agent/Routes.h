#pragma once

// The handlers of the route table, one group per file (Routes<Group>.cpp).
#include <string>

#include "agent/Router.h"

namespace quorvin {

// Search, browse and similar items (RoutesSearch.cpp).

// GET "/search": the engine's search of "q" on the search queue, answered
// with the results, the timing, the kind counts, the normalised query, the
// kind, the language model's readiness, the people named and the reading of
// the query; an empty "q" answers no results without searching.
void getSearch(AgentState& state, const Request& request, const Respond& respond);
// GET "/browse": a listing without a query, in the "sort" order.
void getBrowse(AgentState& state, const Request& request, const Respond& respond);
// POST "/search/image": items that look like the picture in the body,
// decoded here to at most 640 pixels and searched for on the pixel-work queue.
void postSearchImage(AgentState& state, const Request& request, const Respond& respond);
// GET "/similar": items that look like item "i".
void getSimilar(AgentState& state, const Request& request, const Respond& respond);

// The usage event of a search that took `elapsed` seconds: "search.fast"
// below 0.2 s, "search.ok" below 1 s, else "search.slow".
std::string searchSpeedEvent(double elapsed);

}  // namespace quorvin
