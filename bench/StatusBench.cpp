// Requests per second of GET "/status" through the agent's server and router
// over a real engine and catalog, one request per connection (wrk, two
// threads, 64 connections, "Connection: close"), beside nginx serving the same
// JSON body as a file, driven the same way in the same run. Arguments: photo
// items in the catalog, one frame each; 1 when each connection's peer account
// is looked up in the kernel's socket table (as the agent does), 0 when a
// lookup that costs nothing stands in. Three rounds, each the agent then
// nginx; "ratio" is the median round's nginx rate over the agent's, that is
// the agent's time per request over nginx's.
//
// BM_ThumbRequests: GET "/thumb" of item 1's 512 x 384 thumbnail the same way,
// beside nginx serving the same file; "ratio" as above.
//
// Run it pinned, as the figures in README.md were:
// taskset -c 0-3 bench_StatusBench (nginx and wrk inherit the four cores).
//
// BM_PeerLookup: one PeerAccounts::peerOf of an open loopback connection,
// beside its floor, the two address calls it makes first (getsockname and
// getpeername); "ratio" is the lookup's time over the floor's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "platform/Image.h"
#include "platform/JPEGWriter.h"
#include "platform/PeerAccounts.h"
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

// Rounds of one wrk run of the agent's URL, then one of nginx's, as the
// counters "agent_per_s", "nginx_per_s" (the round of the median ratio),
// "ratio" (the median of the rounds' nginx rate over the agent's, that is
// the agent's time per request over nginx's), "ratio_min", "ratio_max" and
// "errors" (all rounds). Alternating keeps a change of the machine's load
// from falling on one side only.
void reportRoundsBesideNginx(benchmark::State& state, const std::string& agentURL, const std::string& nginxURL) {
  constexpr int kRounds = 3;
  struct Round {
    double agent, nginx, ratio;
  };
  std::vector<Round> rounds;
  double errors = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRounds; ++i) {
      auto agent = quorvin::bench::runWrk(agentURL);
      auto peer = quorvin::bench::runWrk(nginxURL);
      if (!agent || !peer || agent->requestsPerSecond <= 0) {
        state.SkipWithError("wrk did not run (scripts/install-bench-tools.sh installs it)");
        return;
      }
      errors += agent->errors + peer->errors;
      rounds.push_back({agent->requestsPerSecond, peer->requestsPerSecond,
                        peer->requestsPerSecond / agent->requestsPerSecond});
    }
  }
  std::sort(rounds.begin(), rounds.end(), [](const Round& a, const Round& b) { return a.ratio < b.ratio; });
  const Round& median = rounds[rounds.size() / 2];
  state.counters["agent_per_s"] = median.agent;
  state.counters["nginx_per_s"] = median.nginx;
  state.counters["ratio"] = median.ratio;
  state.counters["ratio_min"] = rounds.front().ratio;
  state.counters["ratio_max"] = rounds.back().ratio;
  state.counters["errors"] = errors;
}

void BM_StatusRequests(benchmark::State& state) {
  Setup s(state.range(0));
  const std::string body = statusBody(*s.state);
  if (body.empty()) {
    state.SkipWithError("GET /status did not answer");
    return;
  }
  quorvin::HTTPServer::Limits limits;
  if (state.range(1) == 0) limits.peerAccount = [](int) { return static_cast<uint32_t>(::geteuid()); };
  quorvin::HTTPServer server(0, quorvin::mainLoopHandler(*s.state), limits);
  quorvin::bench::NginxServer nginx("application/json");
  std::ofstream(nginx.www() / "status") << body;
  ::chmod((nginx.www() / "status").c_str(), 0644);
  if (!nginx.start()) {
    state.SkipWithError("nginx did not start (scripts/install-bench-tools.sh installs it)");
    return;
  }
  reportRoundsBesideNginx(state, "http://127.0.0.1:" + std::to_string(server.port()) + "/status",
                          "http://127.0.0.1:" + std::to_string(nginx.port()) + "/status");
  state.counters["body_bytes"] = double(body.size());
}
BENCHMARK(BM_StatusRequests)
    ->ArgsProduct({{0, 100'000}, {0, 1}})
    ->ArgNames({"items", "check"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_ThumbRequests(benchmark::State& state) {
  Setup s(state.range(0));
  // A 512 px thumbnail of item 1, as the indexer writes them.
  quorvin::Image image(512, 384);
  for (size_t i = 0; i < image.rgb.size(); ++i) image.rgb[i] = static_cast<uint8_t>((i * 7) % 251);
  const std::vector<uint8_t> jpeg = quorvin::encodeJPEG(image, 75);
  const fs::path thumb = s.state->engine->catalog().thumbsDir() / "1.jpg";
  fs::create_directories(thumb.parent_path());
  std::ofstream(thumb, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  quorvin::HTTPServer server(0, quorvin::mainLoopHandler(*s.state));
  quorvin::bench::NginxServer nginx("image/jpeg");
  fs::copy_file(thumb, nginx.www() / "1.jpg");
  ::chmod((nginx.www() / "1.jpg").c_str(), 0644);
  if (!nginx.start()) {
    state.SkipWithError("nginx did not start (scripts/install-bench-tools.sh installs it)");
    return;
  }
  reportRoundsBesideNginx(state, "http://127.0.0.1:" + std::to_string(server.port()) + "/thumb?i=1",
                          "http://127.0.0.1:" + std::to_string(nginx.port()) + "/1.jpg");
  state.counters["body_bytes"] = double(jpeg.size());
}
BENCHMARK(BM_ThumbRequests)->Arg(100'000)->ArgName("items")->Iterations(1)->Unit(benchmark::kSecond);

void BM_PeerLookup(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    state.SkipWithError("no loopback connection");
    return;
  }
  int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  quorvin::PeerAccounts accounts;
  double lookupSeconds = 0, floorSeconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(accounts.peerOf(served));
    auto middle = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
      sockaddr_storage local{}, remote{};
      socklen_t a = sizeof local, b = sizeof remote;
      benchmark::DoNotOptimize(::getsockname(served, reinterpret_cast<sockaddr*>(&local), &a));
      benchmark::DoNotOptimize(::getpeername(served, reinterpret_cast<sockaddr*>(&remote), &b));
    }
    auto end = std::chrono::steady_clock::now();
    lookupSeconds += std::chrono::duration<double>(middle - start).count();
    floorSeconds += std::chrono::duration<double>(end - middle).count();
  }
  const double lookups = 1000.0 * static_cast<double>(state.iterations());
  state.counters["lookup_us"] = lookupSeconds / lookups * 1e6;
  state.counters["floor_us"] = floorSeconds / lookups * 1e6;
  state.counters["ratio"] = lookupSeconds / floorSeconds;
  ::close(served);
  ::close(client);
  ::close(listener);
}
BENCHMARK(BM_PeerLookup)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
