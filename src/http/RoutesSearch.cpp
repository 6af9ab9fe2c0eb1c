// Search, browse and similar items: the routes through which the page finds
// items.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/RequestFilters.h"
#include "http/ResultJSON.h"
#include "http/Routes.h"
#include "platform/ImageDecoder.h"
#include "platform/UnreadableFile.h"

namespace quorvin {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr int64_t kSearchLimit = 48;
constexpr int64_t kListLimit = 60;
// The longest side an uploaded picture is decoded to.
constexpr int kUploadSide = 640;

// What a search on the search queue hands back: its output, or what it threw.
struct SearchOutcome {
  std::optional<Engine::SearchOutput> output;
  std::exception_ptr error;
};

ordered_json searchAnswer(Engine& engine, const Engine::SearchOutput& output) {
  ordered_json answer = ordered_json::object();
  answer["results"] = jsonList(engine, output.results);
  answer["ms"] = output.elapsed * 1000;
  answer["counts"] = counts(engine);
  answer["normalized"] = output.normalizedQuery ? ordered_json(*output.normalizedQuery) : ordered_json(nullptr);
  answer["kind"] = output.kind ? ordered_json(Catalog::rawValue(*output.kind)) : ordered_json(nullptr);
  answer["llm"] = output.llmReady;
  ordered_json people = ordered_json::array();
  for (const auto& person : output.people) people.push_back(ordered_json{{"id", person.id}, {"name", person.name}});
  answer["people"] = std::move(people);
  if (output.understanding) {
    ordered_json understood = output.understanding->toJSON();
    ordered_json aspects = ordered_json::array();
    for (const auto& [label, text] : output.understanding->aspects()) {
      aspects.push_back(ordered_json::array({label, text}));
    }
    understood["aspects"] = std::move(aspects);
    answer["understood"] = std::move(understood);
  }
  return answer;
}

Response thrownAnswer(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return failure(e);
  } catch (...) {
    return Response::json({{"error", "unknown error"}}, 500);
  }
}

}  // namespace

std::string searchSpeedEvent(double elapsed) {
  if (elapsed < 0.2) return "search.fast";
  if (elapsed < 1.0) return "search.ok";
  return "search.slow";
}

void searchRoute(AgentState& state, const Request& request, const Respond& respond) {
  const std::string q = parameter(request, "q").value_or(std::string());
  const Engine::Filters filters = requestFilters(request);
  if (q.empty()) {
    ordered_json answer = ordered_json::object();
    answer["results"] = ordered_json::array();
    answer["ms"] = 0;
    answer["counts"] = counts(*state.engine);
    respond(Response::json(std::move(answer)));
    return;
  }
  const int64_t limit = request.intValue("k").value_or(kSearchLimit);
  const bool useLLM = parameter(request, "llm") == "1";

  std::shared_ptr<Engine> engine = state.engine;
  onQueue<SearchOutcome>(
      *state.searchWork, state.loop,
      [=]() -> SearchOutcome {
        try {
          return {engine->search(q, filters, limit, useLLM), nullptr};
        } catch (...) {
          return {std::nullopt, std::current_exception()};
        }
      },
      [&state, engine, useLLM, respond](SearchOutcome outcome) {
        if (!outcome.output) {
          respond(thrownAnswer(outcome.error));
          return;
        }
        // A search that waited for the language model says nothing of speed.
        if (!useLLM) state.stats->note(searchSpeedEvent(outcome.output->elapsed), 1);
        respond(Response::json(searchAnswer(*engine, *outcome.output)));
      });
}

void browseRoute(AgentState& state, const Request& request, const Respond& respond) {
  answerOnQueue(
      *state.searchWork, state.loop,
      [engine = state.engine, request] {
        std::vector<Engine::Result> results;
        try {
          results = engine->browse(requestFilters(request), request.intValue("k").value_or(kListLimit),
                                   sortParameter(parameter(request, "sort")).value_or(Catalog::Order::new_),
                                   noBackupParameter(*engine, parameter(request, "nobackup")));
        } catch (const std::exception&) {
          results.clear();
        }
        return Response::json(listingAnswer(*engine, results));
      },
      respond);
}

void searchImageRoute(AgentState& state, const Request& request, const Respond& respond) {
  // Unreadable uploads count too.
  state.stats->note("search.image", 1);
  const std::optional<Catalog::Kind> kind = kindParameter(parameter(request, "kind"));
  const int64_t limit = request.intValue("k").value_or(kListLimit);
  std::shared_ptr<Engine> engine = state.engine;
  // The picture is decoded off the loop too: its reader may take until its deadline.
  struct Outcome {
    std::optional<Response> refused;
    std::vector<Engine::Result> results;
  };
  offMain<Outcome>(
      state,
      [engine, body = request.body, kind, limit]() -> Outcome {
        std::optional<Image> picture;
        try {
          picture = decodeImage(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), kUploadSide);
        } catch (const UnreadableFileError&) {
          // The upload killed its reader or held it past its deadline.
          return {Response::json({{"error", "Gambar tidak bisa dibaca: pembacanya terhenti."}}, 400), {}};
        } catch (const std::exception& e) {
          return {failure(e), {}};
        }
        if (!picture) return {Response::json({{"error", "Gambar tidak bisa dibaca."}}, 400), {}};
        try {
          return {std::nullopt, engine->similar(*picture, kind, limit, std::nullopt)};
        } catch (...) {
          return {};
        }
      },
      [engine, respond](Outcome outcome) {
        if (outcome.refused) return respond(*outcome.refused);
        respond(Response::json(listingAnswer(*engine, outcome.results)));
      });
}

void similarRoute(AgentState& state, const Request& request, const Respond& respond) {
  const std::optional<int64_t> id = request.intValue("i");
  if (!id) {
    respond(missingParameter("i"));
    return;
  }
  state.stats->note("search.similar", 1);
  answerOnQueue(
      *state.searchWork, state.loop,
      [engine = state.engine, id = *id, kind = kindParameter(parameter(request, "kind")),
       limit = request.intValue("k").value_or(kListLimit)] {
        std::vector<Engine::Result> results;
        try {
          results = engine->similar(id, kind, limit);
        } catch (const std::exception&) {
          results.clear();
        }
        return Response::json(listingAnswer(*engine, results));
      },
      respond);
}

}  // namespace quorvin
