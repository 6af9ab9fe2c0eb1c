// What hostile peers cost the agent's HTTP server, each beside its floor in
// the same run:
// - the peak memory of a server (in a child process of its own) while four
//   peers send 250 MiB bodies at once, without a cap on the body bytes held
//   and with the default cap;
// - a server (in a child process of its own, at 1,024 descriptors and at the
//   hard limit) while 760 or 1,500 peers ask for a 64 MiB file and never read
//   it: its peak memory and descriptors, and how many GET /status, small file
//   answers and handlers opening a file of their own are served meanwhile;
// - GET /status of the Release agent (tiny generated models, empty catalog),
//   idle and while 1,000 connections trickle their heads one byte a second,
//   reconnecting whenever the agent closes one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "http/HTTPServer.h"
#include "platform/EventLoop.h"
#include "support/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvin::HTTPServer;

constexpr int64_t kMiB = 1024 * 1024;

// The soft descriptor limit raised to the hard one, as the agent does.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// The status code of the answer to one request on its own connection; 0 when none came.
int exchange(uint16_t port, const std::string& head, const std::string& body = {}, time_t waitSeconds = 30) {
  int fd = connectTo(port);
  if (fd < 0) return 0;
  timeval wait{waitSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sendAll(fd, head.data(), head.size());
  sendAll(fd, body.data(), body.size());
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer.rfind("HTTP/1.1 ", 0) == 0 && answer.size() >= 12 ? std::stoi(answer.substr(9, 3)) : 0;
}

// ---- Memory of large bodies --------------------------------------------------------------

// A kibibyte figure of /proc/self/status ("VmHWM", "VmRSS").
int64_t statusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return 0;
}

