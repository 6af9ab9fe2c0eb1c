// A start after the agent died while reading a file: the file is recorded
// unreadable instead of read again, the others are indexed, and it is tried
// once more only when it changes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "agent/Startup.h"
#include "indexer/UnreadableFiles.h"
#include "indexer/VolumeInfo.h"
#include "support/ForkedChild.h"
#include "support/IndexerFixture.h"
#include "support/RunningAgent.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

using test::waitForStatus;

int linesWith(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(AgentCrashJournal, AFileTheAgentDiedOnIsSkippedAtStartAndTriedAgainOnceChanged) {
  test::Home h;
  const fs::path photos = VolumeInfo::resolvedPath(h.home / "Photos");
  test::writeDistinctPhotos(photos, "p", 2);
  // A good picture: only the journal keeps it from being indexed.
  test::writePicture(photos / "crash.jpg", "gradient:red-white", "96x64");
  const fs::path crash = photos / "crash.jpg";
  test::writeFile(h.data / "last_folder.txt", photos.string());
  test::writeFile(h.data / "settings.json", R"({"faceScan": false})");

  // An agent process dies while it reads the file.
  const auto version = UnreadableFiles::versionOf(crash);
  ASSERT_TRUE(version);
  EXPECT_EQ(test::inChild([&] {
              UnreadableFiles files(h.data);
              auto reading = files.reading(crash, *version);
              std::abort();
            }),
            128 + SIGABRT);

  const auto ready = [](const json& s) { return s["state"] == "ready"; };
  {
    test::Agent agent(h.environment(test::modelsDir()));
    ASSERT_TRUE(agent.waitForLine(std::regex("^listening on "))) << agent.stderrText();
    json s = waitForStatus(h.port, [&](const json& s) { return ready(s) && s["files"] == 2; });
    EXPECT_EQ(s["errors"], 0);
    agent.terminate();
    const std::string log = agent.stderrText();
    EXPECT_EQ(linesWith(log, "crash.jpg"), 1) << log;
    EXPECT_NE(log.find("[agent] berkas tidak terbaca, dilewati sampai berubah: " + crash.string() + " (" +
                       UnreadableFiles::kStoppedCause + ")\n"),
              std::string::npos)
        << log;
  }
  EXPECT_NE(test::readFile(h.data / UnreadableFiles::kRecordName).find(crash.string()), std::string::npos);

  {
    // The next start neither reads it nor says anything of it; a rescan
    // neither. Touched, it is read once more.
    test::Agent agent(h.environment(test::modelsDir()));
    ASSERT_TRUE(agent.waitForLine(std::regex("^listening on "))) << agent.stderrText();
    waitForStatus(h.port, [&](const json& s) { return ready(s) && s["files"] == 2; });
    EXPECT_EQ(test::call(h.port, "GET", "/rescan").status, 200);
    waitForStatus(h.port, [&](const json& s) { return ready(s) && s["files"] == 2; });
    const time_t touched = static_cast<time_t>(version->mtime) + 60;
    struct timespec later[2] = {{touched, 0}, {touched, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, crash.c_str(), later, 0), 0);
    EXPECT_EQ(test::call(h.port, "GET", "/rescan").status, 200);
    waitForStatus(h.port, [&](const json& s) { return ready(s) && s["files"] == 3; });
    agent.terminate();
    const std::string log = agent.stderrText();
    EXPECT_EQ(linesWith(log, "crash.jpg"), 0) << log;
  }
}

TEST(AgentCrashJournal, AFileThatKillsItsReaderCostsThatFileAloneAcrossRestarts) {
  test::Home h;
  const fs::path photos = VolumeInfo::resolvedPath(h.home / "Photos");
  test::writeDistinctPhotos(photos, "p", 3);
  const fs::path bad = photos / "bad.jpg";
  test::writeFile(bad, "quorvin-reader-test:crash\n");
  test::writeFile(h.data / "last_folder.txt", photos.string());
  test::writeFile(h.data / "settings.json", R"({"faceScan": false})");
  std::vector<std::string> environment = h.environment(test::modelsDir());
  environment.push_back("QUORVIN_READER_TEST_HOOKS=1");

  const auto indexed = [](const json& s) { return s["state"] == "ready" && s["files"] == 3; };
  for (int start = 0; start < 2; ++start) {
    test::Agent agent(environment);
    ASSERT_TRUE(agent.waitForLine(std::regex("^listening on "))) << agent.stderrText();
    json s = waitForStatus(h.port, indexed);
    // The scan that met it says so; the next one has nothing to say.
    EXPECT_EQ(s["errors"], start == 0 ? 1 : 0);
    if (start == 1) {
      EXPECT_EQ(test::call(h.port, "GET", "/rescan").status, 200);
      waitForStatus(h.port, indexed);
    }
    agent.terminate();
    const std::string log = agent.stderrText();
    // Recorded at the first start with one line; passed over in silence after.
    EXPECT_EQ(linesWith(log, "bad.jpg"), start == 0 ? 1 : 0) << log;
    if (start == 0) {
      EXPECT_NE(log.find("berkas tidak terbaca, dilewati sampai berubah: " + bad.string()), std::string::npos) << log;
    }
  }
  EXPECT_NE(test::readFile(h.data / UnreadableFiles::kRecordName).find(bad.string()), std::string::npos);
}

TEST(AgentCrashJournal, AStopAskedForIsNoCrash) {
  test::TempDir dir;
  const fs::path file = dir / "photo.jpg";
  test::writeFile(file, "bytes");
  const auto version = UnreadableFiles::versionOf(file);
  ASSERT_TRUE(version);
  // The agent's handling of SIGTERM, in a process stopped while it reads.
  EXPECT_EQ(test::inChild([&] {
              UnreadableFiles files(dir.path());
              auto reading = files.reading(file, *version);
              forgetReadingsOnStop();
              ::raise(SIGTERM);
              ::_exit(0);
            }),
            128 + SIGTERM);
  test::StderrCapture capture;
  UnreadableFiles files(dir.path());
  EXPECT_FALSE(files.recorded(file, *version));
  EXPECT_EQ(capture.finish(), "");
}

}  // namespace
}  // namespace quorvin
