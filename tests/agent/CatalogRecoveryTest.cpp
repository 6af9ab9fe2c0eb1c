// The start-up's work on the data folder, on real files: the catalog's
// health probe and recovery, and the disk remap.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent/CatalogRecovery.h"
#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"
#include "catalog/OrganiserStore.h"
#include "catalog/PeopleStore.h"
#include "catalog/TrashStore.h"
#include "indexer/VolumeInfo.h"
#include "support/CatalogAccess.h"
#include "support/TestSupport.h"

namespace quorvin {
namespace {

namespace fs = std::filesystem;

// These are whole lines with their line ends. The tests compare them with everything captured, so
// one extra message fails a case.
const std::string kRestoredLine = "[agent] katalog rusak — dipulihkan dari salinan cadangan\n";
const std::string kStartedEmptyLine =
    "[agent] katalog rusak dan tidak ada salinan yang sehat — mulai dari awal, folder akan di-scan ulang\n";
// Long enough for two pages of 4096 bytes but without a SQLite header, so it is damage of the kind
// that is no database at all.
const std::string kGarbage = std::string(8192, 'g');

fs::path suffixed(fs::path file, const char* suffix) {
  // The += of a path appends plain text, where / would add a folder level. "catalog.sqlite" and
  // "-wal" thus give "catalog.sqlite-wal", the name SQLite itself uses.
  file += suffix;
  return file;
}

// A closed catalog holding one item of that name on the volume "disk".
void makeCatalog(const fs::path& file, const std::string& itemName, const std::string& volume = "disk") {
  // The local object closes the catalog when the function returns, so callers may then read or
  // overwrite the file as plain bytes.
  Catalog catalog(file);
  catalog.trash().upsertVolume(volume, "Disk", std::string("/media/u/Disk"));
  catalog.items().upsertItem(
      {volume, "/photos/" + itemName, Catalog::Kind::photo, 1'700'000'000, 10, {}, "", "", 0, "", ""});
}

// A backup as the backup job writes it, made from a catalog elsewhere.
void makeBackup(const fs::path& backup, const std::string& itemName) {
  // For <dir>/data/catalog-backup.sqlite this gives <dir>/origin/catalog.sqlite. Keeping the
  // source out of the data folder means it cannot be mistaken for something recovery left there.
  const fs::path origin = backup.parent_path().parent_path() / "origin" / "catalog.sqlite";
  makeCatalog(origin, itemName);
  // The temporary catalog lives only for this statement, so both files are closed before recovery
  // looks at the backup.
  Catalog(origin).copy(backup);
}

// Runs SQL on its own connection to the file.
void execSQL(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // A failed ASSERT leaves only this helper; the calling test records the failure and carries on.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  // SQLite allocates the message, so it must be released with sqlite3_free, which accepts null
  // when there was no error.
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

// The item names in a catalog file, read without changing it.
std::vector<std::string> itemNames(const fs::path& file) {
  std::vector<std::string> names;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // A lambda without captures can serve as the C callback, so the list travels through the void
    // pointer. Returning 0 asks for the next row. A failing query is not reported: the caller gets
    // the rows read so far.
    sqlite3_exec(
        db, "SELECT name FROM items ORDER BY name",
        [](void* out, int, char** values, char**) {
          static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "");
          return 0;
        },
        &names, nullptr);
  }
  sqlite3_close(db);
  return names;
}

// Overwrites the second page of a closed catalog, so that it still opens as
// a database but its quick check fails.
void corruptSecondPage(const fs::path& file) {
  std::string bytes = test::readFile(file);
  // More than two full pages must exist, or the loop below would write past the end of the string.
  ASSERT_GT(bytes.size(), 8192u);
  // With pages of 4096 bytes, offsets 4096 to 8191 are page 2. Page 1, which holds the header,
  // stays intact, so the file still opens.
  for (size_t i = 4096; i < 8192; ++i) bytes[i] = '\x55';
  test::writeFile(file, bytes);
}

// The paths are built from the members declared above them, so the order of declaration matters:
// dir before data, and data before the two files. Each object has its own temporary folder, which
// keeps the cases apart.
struct Folder {
  test::TempDir dir;
  fs::path data = dir / "data";
  fs::path catalog = data / "catalog.sqlite";
  fs::path backup = data / "catalog-backup.sqlite";
  Folder() { fs::create_directories(data); }
  std::vector<fs::path> brokenFiles() const { return test::brokenFilesBeside(catalog); }
  // Where the last damaged catalog is set aside.
  fs::path broken() const { return data / "catalog.sqlite.broken"; }
};

RecoveryOutcome recoverLogging(const fs::path& catalog, std::string& logged) {
  // The capture must begin before recovery runs and be finished before the result is compared, so
  // that messages of the test itself do not mix with the agent's.
  test::StderrCapture capture;
  RecoveryOutcome outcome = recoverCatalog(catalog);
  logged = capture.finish();
  return outcome;
}

// Each case prepares a folder, names the expected outcome and the exact text logged, and then
// inspects the files. An empty line means that recovery must say nothing. The loop at the end adds
// checks that hold for every case, above all that the backup keeps its bytes.
TEST(CatalogRecovery, MovesADamagedCatalogAsideAndRestoresAHealthyBackup) {
  struct Case {
    const char* what;
    std::function<void(Folder&)> setup;
    RecoveryOutcome outcome;
    std::string line;
    std::function<void(Folder&)> check;
  };
  const std::vector<Case> cases = {
      {"no catalog file: nothing happens", [](Folder&) {}, RecoveryOutcome::untouched, "",
       [](Folder& f) {
         EXPECT_FALSE(fs::exists(f.catalog));
         EXPECT_TRUE(f.brokenFiles().empty());
       }},
      {"a healthy catalog stays as it is", [](Folder& f) { makeCatalog(f.catalog, "mine.jpg"); },
       RecoveryOutcome::untouched, "",
       [](Folder& f) {
         EXPECT_EQ(itemNames(f.catalog), std::vector<std::string>{"mine.jpg"});
         EXPECT_TRUE(f.brokenFiles().empty());
       }},
      {"a catalog whose agent was killed, its log not yet applied, is healthy",
       [](Folder& f) {
         // Output still buffered at the fork would exist in both processes, so it is flushed
         // first.
         std::fflush(nullptr);
         pid_t pid = ::fork();
         if (pid == 0) {
           // Closing the catalog would write its log into the main file and remove the log. The
           // object is therefore leaked, and _exit skips the destructors, which leaves the new row
           // in the -wal file as a killed agent would.
           auto* catalog = new Catalog(f.catalog);  // never closed
           catalog->trash().upsertVolume("disk", "Disk", std::string("/media/u/Disk"));
           catalog->items().upsertItem(
               {"disk", "/photos/late.jpg", Catalog::Kind::photo, 1'700'000'000, 10, {}, "", "", 0, "", ""});
           ::_exit(0);
         }
         ::waitpid(pid, nullptr, 0);
         // Without a log on disk this case would only repeat the healthy one before it.
         ASSERT_GT(fs::file_size(suffixed(f.catalog, "-wal")), 0u);
       },
       RecoveryOutcome::untouched, "",
       [](Folder& f) {
         EXPECT_EQ(itemNames(f.catalog), std::vector<std::string>{"late.jpg"});
         EXPECT_TRUE(f.brokenFiles().empty());
       }},
      {"garbage without a backup: moved aside, start empty", [](Folder& f) { test::writeFile(f.catalog, kGarbage); },
       RecoveryOutcome::startedEmpty, kStartedEmptyLine,
       [](Folder& f) {
         // Recovery only clears the path; it does not put an empty catalog there itself.
         EXPECT_FALSE(fs::exists(f.catalog));
         EXPECT_EQ(test::readFile(f.broken()), kGarbage);
       }},
      {"garbage with a healthy backup: restored, the backup unchanged",
       [](Folder& f) {
         test::writeFile(f.catalog, kGarbage);
         makeBackup(f.backup, "saved.jpg");
       },
       RecoveryOutcome::restored, kRestoredLine,
       [](Folder& f) {
         EXPECT_EQ(test::readFile(f.broken()), kGarbage);
         EXPECT_EQ(itemNames(f.catalog), std::vector<std::string>{"saved.jpg"});
         // No file with this suffix may be left beside the catalog once the restore is done.
         EXPECT_FALSE(fs::exists(suffixed(f.catalog, ".new")));
       }},
      {"garbage with an unhealthy backup: start empty, the backup left alone",
       [](Folder& f) {
         test::writeFile(f.catalog, kGarbage);
         test::writeFile(f.backup, "not a backup either");
       },
       RecoveryOutcome::startedEmpty, kStartedEmptyLine,
       [](Folder& f) {
         EXPECT_FALSE(fs::exists(f.catalog));
         EXPECT_EQ(test::readFile(f.backup), "not a backup either");
       }},
      {"a database whose quick check fails counts as damaged",
       [](Folder& f) {
         makeCatalog(f.catalog, "lost.jpg");
         // Two thousand rows of 100 random bytes add about 200 KB, which takes the file well past
         // the two pages that the corruption step requires.
         execSQL(f.catalog,
                 "CREATE TABLE filler(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                 "WHERE i < 2000) INSERT INTO filler SELECT randomblob(100) FROM n;");
         corruptSecondPage(f.catalog);
         makeBackup(f.backup, "saved.jpg");
       },
       RecoveryOutcome::restored, kRestoredLine,
       [](Folder& f) { EXPECT_EQ(itemNames(f.catalog), std::vector<std::string>{"saved.jpg"}); }},
      {"an earlier damaged set moves whole to a name with its time",
       [](Folder& f) {
         // A set left by an earlier recovery occupies the name that the new damage needs. Its log
         // must move along, or it would lose the file it belongs to.
         test::writeFile(f.data / "catalog.sqlite.broken", "old damage");
         test::writeFile(f.data / "catalog.sqlite.broken-wal", "old wal");
         test::writeFile(f.catalog, kGarbage);
       },
       RecoveryOutcome::startedEmpty, kStartedEmptyLine,
       [](Folder& f) {
         const std::vector<fs::path> all = f.brokenFiles();
         ASSERT_EQ(all.size(), 2u);
         // Digits sort before letters, so "catalog.sqlite.2…" comes ahead of
         // "catalog.sqlite.broken" and the newest damage ends up last.
         EXPECT_EQ(all.back(), f.broken()) << "the latest sorts last";
         EXPECT_EQ(test::readFile(f.broken()), kGarbage);
         EXPECT_FALSE(fs::exists(suffixed(f.broken(), "-wal"))) << "a stale log must not pair with the new file";
         const fs::path older = all.front();
         EXPECT_TRUE(
             std::regex_match(older.filename().string(), std::regex(R"(catalog\.sqlite\.[0-9]{8}-[0-9]{6}\.broken)")))
             << older;
         EXPECT_EQ(test::readFile(older), "old damage");
         // The suffix follows the complete new name, giving a file that ends in ".broken-wal", so
         // the older pair still matches by name.
         EXPECT_EQ(test::readFile(suffixed(older, "-wal")), "old wal");
       }},
      {"the -wal, -shm and -journal files move with the catalog",
       [](Folder& f) {
         test::writeFile(f.catalog, kGarbage);
         // SQLite pairs these files with a database by name alone. If they stayed behind, they
         // would be taken for the restored catalog's own log and journal.
         test::writeFile(suffixed(f.catalog, "-wal"), "wal bytes");
         test::writeFile(suffixed(f.catalog, "-shm"), "shm bytes");
         test::writeFile(suffixed(f.catalog, "-journal"), "journal bytes");
         makeBackup(f.backup, "saved.jpg");
       },
       RecoveryOutcome::restored, kRestoredLine,
       [](Folder& f) {
         EXPECT_EQ(test::readFile(suffixed(f.broken(), "-wal")), "wal bytes");
         EXPECT_EQ(test::readFile(suffixed(f.broken(), "-shm")), "shm bytes");
         EXPECT_EQ(test::readFile(suffixed(f.broken(), "-journal")), "journal bytes");
         EXPECT_FALSE(fs::exists(suffixed(f.catalog, "-wal")));
         EXPECT_FALSE(fs::exists(suffixed(f.catalog, "-shm")));
         EXPECT_FALSE(fs::exists(suffixed(f.catalog, "-journal")));
         EXPECT_EQ(itemNames(f.catalog), std::vector<std::string>{"saved.jpg"});
       }},
      {"a zero-length catalog with a healthy backup counts as damaged",
       [](Folder& f) {
         // An empty file is ambiguous. With a healthy backup at hand it is treated as a loss and
         // restored; the next case has the same empty file without such a backup, and there it is
         // left alone as a new catalog.
         test::writeFile(f.catalog, "");
         makeBackup(f.backup, "saved.jpg");
       },
       RecoveryOutcome::restored, kRestoredLine,
       [](Folder& f) {
         EXPECT_TRUE(fs::exists(f.broken()));
         EXPECT_EQ(fs::file_size(f.broken()), 0u);
         EXPECT_EQ(itemNames(f.catalog), std::vector<std::string>{"saved.jpg"});
       }},
      {"a zero-length catalog without a healthy backup is a new catalog",
       [](Folder& f) {
         test::writeFile(f.catalog, "");
         test::writeFile(f.backup, "junk");
       },
       RecoveryOutcome::untouched, "",
       [](Folder& f) {
         EXPECT_EQ(fs::file_size(f.catalog), 0u);
         EXPECT_TRUE(f.brokenFiles().empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder folder;
    c.setup(folder);
    // An empty string here means that the case has no backup, and the comparison after recovery is
    // then skipped.
    std::string backupBefore = fs::exists(folder.backup) ? test::readFile(folder.backup) : "";
    std::string logged;
    EXPECT_EQ(recoverLogging(folder.catalog, logged), c.outcome);
    EXPECT_EQ(logged, c.line);
    c.check(folder);
    if (!backupBefore.empty()) {
      EXPECT_EQ(test::readFile(folder.backup), backupBefore) << "the backup is never changed";
    }
    // A log beside the backup would show that it had been opened as a live catalog instead of only
    // being read.
    EXPECT_FALSE(fs::exists(suffixed(folder.backup, "-wal")));
  }
}

// The local time as the names of earlier damaged catalogs hold it.
std::string stampOf(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  // The result has a fixed width of 15 characters, such as 20240131-235959, and runs from year to
  // second. Comparing two stamps as text therefore compares their times.
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

TEST(CatalogRecovery, TheLatestDamageIsTheBrokenFileAndEarlierOnesKeepTheirTime) {
  Folder f;
  std::vector<std::pair<std::string, std::string>> setAside;  // stamps before and after each recovery
  // Each round damages the catalog anew, and its recovery pushes the previous .broken file to a
  // name with a time. After three rounds "c" is the .broken file, and "a" and "b" have been
  // archived.
  for (const std::string& damage : {std::string(8192, 'a'), std::string(8192, 'b'), std::string(8192, 'c')}) {
    test::writeFile(f.catalog, damage);
    // One stamp before and one after the call bracket the moment when this damage was set aside,
    // without needing to know the exact second.
    const std::string before = stampOf(std::time(nullptr));
    std::string logged;
    EXPECT_EQ(recoverLogging(f.catalog, logged), RecoveryOutcome::startedEmpty);
    setAside.emplace_back(before, stampOf(std::time(nullptr)));
    EXPECT_EQ(test::readFile(f.broken()), damage);
  }
  const std::vector<fs::path> all = f.brokenFiles();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.back(), f.broken());
  // The earlier two, each named by when it was set aside ("-2" when both
  // were in one second).
  const std::regex archived(R"(catalog\.sqlite\.([0-9]{8}-[0-9]{6})(-[0-9]+)?\.broken)");
  std::vector<std::string> kept;
  // The last entry is the .broken file, which has no time in its name. Writing the bound as i + 1
  // avoids subtracting from an unsigned size.
  for (size_t i = 0; i + 1 < all.size(); ++i) {
    std::smatch match;
    const std::string name = all[i].filename().string();
    ASSERT_TRUE(std::regex_match(name, match, archived)) << name;
    const std::string content = test::readFile(all[i]);
    kept.push_back(content.substr(0, 1));
    // The first letter tells which round made the file. "a" is renamed during the second round,
    // yet its name must fall within the bracket of the first: it carries the time it was set
    // aside, not the time of the rename.
    const auto& [before, after] = setAside.at(content[0] == 'a' ? 0 : 1);
    EXPECT_GE(match[1].str(), before) << name;
    EXPECT_LE(match[1].str(), after) << name;
  }
  // Only the set of survivors matters here, so the letters are sorted instead of relying on the
  // order of two names that may share a second.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "b"}));
}

// A closed catalog of 504 photos with one frame each on the volume "disk",
// the last four deleted again, a tag, a collection and a named person.
void makeRichCatalog(const fs::path& file) {
  Catalog catalog(file);
  catalog.trash().upsertVolume("disk", "Disk", std::string("/media/u/Disk"));
  std::vector<int64_t> ids;
  // Several hundred rows spread the items over many pages, so a single page can be destroyed while
  // most rows stay readable.
  for (int i = 0; i < 504; ++i) {
    ids.push_back(catalog.items().upsertItem({"disk",
                                              "/photos/p" + std::to_string(i) + ".jpg",
                                              Catalog::Kind::photo,
                                              1.7e9 + i,
                                              10 + i,
                                              {{-1, std::vector<float>(16, 0.25f)}},
                                              "",
                                              "",
                                              0,
                                              "",
                                              ""}));
  }
  // Deleting the last four leaves 500 items, although ids up to 504 have been given out. The
  // salvage test uses the gap: the next new item must get 505, not 501.
  catalog.items().deleteItems(std::vector<int64_t>(ids.end() - 4, ids.end()));
  catalog.organiser().addTag("beach", {ids[0]});
  // The call returns a variant. std::get throws if it holds something other than the new id, so a
  // failed creation cannot pass unnoticed.
  catalog.organiser().addToCollection(std::get<int64_t>(catalog.organiser().createCollection("Trip", std::nullopt)),
                                      {ids[1]});
  catalog.people().setPersonName(catalog.people().newPerson(), "Ana");
}

// Overwrites the pages dbstat names for the query, each with 0x55 bytes.
void corruptPages(const fs::path& file, const std::string& pagesQuery) {
  std::vector<int64_t> pages;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // dbstat is SQLite's virtual table that lists which page belongs to which table or index. If the
  // library lacks it, the query fails, no page is found and the assertion below stops the helper.
  sqlite3_exec(
      db, pagesQuery.c_str(),
      [](void* out, int, char** values, char**) {
        static_cast<std::vector<int64_t>*>(out)->push_back(std::stoll(values[0]));
        return 0;
      },
      &pages, nullptr);
  sqlite3_close(db);
  // An empty list would leave the file undamaged, and the test would then examine a healthy
  // catalog.
  ASSERT_FALSE(pages.empty()) << pagesQuery;
  std::string bytes = test::readFile(file);
  for (int64_t page : pages) {
    // Pages are numbered from 1, so page 3 covers bytes 8192 to 12287. The size of 4096 is assumed
    // here and not read from the header.
    for (size_t i = static_cast<size_t>(page - 1) * 4096; i < static_cast<size_t>(page) * 4096; ++i) bytes[i] = '\x55';
  }
  test::writeFile(file, bytes);
}

// Each case destroys the pages of one structure and offers no usable backup, so recovery has to
// copy what it can still read into a new catalog. The cases differ in what is lost: an index, some
// of the items, or the volumes.
TEST(CatalogRecovery, WithoutAHealthyBackupTheReadableRowsAreCarriedOver) {
  const std::string savedLine =
      "[agent] katalog rusak dan tidak ada salinan yang sehat — baris yang masih terbaca diselamatkan: ";
  struct Case {
    const char* what;
    std::string pages;  // dbstat query of the pages to damage
    // The counts expected in the log line. It is empty where the number of surviving rows depends
    // on how many the lost page held.
    std::string summary;
    std::function<void(Catalog&)> check;
  };
  const std::vector<Case> cases = {
      {"an index lost: every row is read from its table", "SELECT pageno FROM dbstat WHERE name='items_mtime'",
       "volumes 1, items 500, frames 500, people 1, collections 1, collection_items 1, item_tags 1",
       [](Catalog& c) {
         // The tag and the collection point at items by id, so finding them intact shows that the
         // links were carried over along with the rows.
         EXPECT_EQ(c.organiser().tagCounts().size(), 1u);
         EXPECT_EQ(c.organiser().collections().front().name, "Trip");
         EXPECT_EQ(CatalogTestAccess::query(c, "SELECT name FROM people", {},
                                            [](const Catalog::Row& r) { return r.text(0); }),
                   std::vector<std::string>{"Ana"});
       }},
      {"a page of items lost: the others kept, the frames of the lost ones dropped",
       "SELECT pageno FROM dbstat WHERE name='items' AND pagetype='leaf' ORDER BY pageno LIMIT 1 OFFSET 3", "",
       [](Catalog& c) {
         // The left join keeps frames that have no item, and the condition then counts just those.
         // A salvaged frame whose item was lost would show up here.
         auto frames = CatalogTestAccess::query(c,
                                                "SELECT COUNT(*) FROM frames f LEFT JOIN items i ON i.id=f.item_id "
                                                "WHERE i.id IS NULL",
                                                {}, [](const Catalog::Row& r) { return r.integer(0); });
         EXPECT_EQ(frames.at(0), 0);
       }},
      {"the volumes lost: the items keep a volume named by its id", "SELECT pageno FROM dbstat WHERE name='volumes'",
       "items 500, frames 500, people 1, collections 1, "
       "collection_items 1, item_tags 1",
       [](Catalog& c) { EXPECT_EQ(c.trash().volumes().at(0).uuid, "disk"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    makeRichCatalog(f.catalog);
    corruptPages(f.catalog, c.pages);
    test::writeFile(f.backup, "a damaged backup");
    // Taken after the corruption, so the comparison below shows that salvaging did not alter the
    // damaged file.
    const std::string damaged = test::readFile(f.catalog);

    std::string logged;
    EXPECT_EQ(recoverLogging(f.catalog, logged), RecoveryOutcome::salvaged);
    // Only the beginning of the line is compared, which leaves room for text after the counts.
    // With an empty summary, the check covers the fixed wording alone.
    EXPECT_EQ(logged.rfind(savedLine + c.summary, 0), 0u) << logged;
    EXPECT_EQ(test::readFile(f.broken()), damaged) << "the damaged file is only read";
    // The rescued rows may not leave a file with this suffix behind once the catalog is in place.
    EXPECT_FALSE(fs::exists(suffixed(f.catalog, ".salvage")));
    EXPECT_EQ(probeCatalog(f.catalog).state, CatalogProbe::State::healthy);

    Catalog catalog(f.catalog);
    const size_t items = itemNames(f.catalog).size();
    if (c.summary.empty()) {
      // One lost leaf page must cost some items but not the bulk of them, so the count has to lie
      // between these bounds.
      EXPECT_GT(items, 100u);
      EXPECT_LT(items, 500u);
    } else {
      EXPECT_EQ(items, 500u);
    }
    c.check(catalog);
    // Ids of the damaged file are never handed out again.
    EXPECT_EQ(
        catalog.items().upsertItem({"disk", "/photos/new.jpg", Catalog::Kind::photo, 1, 1, {}, "", "", 0, "", ""}),
        505);
  }
}

// What a catalog that cannot be read leaves behind: the same file, no
// broken set, and one line.
void expectLeftInPlace(const Folder& f, const std::string& before, const std::string& logged) {
  EXPECT_EQ(test::readFile(f.catalog), before);
  EXPECT_TRUE(f.brokenFiles().empty());
  // The reason in the brackets differs between callers, so the text before it and the text after
  // it are checked separately. Each caller looks for its own reason.
  EXPECT_EQ(logged.rfind("[agent] katalog tidak bisa dibuka (", 0), 0u) << logged;
  EXPECT_NE(logged.find(") — katalog dibiarkan apa adanya, agent berhenti\n"), std::string::npos) << logged;
}

// A healthy backup lies ready, so taking the lock for damage would swap a good catalog for an
// older copy. The expected outcome is to stop and leave everything in place.
TEST(CatalogRecovery, ACatalogLockedByAnotherProgramIsNeitherDamagedNorMoved) {
  Folder f;
  execSQL(f.catalog, "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
  makeBackup(f.backup, "saved.jpg");
  const std::string before = test::readFile(f.catalog);

  sqlite3* holder = nullptr;
  // The holder lives in the same process as the recovery. That still conflicts, because SQLite
  // keeps track of locks per connection inside a process as well as between processes.
  ASSERT_EQ(sqlite3_open(f.catalog.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  std::string logged;
  EXPECT_EQ(recoverLogging(f.catalog, logged), RecoveryOutcome::stopped);
  // The lock goes before the file is compared, since reading the file opens and closes another
  // descriptor on it.
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);

  expectLeftInPlace(f, before, logged);
  EXPECT_NE(logged.find("database is locked"), std::string::npos) << logged;
}

TEST(CatalogRecovery, AFolderInPlaceOfTheCatalogIsNotMoved) {
  Folder f;
  fs::create_directories(f.catalog);
  std::string logged;
  // The checks are written out here because expectLeftInPlace reads the catalog as a file, and
  // this one is a folder.
  EXPECT_EQ(recoverLogging(f.catalog, logged), RecoveryOutcome::stopped);
  EXPECT_TRUE(fs::is_directory(f.catalog));
  EXPECT_TRUE(f.brokenFiles().empty());
  EXPECT_EQ(logged.rfind("[agent] katalog tidak bisa dibuka (", 0), 0u) << logged;
}

// Permission bits do not stop root, so the probe then runs in a child that
// has become the unprivileged user "nobody" (65534).
TEST(CatalogRecovery, ACatalogWithoutReadPermissionIsNotMoved) {
  Folder f;
  makeCatalog(f.catalog, "mine.jpg");
  makeBackup(f.backup, "saved.jpg");
  const std::string before = test::readFile(f.catalog);
  ASSERT_EQ(::chmod(f.dir.path().c_str(), 0755), 0);
  // The child may enter the folder and write in it, so it would be able to move the catalog. That
  // the file stays is then recovery's decision and not a lack of permission.
  ASSERT_EQ(::chmod(f.data.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(f.catalog.c_str(), 0), 0);

  // Started before the fork so that the child inherits the redirected standard error and its
  // messages reach this capture.
  test::StderrCapture capture;
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group is changed first, because a process that has given up root can no longer change
    // it. Status 100 is kept apart from the outcomes, which the child returns as its exit status.
    // A test not run as root skips the change.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(static_cast<int>(recoverCatalog(f.catalog)));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::string logged = capture.finish();
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 100) << "could not become nobody";
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(RecoveryOutcome::stopped));

  ::chmod(f.catalog.c_str(), 0644);
  // The mode was restored just above because this check has to read the file, which mode 0 would
  // deny to an ordinary user.
  expectLeftInPlace(f, before, logged);
  EXPECT_NE(logged.find("Permission denied"), std::string::npos) << logged;
}

// A catalog whose items lie on the volume "OLD-DISK", and the home folder
// whose volume they are moved to.
struct RemapFolder {
  test::TempDir dir;
  fs::path home = dir / "home";
  fs::path catalog = dir / "data" / "catalog.sqlite";
  fs::path remapFile = dir / "data" / "remap-root.txt";
  // Taken from the temporary folder, which already exists, because the home folder inside it is
  // only made in the constructor's body. Both lie on the same volume.
  VolumeInfo volume = *VolumeInfo::forPath(dir.path());
  RemapFolder() {
    fs::create_directories(home);
    makeCatalog(catalog, "a.jpg", "OLD-DISK");
  }
  std::vector<std::string> pathsOn(const std::string& uuid) {
    std::vector<std::string> paths;
    for (const auto& item : Catalog(catalog).items().itemPaths(uuid)) paths.push_back(item.path);
    return paths;
  }
};

TEST(Remap, MovesTheItemsOfTheNamedVolumeToTheHomeFoldersVolume) {
  const std::string successLine = "[agent] katalog dari Mac lain: disk internal dipindah ke ";
  struct Case {
    const char* what;
    std::optional<std::string> text;  // absent: no file
    bool refuse;                      // the catalog refuses to change its items
    RemapOutcome outcome;
    bool logsSuccess;
    bool moved;
    bool fileStays;
  };
  // A file without a usable id gives "none" and is removed, so it is not met again at the next
  // start. Only a failed remap keeps its file. Naming the home volume itself counts as done,
  // although no item moves.
  const std::vector<Case> cases = {
      {"an old id with spaces and a line end", "  OLD-DISK \n", false, RemapOutcome::remapped, true, true, false},
      {"only spaces and a line end", "   \n", false, RemapOutcome::none, false, false, false},
      {"not UTF-8", "OLD\xff\xfe", false, RemapOutcome::none, false, false, false},
      {"no file", std::nullopt, false, RemapOutcome::none, false, false, false},
      {"the home volume's own id", "", false, RemapOutcome::remapped, true, false, false},
      {"a refused remap is tried again next time", "OLD-DISK", true, RemapOutcome::failed, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemapFolder f;
    // The home volume's id is known only at run time, so the case with an empty text has it filled
    // in here. The case without a text writes no file.
    if (c.text) test::writeFile(f.remapFile, c.text->empty() ? f.volume.uuid() : *c.text);
    if (c.refuse) {
      // The trigger aborts each update of an item, so the remap fails inside the database with a
      // message that the test can recognise in the log.
      execSQL(f.catalog,
              "CREATE TRIGGER refuse BEFORE UPDATE ON items BEGIN SELECT RAISE(ABORT, 'remap refused'); END");
    }
    test::StderrCapture capture;
    RemapOutcome outcome = applyRemap(f.remapFile, f.catalog, f.home);
    std::string logged = capture.finish();

    EXPECT_EQ(outcome, c.outcome);
    if (c.logsSuccess) {
      EXPECT_EQ(logged, successLine + f.volume.name() + "\n");
    } else if (c.refuse) {
      EXPECT_EQ(logged.rfind("[agent] pemindahan disk internal gagal: ", 0), 0u) << logged;
      EXPECT_NE(logged.find("remap refused"), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
    EXPECT_EQ(fs::exists(f.remapFile), c.fileStays);
    const std::vector<std::string> photo = {"/photos/a.jpg"};
    if (c.moved) {
      EXPECT_EQ(f.pathsOn(f.volume.uuid()), photo);
      EXPECT_TRUE(f.pathsOn("OLD-DISK").empty());
    } else {
      // Covers the refused remap too: the item must still be on its old volume, with nothing half
      // moved.
      EXPECT_EQ(f.pathsOn("OLD-DISK"), photo);
    }
  }
}

// A catalog that cannot even be opened fails the remap as a refused one
// does: one line that says why, and the file stays for the next start.
TEST(Remap, ACatalogThatCannotBeOpenedIsSaidAndTriedAgain) {
  RemapFolder f;
  test::writeFile(f.remapFile, "OLD-DISK");
  // A folder takes the place of the catalog, which makes the open itself fail, before any update
  // could be refused.
  fs::remove(f.catalog);
  fs::create_directories(f.catalog);
  test::StderrCapture capture;
  EXPECT_EQ(applyRemap(f.remapFile, f.catalog, f.home), RemapOutcome::failed);
  const std::string logged = capture.finish();
  EXPECT_EQ(logged.rfind("[agent] pemindahan disk internal gagal: ", 0), 0u) << logged;
  // Exactly one line end means that the failure is reported once, in a single line.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_TRUE(fs::exists(f.remapFile));
}

}  // namespace
}  // namespace quorvin