// A server in a child process of its own. `serve` runs in the child: it builds
// the server and, while it listens, calls the given function with its port and
// one more figure; that function returns once the parent calls finish().
class ServerChild {
 public:
  using Report = std::function<void(uint16_t port, int64_t figure)>;
  explicit ServerChild(const std::function<void(const Report&)>& serve) {
    if (::pipe(toParent_) != 0 || ::pipe(toChild_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      serve([this](uint16_t port, int64_t figure) {
        int64_t report[2] = {port, figure};
        (void)!::write(toParent_[1], report, sizeof report);
        char done;
        (void)!::read(toChild_[0], &done, 1);
        report[0] = statusKiB("VmHWM");
        (void)!::write(toParent_[1], report, sizeof report);
      });
      ::_exit(0);
    }
    int64_t started[2] = {0, 0};
    started_ = pid_ > 0 && ::read(toParent_[0], started, sizeof started) == sizeof started;
    port = static_cast<uint16_t>(started[0]);
    figure = started[1];
  }
  ~ServerChild() {
    if (pid_ > 0 && !finished_) finish();
    for (int fd : {toParent_[0], toParent_[1], toChild_[0], toChild_[1]})
      if (fd >= 0) ::close(fd);
  }
  bool started() const { return started_; }
  // Ends the child; its peak resident size in KiB, absent when it did not say.
  std::optional<int64_t> finish() {
    finished_ = true;
    (void)!::write(toChild_[1], "x", 1);
    int64_t peak[2] = {0, 0};
    bool read = started_ && ::read(toParent_[0], peak, sizeof peak) == sizeof peak;
    ::waitpid(pid_, nullptr, 0);
    if (!read) return std::nullopt;
    return peak[0];
  }

  uint16_t port = 0;
  int64_t figure = 0;

 private:
  int toParent_[2] = {-1, -1}, toChild_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool started_ = false, finished_ = false;
};

struct MemoryRun {
  double peakMiB = 0;      // the server process's highest resident size
  double baselineMiB = 0;  // its resident size before the bodies came
  int accepted = 0;
  int refused = 0;
};

// Runs a server in a child process whose handler keeps each request for a
// second (as the agent's main loop keeps an uploaded picture while it
// decodes it), sends it four bodies at once and reads the child's peak.
std::optional<MemoryRun> measureBodies(HTTPServer::Limits limits, int peers, int64_t bodyBytes) {
  ServerChild child([&](const ServerChild::Report& report) {
    quorvin::EventLoop main;
    std::thread mainThread([&] { main.run(); });
    {
      HTTPServer server(
          0,
          [&](HTTPServer::Request request, HTTPServer::Respond respond) {
            main.postAfter(1s, [request = std::move(request), respond] {
              respond(HTTPServer::Response::json({{"size", request.body.size()}}));
            });
          },
          limits);
      report(server.port(), statusKiB("VmRSS"));
    }
    main.stop();
    mainThread.join();
  });
  if (!child.started()) return std::nullopt;
  const uint16_t port = child.port;
  const std::string body(static_cast<size_t>(bodyBytes), 'b');
  const std::string head = "POST /search/image HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Length: " + std::to_string(bodyBytes) + "\r\n\r\n";
  std::vector<int> statuses(static_cast<size_t>(peers));
  std::vector<std::thread> senders;
  for (int i = 0; i < peers; ++i) senders.emplace_back([&, i] { statuses[size_t(i)] = exchange(port, head, body); });
  for (auto& sender : senders) sender.join();
  std::optional<int64_t> peak = child.finish();
  if (!peak) return std::nullopt;
  MemoryRun run{double(*peak) / 1024, double(child.figure) / 1024, 0, 0};
  for (int status : statuses) {
    run.accepted += status == 200;
    run.refused += status == 400;
  }
  return run;
}

void BM_PeakMemoryOfFourLargeBodies(benchmark::State& state) {
  constexpr int kPeers = 4;
  constexpr int64_t kBody = 250 * kMiB;
  for (auto _ : state) {
    HTTPServer::Limits uncapped;
    uncapped.maxBodyBytesHeld = std::numeric_limits<int64_t>::max();
    std::optional<MemoryRun> before = measureBodies(uncapped, kPeers, kBody);
    std::optional<MemoryRun> after = measureBodies(HTTPServer::Limits{}, kPeers, kBody);
    if (!before || !after) {
      state.SkipWithError("the server's child process did not report");
      return;
    }
    state.counters["uncapped_peak_MiB"] = before->peakMiB;
    state.counters["uncapped_accepted"] = before->accepted;
    state.counters["capped_peak_MiB"] = after->peakMiB;
    state.counters["capped_accepted"] = after->accepted;
    state.counters["capped_refused"] = after->refused;
    state.counters["baseline_MiB"] = after->baselineMiB;
    state.counters["peak_ratio"] = after->peakMiB / before->peakMiB;
  }
}
BENCHMARK(BM_PeakMemoryOfFourLargeBodies)->Iterations(1)->Unit(benchmark::kSecond);

// ---- Peers that never read a large file ---------------------------------------------------

struct ReaderRun {
  double peakMiB = 0;      // the server process's highest resident size
  int64_t mostFds = 0;     // the most descriptors it had open when asked; -1: it could not tell
  int64_t fdLimit = 0;     // its soft limit
  int statusServed = 0;    // of `probes` GET /status
  int fileServed = 0;      // of `probes` small file answers
  int openServed = 0;      // of `probes` handlers that open a file themselves
};

int64_t openDescriptors() {
  std::error_code error;
  int64_t count = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd", error); !error && it != fs::directory_iterator();
       it.increment(error))
    ++count;
  return error ? -1 : count;
}

