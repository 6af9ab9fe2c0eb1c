// Requests per second of GET "/status" through the agent's server and router
// over a real engine and catalog, one request per connection (wrk, two
// threads, 64 connections, "Connection: close"), beside nginx serving the same
// JSON body as a file, driven the same way in the same run. Argument: photo
// items in the catalog, one frame each. "ratio" is nginx's rate over the
// agent's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "LoadSupport.h"
#include "agent/Startup.h"
#include "http/AgentState.h"
#include "http/HTTPServer.h"
#include "search/Engine.h"
#include "support/LoopThread.h"
#include "support/RouteCalls.h"

namespace {

namespace fs = std::filesystem;
using quorvin::bench::check;

constexpr size_t kDim = 768;

// The catalog of `items` photos, the engine on it, and the agent's state with
// its main loop on a thread of its own.
struct Setup {
  quorvin::bench::TempDir dir;
  fs::path file = dir / "data" / "catalog.sqlite";
  quorvin::test::LoopThread main;
  std::unique_ptr<quorvin::AgentState> state;

  explicit Setup(int64_t items) {
    const fs::path models = dir / "models";
    quorvin::bench::makeModels(models);
    quorvin::bench::fillWordPhotos(file, items, kDim);
    auto engine = quorvin::bench::engineWithModels(file, models);
    state = std::make_unique<quorvin::AgentState>(main.loop);
    quorvin::test::setUpAgentState(*state, file, dir / "data");
    state->home = dir.path();
    state->engine = std::move(engine);
  }
  ~Setup() {
    // The engine goes before its folder; the loop ends first.
    main.stop();
    state.reset();
  }
};

// The body the server writes for the route's answer.
std::string statusBody(quorvin::AgentState& state) {
  quorvin::HTTPServer::Request r;
  r.method = "GET";
  r.path = "/status";
  auto answer = quorvin::test::jsonAnswer(quorvin::test::routeOnLoop(state, r).get());
  if (!answer || answer->status != 200) return {};
  return answer->body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void BM_StatusRequests(benchmark::State& state) {
  Setup s(state.range(0));
  const std::string body = statusBody(*s.state);
  if (body.empty()) {
    state.SkipWithError("GET /status did not answer");
    return;
  }
  quorvin::HTTPServer server(0, quorvin::mainLoopHandler(*s.state));
  quorvin::bench::NginxServer nginx("application/json");
  std::ofstream(nginx.www() / "status") << body;
  ::chmod((nginx.www() / "status").c_str(), 0644);
  if (!nginx.start()) {
    state.SkipWithError("nginx did not start (scripts/install-bench-tools.sh installs it)");
    return;
  }
  auto figures =
      quorvin::bench::reportBesideNginx(state, "http://127.0.0.1:" + std::to_string(server.port()) + "/status",
                                        "http://127.0.0.1:" + std::to_string(nginx.port()) + "/status");
  if (figures) state.counters["ratio"] = figures->second.requestsPerSecond / figures->first.requestsPerSecond;
  state.counters["body_bytes"] = double(body.size());
}
BENCHMARK(BM_StatusRequests)->Arg(0)->Arg(100'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
