// Search, browse and similar items: the routes through which the page finds
// items.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/Catalog.h"
#include "http/AgentState.h"
#include "http/RequestFilters.h"
#include "http/ResultJSON.h"
#include "http/Routes.h"
#include "http/UsageStats.h"
#include "platform/Image.h"
#include "platform/ImageDecoder.h"
#include "platform/Log.h"
#include "platform/UnreadableFile.h"
#include "search/Engine.h"

namespace quorvin {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr int64_t kSearchLimit = 48;
constexpr int64_t kListLimit = 60;
// The longest side an uploaded picture is decoded to.
constexpr int kUploadSide = 640;

// What a search on the search queue hands back: its output, or what it
// threw, or the text to ask the language model about before it searches.
struct SearchOutcome {
  std::optional<Engine::SearchOutput> output;
  std::exception_ptr error;
  std::optional<std::string> unread;
};

// One GET "/search" on its way through the queues.
struct SearchJob {
  std::string q;
  Engine::Filters filters;
  int64_t limit = 0;
  bool useLLM = false;
  bool asked = false;  // the language model was asked already: its reading is cached or there is none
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
    // Not logged: the answer itself carries the failure to the page.
    return failure(e);
  } catch (...) {
    // Not logged: the answer itself carries the failure to the page.
    return Response::json({{"error", "unknown error"}}, 500);
  }
}

// Runs the search on the search queue, after asking the language model on
// its own queue when the search needs it.
void runSearch(AgentState& state, SearchJob job, const Respond& respond);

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
  SearchJob job{q, filters, request.intValue("k").value_or(kSearchLimit), parameter(request, "llm") == "1"};
  runSearch(state, std::move(job), respond);
}

namespace {

void runSearch(AgentState& state, SearchJob job, const Respond& respond) {
  std::shared_ptr<Engine> engine = state.engine;
  onQueue<SearchOutcome>(
      *state.searchWork, state.loop,
      [engine, job]() -> SearchOutcome {
        try {
          if (job.useLLM && !job.asked) {
            if (std::optional<std::string> unread = engine->unreadQuery(job.q, job.filters))
              return {std::nullopt, nullptr, std::move(unread)};
          }
          return {engine->search(job.q, job.filters, job.limit, job.useLLM && !job.asked), nullptr, std::nullopt};
        } catch (...) {
          // Carried to the loop, where thrownAnswer turns it into the answer.
          return {std::nullopt, std::current_exception(), std::nullopt};
        }
      },
      [&state, engine, job, respond](SearchOutcome outcome) mutable {
        if (outcome.unread) {
          // The wait for the model holds a thread of its own queue; the
          // search then goes on with the reading cached, or without one.
          onQueue<bool>(
              *state.languageModelWork, state.loop,
              [engine, text = *outcome.unread] { return engine->understanding().understand(text).has_value(); },
              [&state, job, respond](bool) mutable {
                job.asked = true;
                runSearch(state, std::move(job), respond);
              });
          return;
        }
        if (!outcome.output) {
          respond(thrownAnswer(outcome.error));
          return;
        }
        // A search that waited for the language model says nothing of speed.
        if (!job.useLLM) state.stats()->note(searchSpeedEvent(outcome.output->elapsed), 1);
        respond(Response::json(searchAnswer(*engine, *outcome.output)));
      });
}

}  // namespace

void browseRoute(AgentState& state, const Request& request, const Respond& respond) {
  answerOnQueue(
      *state.searchWork, state.loop,
      [engine = state.engine, request] {
        std::vector<Engine::Result> results;
        try {
          results = engine->browse(requestFilters(request), request.intValue("k").value_or(kListLimit),
                                   sortParameter(parameter(request, "sort")).value_or(Catalog::Order::new_),
                                   noBackupParameter(*engine, parameter(request, "nobackup")));
        } catch (const std::exception& e) {
          // The page shows an empty listing; the cause goes to the log.
          log(std::string("penelusuran gagal: ") + e.what());
          results.clear();
        }
        return Response::json(listingAnswer(*engine, results));
      },
      respond);
}

void searchImageRoute(AgentState& state, const Request& request, const Respond& respond) {
  // Unreadable uploads count too.
  state.stats()->note("search.image", 1);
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
          // Not logged: the answer itself carries the failure to the page.
          return {failure(e), {}};
        }
        if (!picture) return {Response::json({{"error", "Gambar tidak bisa dibaca."}}, 400), {}};
        try {
          return {std::nullopt, engine->similar(*picture, kind, limit, std::nullopt)};
        } catch (const std::exception& e) {
          // The page shows no results; the cause goes to the log.
          log(std::string("pencarian dengan gambar gagal: ") + e.what());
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
  state.stats()->note("search.similar", 1);
  answerOnQueue(
      *state.searchWork, state.loop,
      [engine = state.engine, id = *id, kind = kindParameter(parameter(request, "kind")),
       limit = request.intValue("k").value_or(kListLimit)] {
        std::vector<Engine::Result> results;
        try {
          results = engine->similar(id, kind, limit);
        } catch (const std::exception& e) {
          // The page shows no similar items; the cause goes to the log.
          log(std::string("pencarian item serupa gagal: ") + e.what());
          results.clear();
        }
        return Response::json(listingAnswer(*engine, results));
      },
      respond);
}

}  // namespace quorvin
