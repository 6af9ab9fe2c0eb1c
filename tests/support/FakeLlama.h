// A stand-in language-model server for tests (support/FakeLlamaServer.cpp),
// steered and observed through its control folder, and timings that keep
// the tests that use it fast.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessRunner.h"
#include "search/QueryUnderstanding.h"
#include "support/TestSupport.h"

namespace quorvin::test {

// A chat answer whose first choice holds the record.
inline std::string chatAnswer(const std::string& record) {
  nlohmann::json choice = {{"message", {{"content", record}}}};
  return nlohmann::json{{"choices", nlohmann::json::array({choice})}}.dump();
}

inline QueryUnderstanding::Timings fast() {
  using namespace std::chrono_literals;
  QueryUnderstanding::Timings t;
  t.retry = 30ms;
  t.pollInterval = 10ms;
  t.polls = 200;
  t.probeTimeout = 500ms;
  t.requestTimeout = 5s;
  return t;
}

// The stand-in's control folder, shared through the environment with every
// copy of it that a test or the object under test starts.
class FakeLlama {
 public:
  FakeLlama() : port(freePort()) {
    ::setenv("QUORVIN_FAKE_LLAMA_DIR", dir.path().c_str(), 1);
    model = dir / "model.gguf";
    writeFile(model, "weights");
  }
  ~FakeLlama() {
    for (const nlohmann::json& launch : launches()) {
      pid_t pid = launch["pid"].get<pid_t>();
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);  // fails harmlessly when already collected
    }
  }

  void health(const std::string& script) { writeFile(dir / "health", script); }
  void replies(std::initializer_list<nlohmann::json> script) {
    writeFile(dir / "replies.json", nlohmann::json(std::vector<nlohmann::json>(script)).dump());
  }

  // A copy started by the test itself, listening when this returns.
  pid_t spawn() {
    size_t before = launches().size();
    auto pid = spawnDetached({QUORVIN_FAKE_LLAMA_SERVER, "--port", std::to_string(port)});
    EXPECT_TRUE(pid);
    EXPECT_TRUE(waitUntil([&] { return launches().size() > before; }));
    return pid.value_or(-1);
  }

  std::vector<nlohmann::json> launches() const { return lines("launches.jsonl"); }
  std::vector<nlohmann::json> requests(const std::string& path) const {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& r : lines("requests.jsonl")) {
      if (r["path"] == path) out.push_back(std::move(r));
    }
    return out;
  }
  size_t probes() const { return requests("/health").size(); }
  size_t chats() const { return requests("/v1/chat/completions").size(); }

  TempDir dir;
  TempDir cache;
  std::filesystem::path model;
  const int port;

 private:
  std::vector<nlohmann::json> lines(const std::string& name) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(readFile(dir / name));
    for (std::string line; std::getline(in, line);) {
      nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
      if (!value.is_discarded()) out.push_back(std::move(value));
    }
    return out;
  }
};

}  // namespace quorvin::test
