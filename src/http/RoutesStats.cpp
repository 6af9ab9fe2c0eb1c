// Usage statistics: the user's consent, what the page reports of its searches
// and its own events, and the days it may pass on.
#include <optional>
#include <string>
#include <vector>

#include "http/AgentState.h"
#include "http/Routes.h"
#include "http/Settings.h"
#include "http/UsageStats.h"

namespace quorvin {

namespace {

using ordered_json = nlohmann::ordered_json;

Response ok() { return Response::json({{"ok", true}}); }

// {"consent", "queries", "days"}: the choice and the given days.
Response statsAnswer(const UsageStats& stats, ordered_json days) {
  ordered_json answer = ordered_json::object();
  // Three states reach the page: true, false, and null when no choice is held, so an absent choice
  // is not mistaken for a refusal.
  const std::optional<bool> consent = stats.consent();
  answer["consent"] = consent ? ordered_json(*consent) : ordered_json(nullptr);
  answer["queries"] = stats.includeQueries();
  answer["days"] = std::move(days);
  return Response::json(std::move(answer));
}

}  // namespace

void statsRoute(AgentState& state, const Request&, const Respond& respond) {
  // The preview is answered whatever the consent, unlike the outbox, which stays empty without it.
  respond(statsAnswer(*state.stats(), state.stats()->preview()));
}

void statsConsentRoute(AgentState& state, const Request& request, const Respond& respond) {
  const Body body(request.body);
  // Only an explicit true counts as consent; a missing field reads as false, and so does a missing
  // "queries".
  const bool consent = body.boolean("consent").value_or(false);
  const bool queries = body.boolean("queries").value_or(false);
  state.stats()->setConsent(consent, queries);
  // The statistics take the choice and are saved before the settings are written, so a failed
  // settings write below does not undo it.
  state.stats()->saveIfNeeded();
  state.settings()["statsConsent"] = consent;
  state.settings()["statsQueries"] = queries;
  // The choice holds from now on; only keeping it for the next start failed.
  if (std::optional<std::string> error = saveSettings(state)) {
    respond(Response::json({{"error", *error}}, 500));
    return;
  }
  respond(Response::json({{"ok", true}, {"consent", consent}, {"queries", queries}}));
}

void statsQueryRoute(AgentState& state, const Request& request, const Respond& respond) {
  const Body body(request.body);
  const std::optional<std::string> q = body.text("q");
  if (q && !q->empty()) {
    UsageStats& stats = *state.stats();
    const std::optional<int64_t> results = body.integer("results");
    stats.note("search", 1);
    // A missing count is not zero: without "results" a search adds to "search" but not to
    // "search.zero", though noteQuery below is then given 0.
    if (results == 0) stats.note("search.zero", 1);
    if (body.boolean("person") == true) stats.note("search.person", 1);
    if (std::optional<std::vector<std::string>> filters = body.texts("filters")) {
      // Each filter has its own counter: ["a", "b"] adds 1 to "search.filter.a" and to
      // "search.filter.b", while "search" grows by 1 only.
      for (const std::string& filter : *filters) stats.note("search.filter." + filter, 1);
    }
    stats.noteQuery(*q, results.value_or(0));
  }
  respond(ok());
}

void statsUsedRoute(AgentState& state, const Request& request, const Respond& respond) {
  if (std::optional<std::string> q = Body(request.body).text("q")) {
    state.stats()->noteUsed(*q);
    state.stats()->note("search.used", 1);
  }
  respond(ok());
}

void statsNoteRoute(AgentState& state, const Request& request, const Respond& respond) {
  // The prefix keeps page events apart from the search counters: "search" sent here counts as
  // "ui.search".
  if (std::optional<std::string> event = Body(request.body).text("e")) state.stats()->note("ui." + *event, 1);
  respond(ok());
}

void statsOutboxRoute(AgentState& state, const Request&, const Respond& respond) {
  const UsageStats& stats = *state.stats();
  // With consent refused or not yet given, the days are an empty array and the outbox is not read.
  respond(statsAnswer(stats, stats.consent() == true ? stats.outbox() : ordered_json::array()));
}

void statsSentRoute(AgentState& state, const Request& request, const Respond& respond) {
  // A missing "days" is handed on as an empty list, and the answer is still ok.
  state.stats()->markSent(Body(request.body).texts("days").value_or(std::vector<std::string>()));
  state.stats()->saveIfNeeded();
  respond(ok());
}

}  // namespace quorvin