// A server at `fdLimit` descriptors (0: the hard limit) in a child process,
// `readers` peers asking it for a 64 MiB file without reading, then `probes`
// rounds of the three other requests, one after another.
std::optional<ReaderRun> measureSlowReaders(rlim_t fdLimit, int readers, int probes) {
  quorvin::bench::TempDir temp;
  const fs::path big = temp.path() / "big.bin", small = temp.path() / "small.bin";
  std::ofstream(big).close();
  fs::resize_file(big, 64 * kMiB);  // sparse: read as zeros
  std::ofstream(small) << std::string(4096, 's');
  ServerChild child([&](const ServerChild::Report& report) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = fdLimit == 0 ? limit.rlim_max : std::min(fdLimit, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    HTTPServer server(0, [&](HTTPServer::Request request, HTTPServer::Respond respond) {
      using Response = HTTPServer::Response;
      if (request.path == "/big") return respond(Response::file(big, "application/octet-stream"));
      if (request.path == "/small") return respond(Response::file(small, "application/octet-stream"));
      if (request.path == "/open") {
        // As an export writing its file does.
        int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return respond(Response::json({{"opened", fd >= 0}}, fd >= 0 ? 200 : 500));
      }
      if (request.path == "/fds") return respond(Response::json({{"fds", openDescriptors()}}));
      respond(Response::json({{"ok", true}}));
    });
    report(server.port(), int64_t(limit.rlim_cur));
  });
  if (!child.started()) return std::nullopt;
  const uint16_t port = child.port;
  auto head = [&](const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  };
  ReaderRun run;
  run.fdLimit = child.figure;
  std::vector<int> stalled;
  for (int i = 0; i < readers; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;  // the client holds little in its own buffer
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const std::string request = head("/big");
      sendAll(fd, request.data(), request.size());
    }
    stalled.push_back(fd);
  }
  std::this_thread::sleep_for(3s);  // every answer has filled its socket and stopped
  auto sampleFds = [&] {
    int fd = connectTo(port);
    if (fd < 0) return;
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const std::string request = head("/fds");
    sendAll(fd, request.data(), request.size());
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, size_t(n));
    ::close(fd);
    size_t at = answer.find("\"fds\":");
    int64_t fds = at == std::string::npos ? -1 : std::stoll(answer.substr(at + 6));
    run.mostFds = run.mostFds < 0 || fds < 0 ? -1 : std::max(run.mostFds, fds);
  };
  for (int i = 0; i < probes; ++i) {
    run.statusServed += exchange(port, head("/status"), {}, 5) == 200;
    run.fileServed += exchange(port, head("/small"), {}, 5) == 200;
    run.openServed += exchange(port, head("/open"), {}, 5) == 200;
    sampleFds();
  }
  for (int fd : stalled) ::close(fd);
  std::optional<int64_t> peak = child.finish();
  if (!peak) return std::nullopt;
  run.peakMiB = double(*peak) / 1024;
  return run;
}

void BM_PeersThatNeverReadALargeFile(benchmark::State& state) {
  constexpr int kProbes = 20;
  const auto limit = static_cast<rlim_t>(state.range(0));
  const int readers = static_cast<int>(state.range(1));
  raiseDescriptorLimit();
  for (auto _ : state) {
    std::optional<ReaderRun> run = measureSlowReaders(limit, readers, kProbes);
    if (!run) {
      state.SkipWithError("the server's child process did not report");
      return;
    }
    state.counters["peak_MiB"] = run->peakMiB;
    state.counters["most_fds"] = double(run->mostFds);
    state.counters["fd_limit"] = double(run->fdLimit);
    state.counters["status_served"] = run->statusServed;
    state.counters["file_served"] = run->fileServed;
    state.counters["open_served"] = run->openServed;
    state.counters["probes"] = kProbes;
  }
}
// {descriptor limit (0: the hard one), peers}
BENCHMARK(BM_PeersThatNeverReadALargeFile)->Args({1024, 760})->Args({0, 1500})->Iterations(1)->Unit(benchmark::kSecond);

// ---- GET /status beside slow connections ------------------------------------------------

