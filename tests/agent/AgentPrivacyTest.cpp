// Only the account that runs the agent reaches what it keeps: another local
// account (a child that has become "nobody") gets no answer from the API and
// cannot have a folder indexed, and the data folder with every file in it
// is the owner's alone, also one that an earlier run left open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "catalog/Catalog.h"
#include "indexer/VolumeInfo.h"
#include "support/ForkedChild.h"
#include "support/IndexerFixture.h"
#include "support/RunningAgent.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

constexpr uid_t kNobody = 65534;

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

using test::waitForStatus;

// The folder "nobody" names holds the owner's private photos; the agent,
// which could read them, must not do so on its word.
TEST(AgentPrivacy, AnotherAccountGetsNoAnswerAndNoFolderIndexed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can become another account";
  test::Home h;
  const fs::path secret = VolumeInfo::resolvedPath(h.home / "Secret");
  test::writeDistinctPhotos(secret, "s", 2);
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  for (const auto& entry : fs::directory_iterator(secret)) ::chmod(entry.path().c_str(), 0600);
  test::Agent agent(h.environment(test::modelsDir()));
  ASSERT_TRUE(agent.waitForLine(std::regex("^listening on "), 120s)) << agent.stderrText();
  const json body = {{"folder", secret.string()}};

  EXPECT_EQ(test::inChild([&] {
              ASSERT_EQ(::setresgid(kNobody, kNobody, kNobody), 0);
              ASSERT_EQ(::setresuid(kNobody, kNobody, kNobody), 0);
              for (const auto& [method, target, sent] :
                   std::vector<std::tuple<std::string, std::string, std::string>>{
                       {"GET", "/status", ""}, {"POST", "/index", body.dump()}, {"GET", "/thumb?i=1", ""}}) {
                test::Answer answer = test::call(h.port, method, target, sent);
                EXPECT_EQ(answer.status, 403) << method << " " << target << ": " << answer.body;
                EXPECT_EQ(answer.json, json({{"error", "forbidden"}})) << target;
              }
            }),
            0);

  // The owner sees nothing started, then is served as before.
  test::Answer status = test::call(h.port, "GET", "/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json["folder"], "");
  EXPECT_EQ(status.json["files"], 0);
  EXPECT_FALSE(fs::exists(h.data / "last_folder.txt"));
  EXPECT_EQ(test::call(h.port, "POST", "/index", body.dump()).json, json({{"ok", true}}));
  waitForStatus(h.port, [](const json& s) { return s["state"] != "indexing" && s["files"] == 2; });
  agent.terminate();
  EXPECT_EQ(agent.stderrText().find("akun di ujung lain"), std::string::npos) << "no lookup failed";
}

// Every entry under the data folder, with no group or other bits.
void expectPrivateTree(const fs::path& data) {
  EXPECT_EQ(modeOf(data), 0700u);
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    const mode_t mode = modeOf(entry.path());
    EXPECT_EQ(mode & 077, 0u) << entry.path() << " has mode " << std::oct << mode;
    ++files;
  }
  EXPECT_GT(files, 0u);
}

// An earlier run left the folder 0755 and its files 0644; this one runs
// under a umask that takes nothing away, and makes every kind of file.
TEST(AgentPrivacy, TheDataFolderAndEveryFileInItAreTheOwnersAlone) {
  test::Home h;
  const fs::path photos = VolumeInfo::resolvedPath(h.home / "Photos");
  test::writeDistinctPhotos(photos, "p", 2);
  { Catalog seed(h.catalog); }
  test::writeFile(h.data / "settings.json", "{}");
  test::writeFile(h.data / "users-notes.txt", "not the agent's");
  fs::create_directories(h.data / "thumbs");
  test::writeFile(h.data / "thumbs" / "99.jpg", "old");
  for (const auto& entry : fs::recursive_directory_iterator(h.data))
    ::chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  ::chmod(h.data.c_str(), 0755);

  const mode_t mask = ::umask(0);
  test::Agent agent(h.environment(test::modelsDir()));
  ::umask(mask);
  ASSERT_TRUE(agent.waitForLine(std::regex("^listening on "), 120s)) << agent.stderrText();
  auto tightened = agent.waitForLine(std::regex("^folder data "), 1s);
  ASSERT_TRUE(tightened);
  EXPECT_TRUE(std::regex_match(*tightened, std::regex("folder data " + h.data.string() +
                                                      " bisa dibaca akun lain — kini hanya untuk pemiliknya "
                                                      "\\([0-9]+ berkas dan folder diperketat\\)")))
      << *tightened;
  EXPECT_EQ(modeOf(h.data / "users-notes.txt"), 0644u) << "not the agent's to change";
  fs::remove(h.data / "users-notes.txt");

  EXPECT_EQ(test::call(h.port, "POST", "/index", json({{"folder", photos.string()}}).dump()).json, json({{"ok", true}}));
  waitForStatus(h.port, [](const json& s) { return s["state"] != "indexing" && s["files"] == 2; });
  EXPECT_EQ(test::call(h.port, "POST", "/settings", json({{"faceScan", false}}).dump()).status, 200);
  EXPECT_EQ(test::call(h.port, "POST", "/feedback", json({{"q", "laut"}, {"i", 1}}).dump()).status, 200);
  EXPECT_EQ(test::call(h.port, "POST", "/stats/consent", json({{"consent", true}}).dump()).status, 200);
  EXPECT_EQ(test::call(h.port, "GET", "/thumb?i=1").status, 200);
  // An export elsewhere is the user's to share: it gets what the umask gives.
  const fs::path exported = h.dir / "export";
  fs::create_directories(exported);
  EXPECT_EQ(test::call(h.port, "POST", "/catalog/export", json({{"dir", exported.string()}}).dump()).status, 200);
  agent.terminate();

  for (const char* name : {"catalog.sqlite-wal", "catalog.sqlite-shm", "settings.json", "last_folder.txt",
                           "feedback.jsonl", "agent.lock", "thumbs/1.jpg"})
    EXPECT_TRUE(fs::exists(h.data / name)) << name;
  expectPrivateTree(h.data);
  ASSERT_EQ(std::distance(fs::directory_iterator(exported), fs::directory_iterator()), 1);
  EXPECT_EQ(modeOf(fs::directory_iterator(exported)->path()), 0644u);
}

// A folder that does not exist yet is made 0700, whatever the umask.
TEST(AgentPrivacy, ANewDataFolderIsMadePrivate) {
  test::Home h;
  fs::remove_all(h.home / ".local");
  const mode_t mask = ::umask(0);
  test::Agent agent(h.environment(test::modelsDir()));
  ::umask(mask);
  ASSERT_TRUE(agent.waitForLine(std::regex("^listening on "), 120s)) << agent.stderrText();
  agent.terminate();
  EXPECT_EQ(agent.stderrText().find("folder data "), std::string::npos) << "nothing to tighten";
  EXPECT_EQ(modeOf(h.home / ".local"), 0777u) << "the folders above are the user's";
  expectPrivateTree(h.data);
}

}  // namespace
}  // namespace quorvin
