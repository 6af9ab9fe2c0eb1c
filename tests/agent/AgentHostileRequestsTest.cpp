// The running agent against requests meant to harm it: another site's page
// sending the user's browser to it, and connections that never finish their
// request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "indexer/VolumeInfo.h"
#include "support/IndexerFixture.h"
#include "support/RunningAgent.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

json status(uint16_t port) { return test::call(port, "GET", "/status").json; }

using test::waitForStatus;

TEST(AgentHostileRequests, AnotherSitesLinksNeitherStopNorStartAScan) {
  test::Home h;
  const fs::path photos = VolumeInfo::resolvedPath(h.home / "Photos");
  // Large photos and one worker, so that the scan is still running when the links come.
  test::writeDistinctPhotos(photos, "p", 6, 1600);
  std::vector<std::string> env = h.environment(test::modelsDir());
  env.push_back("QUORVIN_WORKERS=1");
  test::Agent agent(env);
  ASSERT_TRUE(agent.waitForLine(std::regex("^listening on "))) << agent.stderrText();
  ASSERT_EQ(test::call(h.port, "POST", "/index", R"({"folder":"Photos"})").status, 200);
  waitForStatus(h.port, [](const json& s) { return s["state"] == "indexing" && s["done"] >= 1; });

  // What a browser sends for <img src="http://127.0.0.1:port/cancel"> on another site: no Origin.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n";
  for (std::string target : {"/cancel", "/rescan"}) {
    for (const char* site : {"cross-site", "same-site"}) {
      SCOPED_TRACE(target + " " + site);
      const std::string answer =
          test::ask(h.port, "GET " + target + " HTTP/1.1\r\n" + host + "Sec-Fetch-Site: " + site +
                                "\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n"
                                "Referer: http://evil.example/\r\n\r\n");
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 403") << answer;
      EXPECT_NE(answer.find("\r\n\r\n{\"error\":\"forbidden\"}"), std::string::npos) << answer;
    }
  }
  ASSERT_EQ(status(h.port)["state"], "indexing") << "the links came after the scan";
  json done = waitForStatus(h.port, [](const json& s) { return s["state"] != "indexing"; });
  EXPECT_EQ(done["done"], 6) << "the scan went on to its end";
  EXPECT_EQ(done["files"], 6);
  // The agent's own page, in the same browser, still stops a scan.
  const std::string own = test::ask(h.port, "GET /cancel HTTP/1.1\r\n" + host + "Sec-Fetch-Site: same-origin\r\n\r\n");
  EXPECT_EQ(own.substr(0, 12), "HTTP/1.1 200") << own;
}

// Connected and started on a request whose head never ends.
struct Trickler {
  int fd = -1;
  explicit Trickler(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    send("GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Pad: ");
  }
  ~Trickler() { ::close(fd); }
  Trickler(const Trickler&) = delete;
  Trickler& operator=(const Trickler&) = delete;
  void send(const std::string& bytes) { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // The agent closed it (end of data or a reset); false while it is open.
  bool closed() const {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
};

TEST(AgentHostileRequests, ConnectionsTricklingTheirHeadNeitherStarveTheAgentNorStay) {
  constexpr int kTricklers = 600;
  rlimit given{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &given), 0);
  if (given.rlim_max < 4 * kTricklers) GTEST_SKIP() << "a hard descriptor limit of " << given.rlim_max;
  test::Home h;
  // Started with a soft limit far below the connections that follow.
  rlimit low = given;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  test::Agent agent(h.environment(test::modelsDir()));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &given), 0);
  ASSERT_TRUE(agent.waitForLine(std::regex("^listening on "))) << agent.stderrText();

  std::vector<std::unique_ptr<Trickler>> tricklers;
  for (int i = 0; i < kTricklers; ++i) tricklers.push_back(std::make_unique<Trickler>(h.port));
  // One byte a second on each: never silent for the idle time.
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      for (auto& t : tricklers) t->send("p");
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 8; ++i) EXPECT_EQ(test::call(h.port, "GET", "/status").status, 200);
  int open = 0;
  for (auto& t : tricklers) open += t->closed() ? 0 : 1;
  EXPECT_EQ(open, kTricklers) << "/status was answered only once tricklers had gone";

  // The head's deadline closes them, while they still send.
  EXPECT_TRUE(test::waitUntil(
      [&] {
        for (auto& t : tricklers) {
          if (!t->closed()) return false;
        }
        return true;
      },
      60s));
  stop = true;
  sender.join();
  EXPECT_EQ(test::call(h.port, "GET", "/status").status, 200);
}

}  // namespace
}  // namespace quorvin
