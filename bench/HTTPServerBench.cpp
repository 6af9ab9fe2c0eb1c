// Requests per second over loopback with one request per connection, measured
// by wrk ("Connection: close"): the agent's server answering a small JSON
// object, and nginx serving a file of the same bytes on the same machine.
// wrk and nginx come from scripts/install-bench-tools.sh.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "BenchSupport.h"
#include "http/HTTPServer.h"
#include "platform/EventLoop.h"
#include "platform/ProcessRunner.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kWrk = "/usr/bin/wrk";
constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kAnswer = R"({"ok":true})";

struct Figures {
  double requestsPerSecond = 0;
  double errors = 0;  // socket errors and answers other than 2xx
};

// Two wrk threads, 64 connections, 5 seconds.
std::optional<Figures> runWrk(const std::string& url) {
  auto run = quorvin::runProcess({kWrk, "-t2", "-c64", "-d5s", "-H", "Connection: close", url}, 60s);
  if (!run.succeeded()) return std::nullopt;
  Figures figures;
  bool found = false;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Requests/sec:", 0) == 0) {
      figures.requestsPerSecond = std::stod(line.substr(13));
      found = true;
    }
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "Socket") {  // "Socket errors: connect 0, read 0, write 0, timeout 0"
      for (std::string item; words >> item;)
        if (std::isdigit(static_cast<unsigned char>(item[0]))) figures.errors += std::stod(item);
    }
    if (line.find("Non-2xx or 3xx responses:") != std::string::npos)
      figures.errors += std::stod(line.substr(line.find(':') + 1));
  }
  if (!found) return std::nullopt;
  return figures;
}

void report(benchmark::State& state, const std::string& url) {
  for (auto _ : state) {
    auto figures = runWrk(url);
    if (!figures) {
      state.SkipWithError("wrk did not run (scripts/install-bench-tools.sh installs it)");
      return;
    }
    state.counters["requests_per_s"] = figures->requestsPerSecond;
    state.counters["errors"] = figures->errors;
  }
}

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
    report(state, "http://127.0.0.1:" + std::to_string(server.port()) + "/status");
  }
  main.stop();
  mainThread.join();
}
BENCHMARK(BM_ServerSmallJSON)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond);

bool answers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// nginx with its own configuration in a temporary folder: four workers (as
// many as the server's threads), no access log, the same bytes as a file.
void BM_NginxStaticFile(benchmark::State& state) {
  if (::access(kNginx, X_OK) != 0) {
    state.SkipWithError("nginx is missing (scripts/install-bench-tools.sh installs it)");
    return;
  }
  quorvin::bench::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  ::chmod(dir.c_str(), 0755);  // the workers run as another user
  std::filesystem::create_directories(dir / "www");
  std::ofstream(dir / "www" / "status") << kAnswer;
  uint16_t port = quorvin::bench::freePort();
  std::ofstream(dir / "nginx.conf") << "daemon off;\nmaster_process on;\nworker_processes 4;\npid "
                                    << (dir / "nginx.pid").string() << ";\n"
                                    << "error_log " << (dir / "error.log").string() << ";\n"
                                    << "events { worker_connections 4096; }\n"
                                    << "http {\n  access_log off;\n  default_type application/json;\n"
                                    << "  client_body_temp_path " << dir.string() << "/body;\n  proxy_temp_path "
                                    << dir.string() << "/proxy;\n"
                                    << "  fastcgi_temp_path " << dir.string() << "/fastcgi;\n  uwsgi_temp_path "
                                    << dir.string() << "/uwsgi;\n"
                                    << "  scgi_temp_path " << dir.string() << "/scgi;\n"
                                    << "  server { listen 127.0.0.1:" << port << "; root " << (dir / "www").string()
                                    << "; }\n}\n";
  auto pid = quorvin::spawnDetached(
      {kNginx, "-p", dir.string(), "-e", (dir / "error.log").string(), "-c", (dir / "nginx.conf").string()});
  for (int i = 0; pid && i < 500 && !answers(port); ++i) std::this_thread::sleep_for(10ms);
  if (!pid || !answers(port)) {
    state.SkipWithError("nginx did not start");
  } else {
    report(state, "http://127.0.0.1:" + std::to_string(port) + "/status");
  }
  if (pid) {
    ::kill(*pid, SIGQUIT);
    for (int i = 0; i < 500 && !quorvin::reapIfExited(*pid); ++i) std::this_thread::sleep_for(10ms);
  }
}
BENCHMARK(BM_NginxStaticFile)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