// The Release agent on the tiny models and an empty catalog, until it is ended.
class RunningAgent {
 public:
  RunningAgent() : port_(static_cast<uint16_t>(quorvin::bench::freePort())) {
    quorvin::bench::makeModels(temp_.path() / "models");
    fs::create_directories(temp_.path() / "home");
    child_ = quorvin::test::spawnReadingStderr(
        QUORVIN_AGENT_BINARY,
        {"HOME=" + (temp_.path() / "home").string(), "QUORVIN_MODELS=" + (temp_.path() / "models").string(),
         "QUORVIN_CATALOG=" + (temp_.path() / "data" / "catalog.sqlite").string(),
         "QUORVIN_PORT=" + std::to_string(port_)});
    std::string text;
    char buffer[4096];
    ssize_t n;
    while (text.find("listening on ") == std::string::npos && (n = ::read(child_.stderrFd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(n));
    listening_ = text.find("listening on ") != std::string::npos;
    // Whatever it says later is read and dropped, so it never waits on a full pipe.
    drain_ = std::thread([fd = child_.stderrFd] {
      char sink[4096];
      while (::read(fd, sink, sizeof sink) > 0) {
      }
    });
  }
  ~RunningAgent() {
    ::kill(child_.pid, SIGKILL);
    ::waitpid(child_.pid, nullptr, 0);
    drain_.join();
    ::close(child_.stderrFd);
  }
  bool listening() const { return listening_; }
  uint16_t port() const { return port_; }

 private:
  quorvin::bench::TempDir temp_;
  uint16_t port_;
  quorvin::test::Child child_;
  bool listening_ = false;
  std::thread drain_;
};

// Connections that send a request head one byte a second and never end it;
// one the peer closes is opened again at once.
class Tricklers {
 public:
  Tricklers(uint16_t port, int count) : port_(port), fds_(static_cast<size_t>(count), -1) {
    for (int& fd : fds_) fd = open();
    thread_ = std::thread([this] { run(); });
  }
  ~Tricklers() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  int64_t reopened() const { return reopened_; }

 private:
  int open() {
    int fd = connectTo(port_);
    if (fd < 0) return -1;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    const std::string start = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Pad: ";
    sendAll(fd, start.data(), start.size());
    return fd;
  }
  void run() {
    while (!stop_) {
      for (int& fd : fds_) {
        char byte;
        ssize_t n = fd < 0 ? 0 : ::recv(fd, &byte, 1, 0);
        if (fd < 0 || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          if (fd >= 0) ::close(fd);
          fd = open();
          ++reopened_;
          continue;
        }
        (void)::send(fd, "p", 1, MSG_NOSIGNAL);
      }
      for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(100ms);
    }
  }

  uint16_t port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> reopened_{0};
  std::thread thread_;
};

struct Latencies {
  double p50 = 0, p99 = 0;  // milliseconds
  int unanswered = 0;
};

// `count` GET /status one after another, 20 ms apart.
Latencies statusLatencies(uint16_t port, int count) {
  const std::string head = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::vector<double> ms;
  Latencies result;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    int status = exchange(port, head);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    result.unanswered += status != 200;
    std::this_thread::sleep_for(20ms);
  }
  std::sort(ms.begin(), ms.end());
  result.p50 = ms[ms.size() / 2];
  result.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  return result;
}

void BM_StatusBesideSlowConnections(benchmark::State& state) {
  constexpr int kSlow = 1000;
  constexpr int kRequests = 600;  // about 15 s: the slow heads reach their deadline and come back
  raiseDescriptorLimit();
  RunningAgent agent;
  if (!agent.listening()) {
    state.SkipWithError("the agent did not start");
    return;
  }
  for (auto _ : state) {
    Latencies idle = statusLatencies(agent.port(), kRequests);
    Latencies slow;
    int64_t reopened = 0;
    {
      Tricklers tricklers(agent.port(), kSlow);
      std::this_thread::sleep_for(1s);
      slow = statusLatencies(agent.port(), kRequests);
      reopened = tricklers.reopened();
    }
    state.counters["idle_p50_ms"] = idle.p50;
    state.counters["idle_p99_ms"] = idle.p99;
    state.counters["slow_p50_ms"] = slow.p50;
    state.counters["slow_p99_ms"] = slow.p99;
    state.counters["p50_ratio"] = slow.p50 / idle.p50;
    state.counters["p99_ratio"] = slow.p99 / idle.p99;
    state.counters["unanswered"] = idle.unanswered + slow.unanswered;
    state.counters["slow_reopened"] = double(reopened);
  }
}
BENCHMARK(BM_StatusBesideSlowConnections)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
