// Requests per second over loopback with one request per connection, measured
// by wrk ("Connection: close"): the agent's server answering a small JSON
// object, and nginx serving a file of the same bytes on the same machine.
// wrk and nginx come from scripts/install-bench-tools.sh.
#include <benchmark/benchmark.h>

#include <fstream>
#include <thread>

#include "LoadSupport.h"
#include "http/HTTPServer.h"
#include "platform/EventLoop.h"

namespace {

constexpr const char* kAnswer = R"({"ok":true})";

// Argument 1: the handler hops to a main loop and answers from there, as the
// agent's router does; 0: it answers at once.
void BM_ServerSmallJSON(benchmark::State& state) {
  bool hop = state.range(0) == 1;
  const nlohmann::ordered_json small = nlohmann::ordered_json::parse(kAnswer);
  quorvin::EventLoop main;
  std::thread mainThread([&] { main.run(); });
  {
    quorvin::HTTPServer server(0, [&](quorvin::HTTPServer::Request, quorvin::HTTPServer::Respond respond) {
      auto answer = [&small, respond] { respond(quorvin::HTTPServer::Response::json(small)); };
      if (hop) {
        main.post(answer);
      } else {
        answer();
      }
    });
    quorvin::bench::reportLoad(state, "http://127.0.0.1:" + std::to_string(server.port()) + "/status");
  }
  main.stop();
  mainThread.join();
}
BENCHMARK(BM_ServerSmallJSON)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

// nginx with its own configuration in a temporary folder: four workers (as
// many as the server's threads), no access log, the same bytes as a file.
void BM_NginxStaticFile(benchmark::State& state) {
  quorvin::bench::NginxServer nginx("application/json");
  std::ofstream(nginx.www() / "status") << kAnswer;
  if (!nginx.start()) {
    state.SkipWithError("nginx did not start (scripts/install-bench-tools.sh installs it)");
    return;
  }
  quorvin::bench::reportLoad(state, "http://127.0.0.1:" + std::to_string(nginx.port()) + "/status");
}
BENCHMARK(BM_NginxStaticFile)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
