// The agent executable started as its parent would start it: an environment
// pointing at temporary folders, its standard error read line by line, its
// port connected to.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent/CatalogRecovery.h"
#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"
#include "catalog/TrashStore.h"
#include "indexer/VolumeInfo.h"
#include "support/RunningAgent.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Agent;
using test::ask;
using test::Home;

// The names of the catalog's items on the volume, read without changing it.
std::vector<std::string> namesOn(const fs::path& catalog, const std::string& volume) {
  std::vector<std::string> names;
  sqlite3* db = nullptr;
  // The read-only flag keeps this helper from creating the file or changing it. If the open fails,
  // the list is returned empty, so a comparison with expected names then fails in the caller.
  if (sqlite3_open_v2(catalog.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    // A failed prepare, for example on a catalog without an items table, leaves the statement
    // null. The loop condition tests for that, and finalizing a null statement does nothing.
    sqlite3_prepare_v2(db, "SELECT name FROM items WHERE volume_uuid = ? ORDER BY name", -1, &statement, nullptr);
    sqlite3_bind_text(statement, 1, volume.c_str(), -1, SQLITE_TRANSIENT);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
  }
  // Closed on both paths, because SQLite can hand back a handle even when the open fails, and that
  // handle has to be released too.
  sqlite3_close(db);
  return names;
}

// The whole of standard error is compared, so the agent may print nothing else before it gives up.
// All three model entries are absent and must be named in this order.
TEST(AgentLaunch, AnEmptyModelsFolderEndsWithStatus3AndNamesTheMissingFiles) {
  Home h;
  Agent agent(h.environment(h.emptyModels));
  EXPECT_EQ(agent.exitStatus(), 3);
  EXPECT_EQ(agent.stderrText(), "[agent] model belum lengkap di " + h.emptyModels.string() +
                                    " — hilang: siglip2_image.onnx, siglip2_text_q.onnx, siglip2_tokenizer\n");
}

// The order of the steps is read from the order of the three expected lines: recovery, then remap,
// then the models check. Ending at the models check with status 3 leaves the catalog as the first
// two steps made it, with no engine having touched it.
TEST(AgentLaunch, RecoversTheCatalogAndAppliesTheRemapBeforeBuildingTheEngine) {
  Home h;
  // A backup whose items lie on a disk of another machine, and a catalog of garbage.
  {
    // This catalog is only the source of the backup. It lies outside the data folder, and the
    // block closes it before the agent starts.
    Catalog origin(h.dir / "origin" / "catalog.sqlite");
    origin.trash().upsertVolume("OLD-DISK", "Macintosh HD", std::string("/"));
    origin.items().upsertItem(
        {"OLD-DISK", "/Users/a/beach.jpg", Catalog::Kind::photo, 1'700'000'000, 10, {}, "", "", 0, "", ""});
    origin.copy(h.data / "catalog-backup.sqlite");
  }
  // Bytes that do not begin with SQLite's header, so the file cannot be taken for a database.
  test::writeFile(h.catalog, std::string(4096, 'x'));
  test::writeFile(h.data / "remap-root.txt", "OLD-DISK\n");
  // Models with the text encoder missing.
  const fs::path models = h.dir / "models";
  // With the image model and the tokenizer present, the list of missing files must shrink to the
  // one text model.
  test::writeFile(models / "siglip2_image.onnx", "x");
  fs::create_directories(models / "siglip2_tokenizer");

  // The agent prints a line of its own when it has to tighten a data folder that others can read.
  // That line would break the comparison of the whole standard error below.
  h.makePrivate();
  Agent agent(h.environment(models));
  EXPECT_EQ(agent.exitStatus(), 3);
  // The volume that holds the home folder is the target of the remap, so its name belongs in the
  // expected text and its id in the last check.
  const VolumeInfo home = *VolumeInfo::forPath(h.home);
  EXPECT_EQ(agent.stderrText(),
            "[agent] katalog rusak — dipulihkan dari salinan cadangan\n"
            "[agent] katalog dari Mac lain: disk internal dipindah ke " +
                home.name() + "\n[agent] model belum lengkap di " + models.string() +
                " — hilang: siglip2_text_q.onnx\n");
  const std::vector<fs::path> damaged = test::brokenFilesBeside(h.catalog);
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(test::readFile(damaged.front()), std::string(4096, 'x'));
  EXPECT_FALSE(fs::exists(h.data / "remap-root.txt"));
  // The photo exists only in the backup and was recorded there on OLD-DISK. Finding it under the
  // home volume's id therefore proves both the restore and the remap.
  EXPECT_EQ(namesOn(h.catalog, home.uuid()), std::vector<std::string>{"beach.jpg"});
}

TEST(AgentLaunch, ACatalogThatCannotBeReadStopsTheAgentAndStaysWhereItIs) {
  Home h;
  test::writeFile(h.data / "catalog-backup.sqlite", "");
  sqlite3* holder = nullptr;
  // This connection stays open while the agent runs, because the lock taken below lasts only as
  // long as its transaction.
  ASSERT_EQ(sqlite3_open(h.catalog.c_str(), &holder), SQLITE_OK);
  // Writing a table gives the file real content. A zero-length catalog would be judged by other
  // rules than a locked one.
  ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  // Read before the lock is taken: closing any descriptor of the file drops
  // this process's locks on it.
  const std::string before = test::readFile(h.catalog);
  // BEGIN EXCLUSIVE takes the lock at once instead of at the first write, so the agent cannot even
  // read the file and gets "database is locked".
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  h.makePrivate();
  Agent agent(h.environment(h.emptyModels));
  EXPECT_EQ(agent.exitStatus(), 3);
  // Released only after the agent has exited, and before the file is read again for the
  // comparison.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(agent.stderrText(),
            "[agent] katalog tidak bisa dibuka (database is locked) — katalog dibiarkan apa adanya, agent berhenti\n")
      << "and no engine was built";
  EXPECT_EQ(test::readFile(h.catalog), before);
  EXPECT_TRUE(test::brokenFilesBeside(h.catalog).empty());
}

// A catalog in rollback-journal mode (a compacted copy put back in place, as
// a user restores a backup) is switched to WAL and opens; its frames are in
// the index and its items are found.
TEST(AgentLaunch, StartsOnACatalogCopiedBackFromABackup) {
  Home h;
  {
    Catalog origin(h.dir / "origin" / "catalog.sqlite");
    origin.trash().upsertVolume("DISK", "Disk", std::string("/"));
    // A single 1 among 768 zeros gives a vector of length 1.
    std::vector<float> embedding(768, 0.0f);
    embedding[0] = 1.0f;
    origin.items().upsertItem({.volumeUUID = "DISK",
                               .relativePath = "/photos/pantai-kuta.jpg",
                               .kind = Catalog::Kind::photo,
                               .mtime = 1'700'000'000,
                               .size = 10,
                               .frames = {{-1, embedding}}});
    origin.copy(h.catalog);
  }
  // Bytes 18 and 19 of a SQLite header are the write and read versions: 1 and 1 mean a rollback
  // journal, 2 and 2 mean WAL. The check here makes sure that the start has something to switch.
  const std::string header = test::readFile(h.catalog).substr(18, 2);
  ASSERT_EQ(header, std::string("\x01\x01")) << "the copy is in rollback-journal mode";

  Agent agent(h.environment(test::modelsDir()));
  std::optional<std::string> ready = agent.waitForLine(std::regex("^engine ready in "));
  ASSERT_TRUE(ready) << agent.stderrText();
  // The count in the ready line shows that the one frame stored above was loaded from the copied
  // file.
  EXPECT_TRUE(std::regex_search(*ready, std::regex(" · 1 frames · "))) << *ready;
  ASSERT_TRUE(agent.waitForLine(std::regex("^listening on ")));
  EXPECT_EQ(test::readFile(h.catalog).substr(18, 2), std::string("\x02\x02")) << "now in WAL mode";

  const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n";
  // One target finds the photo through a query and the other by listing. A result of 0 from rfind
  // with start 0 means that the answer begins with the status line.
  for (const char* target : {"/search?q=pantai", "/browse"}) {
    const std::string answer = ask(h.port, std::string("GET ") + target + " HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("pantai-kuta.jpg"), std::string::npos) << target << ": " << answer;
  }
}

// The one full start: the engine is built from the generated models, the
// last folder is scanned again and the router answers. A second
// agent on the same data folder is refused, and one on another data folder
// cannot listen on the taken port.
TEST(AgentLaunch, BuildsTheEngineResumesTheLastFolderAndListens) {
  Home h;
  const fs::path photos = h.dir / "photos";
  fs::create_directories(photos);
  // The blanks and the line end around the path make the trimming visible: the later check expects
  // the bare path in this file.
  test::writeFile(h.data / "last_folder.txt", "  " + photos.string() + "\n");
  // The choice stored here must show up at the end of the ready line as "gpu".
  test::writeFile(h.data / "encoder-bench.json", R"({"use": "gpu", "coreml": true})");
  // The agent saves its settings indented over several lines, so even a rewrite with the same
  // values would change these bytes and fail the later comparison.
  test::writeFile(h.data / "settings.json", R"({"faceScan": false, "kept": [1, 2]})");

  Agent agent(h.environment(test::modelsDir()));
  std::optional<std::string> ready = agent.waitForLine(std::regex("^engine ready in "));
  ASSERT_TRUE(ready) << agent.stderrText();
  EXPECT_TRUE(std::regex_match(*ready, std::regex("engine ready in [0-9]+ ms · 0 frames · model gambar di gpu")))
      << *ready;
  const std::string address = "http://127.0.0.1:" + std::to_string(h.port);
  // The loose pattern only waits for the agent to listen, and the test cannot go on without it.
  // The next line then matches the same output again, this time with the exact address.
  ASSERT_TRUE(agent.waitForLine(std::regex("^listening on ")));
  EXPECT_TRUE(agent.waitForLine(std::regex("^listening on " + address + "$")));

  const std::string host = "Host: 127.0.0.1:" + std::to_string(h.port) + "\r\n";
  std::string answer = ask(h.port, "GET /nowhere HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
  // The expected body is 21 characters long. The size is tested first because a shorter answer
  // would make the subtraction wrap round and substr throw.
  EXPECT_TRUE(answer.size() > 21 && answer.substr(answer.size() - 21) == R"({"error":"not found"})") << answer;

  EXPECT_EQ(test::readFile(h.data / "last_folder.txt"), photos.string()) << "the trimmed last folder is scanned again";
  EXPECT_EQ(test::readFile(h.data / "settings.json"), R"({"faceScan": false, "kept": [1, 2]})")
      << "read, not rewritten";

  {
    // Refused before it touches anything: a pending remap stays pending.
    test::writeFile(h.data / "remap-root.txt", "OLD-DISK");
    Home other;
    // The environment comes from the first home, so the data folder is the one in use, while the
    // models folder is empty. Status 1 instead of 3 then shows that the refusal comes before the
    // models check.
    std::vector<std::string> env = h.environment(other.emptyModels);
    // This relies on the port being the last entry that environment() returns. Another entry
    // placed after it would be overwritten here, and the agent would keep the old port.
    env.back() = "QUORVIN_PORT=" + std::to_string(other.port);
    Agent second(env);
    EXPECT_EQ(second.exitStatus(), 1);
    EXPECT_EQ(second.stderrText(),
              "[agent] agent lain sudah berjalan dengan folder data " + h.data.string() + " — agent ini berhenti\n");
    EXPECT_EQ(test::readFile(h.data / "remap-root.txt"), "OLD-DISK");
    fs::remove(h.data / "remap-root.txt");
  }
  {
    // Its own data folder, the same port.
    Home other;
    // The padding serves as a probe: a scan would write the path back trimmed, so finding the same
    // text afterwards shows that the missing folder was not taken up.
    const std::string gone = "  " + (other.dir / "gone").string() + "\n";
    test::writeFile(other.data / "last_folder.txt", gone);
    std::vector<std::string> env = other.environment(test::modelsDir());
    // Here the data folder is free and only the port is taken, so the agent gets as far as
    // building its engine and fails when it tries to listen.
    env.back() = "QUORVIN_PORT=" + std::to_string(h.port);
    Agent third(env);
    EXPECT_NE(third.exitStatus(), 0);
    std::string text = third.stderrText();
    EXPECT_NE(text.find("engine ready in "), std::string::npos) << text;
    EXPECT_NE(text.find("[agent] cannot listen on 127.0.0.1:" + std::to_string(h.port) + ": "), std::string::npos)
        << text;
    EXPECT_EQ(text.find("listening on"), std::string::npos) << text;
    EXPECT_EQ(test::readFile(other.data / "last_folder.txt"), gone) << "a folder that is gone is not scanned";
  }

  // Stopped last, because the two cases above need this agent to hold its data folder and its
  // port.
  agent.terminate();
}

TEST(AgentLaunch, TheLastFolderOnADiskThatIsAwayIsNotScannedAtStart) {
  struct Case {
    const char* name;
    bool mountPathKept;  // the agent was not running when the disk went away
  };
  for (const Case& c : {Case{"the catalog still has the disk's mount point", true},
                        Case{"the disk was seen leaving", false}}) {
    SCOPED_TRACE(c.name);
    Home h;
    // The empty mount point left on the system disk.
    const fs::path mountPoint = h.dir / "disk";
    const fs::path folder = mountPoint / "Photos";
    // In the first case the remembered folder exists on the system disk beneath the empty mount
    // point; in the second only the mount point does. Either way the path exists, so a plain test
    // for existence would let the scan start.
    fs::create_directories(c.mountPathKept ? folder : mountPoint);
    const fs::path last = c.mountPathKept ? folder : mountPoint;
    {
      // The temporary folder is recorded as the mount point of DISK-UUID although no such disk is
      // mounted there. The block closes the catalog before the agent opens it.
      Catalog catalog(h.catalog);
      catalog.trash().upsertVolume("DISK-UUID", "Disk", mountPoint.string());
      catalog.items().upsertItem({.volumeUUID = "DISK-UUID", .relativePath = "/Photos/a.jpg", .mtime = 1, .size = 1});
      if (!c.mountPathKept) catalog.trash().setVolumeOffline("DISK-UUID");
    }
    test::writeFile(h.data / "last_folder.txt", last.string());

    Agent agent(h.environment(test::modelsDir()));
    EXPECT_TRUE(agent.waitForLine(
        std::regex("^folder terakhir " + last.string() + " ada di disk yang tidak terpasang — tidak di-scan$")))
        << agent.stderrText();
    ASSERT_TRUE(agent.waitForLine(std::regex("^listening on ")));
    test::Answer status = test::call(h.port, "GET", "/status");
    // The volume must be reported offline in both cases, also where the catalog had not been told
    // that the disk left. Its one item is still counted.
    EXPECT_EQ(status.json["volumes"].dump(), R"([{"name":"Disk","online":false,"items":1}])") << status.body;
    // The agent has to end before the test opens the same catalog itself.
    agent.terminate();
    std::vector<std::string> volumes;
    {
      Catalog catalog(h.catalog);
      for (const auto& volume : catalog.trash().volumes()) volumes.push_back(volume.uuid);
    }
    EXPECT_EQ(volumes, std::vector<std::string>{"DISK-UUID"}) << "no volume recorded for the mount point's disk";
    EXPECT_EQ(test::readFile(h.data / "last_folder.txt"), last.string()) << "kept for when the disk is back";
  }
}

}  // namespace
}  // namespace quorvin
