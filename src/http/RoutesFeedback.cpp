// Feedback and learning routes: what the user does with search results,
// carried back into the engine's learning and into "feedback.jsonl".
#include <algorithm>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "catalog/Catalog.h"
#include "http/AgentState.h"
#include "http/RequestFilters.h"
#include "http/Routes.h"
#include "platform/CalendarDate.h"
#include "platform/Files.h"
#include "platform/UnicodeText.h"
#include "search/Engine.h"
#include "search/EngineFeedback.h"

namespace quorvin {

namespace {

using ordered_json = nlohmann::ordered_json;

// Marks one POST "/used" records at most.
constexpr size_t kMostUsed = 50;

}  // namespace

std::string feedbackLine(const ordered_json& line) {
  std::string text = line.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  // Only strings can hold a "/" in JSON text, so each one is escaped.
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  escaped += '\n';
  return escaped;
}

void feedbackRoute(AgentState& state, const Request& request, const Respond& respond) {
  const Body body(request.body);
  const std::optional<std::string> q = body.text("q");
  const std::optional<int64_t> id = body.integer("i");
  Engine& engine = *state.engine;
  const std::optional<Catalog::Item> found = q && id ? item(engine, *id) : std::nullopt;
  if (!found) return respond(missingParameter("q, i"));

  const nlohmann::json& sent = body.object();
  ordered_json line = ordered_json::object();
  line["at"] = internetTime(std::time(nullptr));
  line["q"] = *q;
  line["rank"] = sent.contains("rank") ? ordered_json(sent["rank"]) : ordered_json(0);
  line["file"] = found->name;
  line["kind"] = Catalog::rawValue(found->kind);
  if (sent.contains("filters")) line["filters"] = ordered_json(sent["filters"]);

  try {
    engine.feedback().recordFeedback(*q, *id, -1);
  } catch (const std::exception&) {
    // The line is still kept; only later searches miss the mark.
  }
  try {
    appendWhole(state.feedbackFile, feedbackLine(line));
  } catch (const std::exception&) {
    // The mark is learned all the same; the file is a record, never read back.
  }
  respond(Response::json({{"ok", true}}));
}

void usedRoute(AgentState& state, const Request& request, const Respond& respond) {
  const Body body(request.body);
  const std::optional<std::string> q = body.text("q");
  const std::optional<std::vector<int64_t>> items = body.integers("items");
  if (!q || !items || trimmedSpaces(*q).empty()) return respond(missingParameter("q, items"));
  Engine& engine = *state.engine;
  const std::vector<int64_t> used(items->begin(),
                                  items->begin() + static_cast<ptrdiff_t>(std::min(items->size(), kMostUsed)));
  try {
    engine.feedback().recordFeedback(*q, used, 1);
  } catch (const std::exception&) {
    // Nothing is learned from this use; the answer reports what is stored.
  }
  respond(Response::json({{"ok", true}, {"learned", engine.feedback().feedbackCount()}}));
}

void learningRoute(AgentState& state, const Request& request, const Respond& respond) {
  Engine& engine = *state.engine;
  if (request.method == "POST") {
    try {
      engine.feedback().clearFeedback();
    } catch (const std::exception&) {
      // The count answered shows the marks that stayed.
    }
  }
  respond(Response::json({{"count", engine.feedback().feedbackCount()}}));
}

}  // namespace quorvin
