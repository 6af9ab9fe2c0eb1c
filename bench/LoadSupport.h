// The load generator and the static-file peer of the server benchmarks: wrk
// with one request per connection, and nginx with a configuration of its own
// in a temporary folder. Both come from scripts/install-bench-tools.sh.
#pragma once

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "BenchSupport.h"
#include "platform/ProcessRunner.h"

namespace quorvin::bench {

inline constexpr const char* kWrk = "/usr/bin/wrk";
inline constexpr const char* kNginx = "/usr/sbin/nginx";

struct LoadFigures {
  double requestsPerSecond = 0;
  double errors = 0;  // socket errors and answers other than 2xx
};

// Two wrk threads, 64 connections, 5 seconds, "Connection: close".
inline std::optional<LoadFigures> runWrk(const std::string& url) {
  auto run = runProcess({kWrk, "-t2", "-c64", "-d5s", "-H", "Connection: close", url}, std::chrono::seconds(60));
  if (!run.succeeded()) return std::nullopt;
  LoadFigures figures;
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

// One wrk run per iteration, as the counters "requests_per_s" and "errors".
inline void reportLoad(benchmark::State& state, const std::string& url) {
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

// One wrk run of the agent's URL, then one of nginx's, per iteration, as the
// counters "agent_per_s", "nginx_per_s" and "errors"; the last run's figures,
// or nothing when wrk did not run (the benchmark is then skipped).
inline std::optional<std::pair<LoadFigures, LoadFigures>> reportBesideNginx(benchmark::State& state,
                                                                            const std::string& agentURL,
                                                                            const std::string& nginxURL) {
  std::optional<std::pair<LoadFigures, LoadFigures>> last;
  for (auto _ : state) {
    auto agent = runWrk(agentURL);
    auto peer = runWrk(nginxURL);
    if (!agent || !peer) {
      state.SkipWithError("wrk did not run (scripts/install-bench-tools.sh installs it)");
      return std::nullopt;
    }
    state.counters["agent_per_s"] = agent->requestsPerSecond;
    state.counters["nginx_per_s"] = peer->requestsPerSecond;
    state.counters["errors"] = agent->errors + peer->errors;
    last = std::make_pair(*agent, *peer);
  }
  return last;
}

// True when something accepts connections on 127.0.0.1:port.
inline bool answers(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// nginx serving the folder "www" of a temporary folder on a free port:
// four workers, no access log, `type` for every file. Stopped with the object.
class NginxServer {
 public:
  explicit NginxServer(const std::string& type) : port_(static_cast<uint16_t>(freePort())) {
    // The folder is there even without nginx, so filling it never fails and
    // start() is what says nginx is missing.
    std::filesystem::create_directories(www());
    if (::access(kNginx, X_OK) != 0) return;
    const std::filesystem::path& dir = temp_.path();
    ::chmod(dir.c_str(), 0755);  // the workers run as another user
    ::chmod(www().c_str(), 0755);
    std::ofstream(dir / "nginx.conf") << "daemon off;\nmaster_process on;\nworker_processes 4;\npid "
                                      << (dir / "nginx.pid").string() << ";\n"
                                      << "error_log " << (dir / "error.log").string() << ";\n"
                                      << "events { worker_connections 4096; }\n"
                                      << "http {\n  access_log off;\n  default_type " << type << ";\n"
                                      << "  types {}\n"
                                      << "  client_body_temp_path " << dir.string() << "/body;\n  proxy_temp_path "
                                      << dir.string() << "/proxy;\n"
                                      << "  fastcgi_temp_path " << dir.string() << "/fastcgi;\n  uwsgi_temp_path "
                                      << dir.string() << "/uwsgi;\n"
                                      << "  scgi_temp_path " << dir.string() << "/scgi;\n"
                                      << "  server { listen 127.0.0.1:" << port_ << "; root " << www().string()
                                      << "; }\n}\n";
  }
  ~NginxServer() {
    if (!pid_) return;
    ::kill(*pid_, SIGQUIT);
    for (int i = 0; i < 500 && !reapIfExited(*pid_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // The folder it serves; fill it before start().
  std::filesystem::path www() const { return temp_.path() / "www"; }
  uint16_t port() const { return port_; }

  // Starts nginx and waits until it answers; false when it is missing or did not start.
  bool start() {
    if (::access(kNginx, X_OK) != 0) return false;
    const std::filesystem::path& dir = temp_.path();
    pid_ = spawnDetached(
        {kNginx, "-p", dir.string(), "-e", (dir / "error.log").string(), "-c", (dir / "nginx.conf").string()});
    for (int i = 0; pid_ && i < 500 && !answers(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return pid_ && answers(port_);
  }

 private:
  TempDir temp_;
  uint16_t port_;
  std::optional<pid_t> pid_;
};

}  // namespace quorvin::bench
