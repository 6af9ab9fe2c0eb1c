// The agent executable run as its parent would run it, for the tests that
// start it: an environment pointing at temporary folders, its standard error
// read line by line, and requests sent to its port. Needs
// QUORVIN_AGENT_BINARY, which the tests under tests/agent are given.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace quorvin::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One run of the agent. Its standard error is collected on a thread of its
// own; standard input and output are /dev/null.
class Agent {
 public:
  // `variables`: NAME=value entries; the sanitizer options and PATH of the
  // test's own environment are passed on, nothing else.
  explicit Agent(std::vector<std::string> variables) {
    for (const char* name : {"PATH", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) variables.push_back(std::string(name) + "=" + value);
    }
    Child child = spawnReadingStderr(QUORVIN_AGENT_BINARY, std::move(variables));
    pid_ = child.pid;
    reader_ = std::thread([this, fd = child.stderrFd] { readAll(fd); });
  }

  ~Agent() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      exitStatus();
    }
    reader_.join();
  }

  // The first line (without "[agent] " and the line end) that matches, once
  // it has been written; absent when the agent ends or the time passes first.
  std::optional<std::string> waitForLine(const std::regex& pattern, std::chrono::seconds limit = 120s) {
    std::unique_lock<std::mutex> lock(lock_);
    std::optional<std::string> found;
    changed_.wait_for(lock, limit, [&] {
      for (const std::string& line : lines_) {
        if (std::regex_search(line, pattern)) {
          found = line;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

  // Waits for the agent to end (killing it after the limit); its exit code,
  // or 128 + the signal that ended it.
  int exitStatus(std::chrono::seconds limit = 120s) {
    if (status_) return *status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int raw = 0;
    while (::waitpid(pid_, &raw, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &raw, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return *status_;
  }

  // Stops a running agent as the system would, and waits for it.
  void terminate() {
    ::kill(pid_, SIGTERM);
    exitStatus();
  }

  // Everything it wrote to standard error, once it has ended.
  std::string stderrText() {
    exitStatus();
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait(lock, [&] { return ended_; });
    return text_;
  }

 private:
  void readAll(int fd) {
    char buffer[4096];
    std::string partial;
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(lock_);
      text_.append(buffer, static_cast<size_t>(n));
      partial.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = partial.find('\n')) != std::string::npos) {
        std::string line = partial.substr(0, end);
        partial.erase(0, end + 1);
        if (line.rfind("[agent] ", 0) == 0) line.erase(0, 8);
        lines_.push_back(line);
      }
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(lock_);
    ended_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string text_;
  bool ended_ = false;
};

// A home folder for one agent; its data folder is the default one under it.
struct Home {
  TempDir dir;
  fs::path home = dir / "home";
  fs::path data = home / ".local/share/Quorvin";
  fs::path catalog = data / "catalog.sqlite";
  fs::path emptyModels = dir / "no-models";
  uint16_t port = static_cast<uint16_t>(freePort());
  // The data folder is made private, as the agent keeps it.
  Home() {
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all);
    fs::create_directories(emptyModels);
  }
  // Takes the group and other bits off what a test wrote into the data
  // folder, so that the agent's start has nothing to tighten.
  void makePrivate() const {
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
      if (!entry.is_symlink())
        fs::permissions(entry.path(), fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove);
    }
  }
  std::vector<std::string> environment(const fs::path& models) const {
    return {"HOME=" + home.string(), "QUORVIN_MODELS=" + models.string(), "QUORVIN_PORT=" + std::to_string(port)};
  }
};

// Sends one request and reads the answer to its end.
inline std::string ask(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer;
}

// One answer of the agent: its status and its body, read as JSON when it is.
struct Answer {
  int status = 0;
  std::string body;
  nlohmann::ordered_json json;  // null when the body is not JSON
};

// Sends `method` `target` (path and query) with the body and reads the answer.
inline Answer call(uint16_t port, const std::string& method, const std::string& target, const std::string& body = "") {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string raw = ask(port, request);
  Answer answer;
  if (raw.rfind("HTTP/1.1 ", 0) == 0 && raw.size() >= 12) answer.status = std::stoi(raw.substr(9, 3));
  size_t head = raw.find("\r\n\r\n");
  if (head != std::string::npos) answer.body = raw.substr(head + 4);
  answer.json = nlohmann::ordered_json::parse(answer.body, nullptr, false);
  if (answer.json.is_discarded()) answer.json = nullptr;
  return answer;
}

// Polls "/status" until `done` holds for it; the last answer.
inline nlohmann::ordered_json waitForStatus(uint16_t port,
                                            const std::function<bool(const nlohmann::ordered_json&)>& done) {
  using namespace std::chrono_literals;
  nlohmann::ordered_json s = call(port, "GET", "/status").json;
  for (auto deadline = std::chrono::steady_clock::now() + 120s; !done(s) && std::chrono::steady_clock::now() < deadline;
       s = call(port, "GET", "/status").json) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(done(s)) << s.dump();
  return s;
}

}  // namespace quorvin::test
