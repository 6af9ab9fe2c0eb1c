// The catalog's connection, statement primitives, schema, migrations, files
// and record mappers, on real SQLite files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "catalog/Catalog.h"
#include "support/CatalogAccess.h"
#include "support/TestSupport.h"

namespace quorvin {

namespace {

using A = CatalogTestAccess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::vector<std::string> columns(Catalog& c, const std::string& table) {
  return A::query(c, "PRAGMA table_info(" + table + ")", {}, [](const A::Row& r) { return r.text(1); });
}

std::vector<std::string> texts(Catalog& c, const std::string& sql) {
  return A::query(c, sql, {}, [](const A::Row& r) { return r.text(0); });
}

int64_t count(Catalog& c, const std::string& sql) {
  return A::query(c, sql, {}, [](const A::Row& r) { return r.integer(0); }).at(0);
}

// Catches CatalogError only. Any other exception escapes and fails the test, and a run without an
// error yields a text that no expected message equals.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Catalog::CatalogError& e) {
    return e.what();
  }
  return "<no error>";
}

// A raw SQLite connection for building files the way older versions left them.
struct RawDB {
  sqlite3* db = nullptr;
  // SQLite creates a missing file but not its folders, so those are made first.
  explicit RawDB(const fs::path& p) {
    fs::create_directories(p.parent_path());
    sqlite3_open(p.c_str(), &db);
  }
  // Tests put the RawDB in a block of its own so that this close happens before a Catalog opens
  // the same file.
  ~RawDB() { sqlite3_close(db); }
  // sqlite3_exec runs all statements of the text in turn and stops at the first that fails. The
  // message belongs to SQLite, so it is copied before it is freed. The exception is not a
  // CatalogError, so errorOf never takes a broken setup for an error of the catalog.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(m + " in " + sql);
    }
  }
};

// The items table here ends at indexed_at, so a migration has to add the ten columns from ocr to
// chash. Its id has no AUTOINCREMENT.
const char* kOldItems =
    "CREATE TABLE volumes(uuid TEXT PRIMARY KEY, name TEXT NOT NULL, mount_path TEXT, last_seen REAL NOT NULL);"
    "CREATE TABLE items(id INTEGER PRIMARY KEY, volume_uuid TEXT NOT NULL REFERENCES volumes(uuid),"
    " rel_path TEXT NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL, mtime REAL NOT NULL,"
    " size INTEGER NOT NULL, indexed_at REAL NOT NULL, UNIQUE(volume_uuid, rel_path));"
    "CREATE TABLE frames(id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,"
    " ts REAL NOT NULL, emb BLOB NOT NULL);";

// New and migrated files are both held to this order. ALTER TABLE ADD COLUMN appends at the end,
// so a column added to the schema must stand last in the CREATE TABLE too, in the order of the
// migration steps.
const std::vector<std::string> kItemColumns = {"id",     "volume_uuid", "rel_path", "name",     "kind",   "mtime",
                                               "size",   "indexed_at",  "ocr",      "duration", "speech", "device",
                                               "source", "gps",         "place",    "gone_at",  "remote", "chash"};

TEST(CatalogSchema, NewFileInMissingFolderHasTheFullSchema) {
  test::TempDir dir;
  fs::path catalogFile = dir / "a/b/catalog.sqlite";
  Catalog c(catalogFile);
  EXPECT_TRUE(fs::is_regular_file(catalogFile));
  EXPECT_TRUE(fs::is_directory(dir / "a/b/thumbs"));
  EXPECT_EQ(c.thumbsDir(), dir / "a/b/thumbs");
  EXPECT_EQ(c.backupPath(), dir / "a/b/catalog-backup.sqlite");

  EXPECT_EQ(columns(c, "items"), kItemColumns);
  EXPECT_THAT(columns(c, "volumes"), ElementsAre("uuid", "name", "mount_path", "last_seen"));
  EXPECT_THAT(columns(c, "frames"), ElementsAre("id", "item_id", "ts", "emb"));
  EXPECT_THAT(columns(c, "people"), ElementsAre("id", "name", "cover_face", "created_at"));
  EXPECT_THAT(columns(c, "faces"),
              ElementsAre("id", "item_id", "person_id", "ts", "x", "y", "w", "h", "quality", "emb"));
  EXPECT_THAT(columns(c, "people_not_same"), ElementsAre("a", "b"));
  EXPECT_THAT(columns(c, "collections"), ElementsAre("id", "name", "created_at", "parent", "sort"));
  EXPECT_THAT(columns(c, "collection_items"), ElementsAre("collection_id", "item_id", "added_at"));
  EXPECT_THAT(columns(c, "search_feedback"), ElementsAre("id", "query", "qemb", "item_id", "signal", "at"));
  EXPECT_THAT(columns(c, "item_tags"), ElementsAre("item_id", "tag"));
  EXPECT_THAT(columns(c, "saved_searches"), ElementsAre("id", "query", "filters", "created_at"));

  // The filter drops the indexes SQLite makes itself for UNIQUE and primary keys, whose names
  // start with sqlite_. Sorting by name makes the exact comparison independent of the order of
  // creation.
  EXPECT_THAT(texts(c, "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              ElementsAre("faces_item", "faces_person", "frames_item", "item_tags_tag", "items_chash",
                          "items_live_chash", "items_live_remote", "items_live_volume", "items_mtime"));
  EXPECT_THAT(texts(c, "PRAGMA journal_mode"), ElementsAre("wal"));
  // Unlike the journal mode, which is stored in the file, this setting belongs to the connection
  // and has to be switched on at each open. Cascading deletes depend on it.
  EXPECT_EQ(count(c, "PRAGMA foreign_keys"), 1);

  // Defaults of an item row written with the base columns only.
  A::run(c, "INSERT INTO volumes(uuid,name,last_seen) VALUES('v','V',0)", {});
  // Raw on purpose: the row names only the base columns, so the schema fills the rest.
  A::run(c,
         "INSERT INTO items(volume_uuid,rel_path,name,kind,mtime,size,indexed_at) VALUES('v','/a','a','photo',0,0,0)",
         {});
  // gone_at has no default and stays NULL, which the query turns into 1. source and gps start as
  // "?", a value distinct from the empty text that the other text columns get.
  auto row = A::query(c, "SELECT ocr,duration,speech,device,source,gps,place,gone_at IS NULL,remote,chash FROM items",
                      {}, [](const A::Row& r) {
                        return std::vector<std::string>{
                            r.text(0), std::to_string(r.real(1)),    r.text(2), r.text(3), r.text(4), r.text(5),
                            r.text(6), std::to_string(r.integer(7)), r.text(8), r.text(9)};
                      });
  EXPECT_THAT(row.at(0), ElementsAre("", "0.000000", "", "", "?", "?", "", "1", "", ""));
}

// A plain INTEGER PRIMARY KEY gives the largest existing id plus one, so after the only row is
// deleted the next insert would get the same id again. A greater id shows that the table remembers
// the ids it has handed out.
TEST(CatalogSchema, IdsAreNeverReusedInNewFiles) {
  test::TempDir dir;
  Catalog c(dir / "catalog.sqlite");
  A::run(c, "INSERT INTO volumes(uuid,name,last_seen) VALUES('v','V',0)", {});
  auto insert = [&](const char* path) { return test::addItemRow(c, {.volume = "v", .path = path, .name = "n"}); };
  int64_t first = insert("/a");
  A::run(c, "DELETE FROM items WHERE id=?", {first});
  EXPECT_GT(insert("/a"), first);

  A::run(c, "INSERT INTO people(created_at) VALUES(0)", {});
  int64_t person = A::lastInsertRowID(c);
  A::run(c, "DELETE FROM people", {});
  A::run(c, "INSERT INTO people(created_at) VALUES(0)", {});
  EXPECT_GT(A::lastInsertRowID(c), person);
}

TEST(CatalogSchema, MigratesAnOldFileAndKeepsItsRows) {
  test::TempDir dir;
  fs::path catalogFile = dir / "catalog.sqlite";
  {
    // The old file is built through a connection that closes at the end of this block, so the
    // catalog meets a finished file with no other user.
    RawDB raw(catalogFile);
    raw.exec(kOldItems);
    raw.exec(
        "CREATE TABLE collections(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE, created_at REAL "
        "NOT NULL);");
    raw.exec(
        "INSERT INTO volumes VALUES('v','V',NULL,1);"
        // Raw on purpose: a row of the old schema, before the catalog migrates it.
        "INSERT INTO items(id,volume_uuid,rel_path,name,kind,mtime,size,indexed_at) "
        "VALUES(7,'v','/x.jpg','x.jpg','photo',5,9,6);"
        "INSERT INTO collections(name,created_at) VALUES('gamma',0),('alpha',0),('Beta',0);");
  }
  Catalog c(catalogFile);
  // The same list as for a new file, so code that relies on column positions sees no difference
  // between the two.
  EXPECT_EQ(columns(c, "items"), kItemColumns);
  EXPECT_THAT(columns(c, "collections"), ElementsAre("id", "name", "created_at", "parent", "sort"));
  // The rows went in as gamma, alpha, Beta, and sort follows the name without regard to case; a
  // bytewise order would put Beta first. The ifnull is needed because joining a NULL parent would
  // make the whole text NULL.
  EXPECT_THAT(A::query(c, "SELECT name || ':' || sort || ':' || ifnull(parent,'null') FROM collections ORDER BY sort",
                       {}, [](const A::Row& r) { return r.text(0); }),
              ElementsAre("alpha:0.0:null", "Beta:1.0:null", "gamma:2.0:null"));
  // The closing dot makes the empty chash visible: path, "?", "?", nothing, then the dot.
  EXPECT_THAT(texts(c, "SELECT rel_path || ' ' || source || ' ' || gps || ' ' || chash || '.' FROM items WHERE id=7"),
              ElementsAre("/x.jpg ? ? ."));
  EXPECT_THAT(texts(c, "SELECT name FROM sqlite_master WHERE name='items_chash'"), ElementsAre("items_chash"));
  EXPECT_TRUE(test::isHealthy(c));

  // The next open finds nothing to do and keeps a changed sort order.
  A::run(c, "UPDATE collections SET sort=10 WHERE name='alpha'", {});
  Catalog again(catalogFile);
  // The first open gave alpha the sort 0. A renumbering that ran on each open would bring the 0
  // back, so 10 shows that it runs only when the step is due.
  EXPECT_EQ(count(again, "SELECT sort FROM collections WHERE name='alpha'"), 10);
}

// A step that looks only at its first column would take these files for done and never add the
// second. One that repeats both ALTERs blindly would fail on the column that is already there.
// Each column therefore needs a check of its own.
TEST(CatalogSchema, CompletesAStepThatAnEarlierOpenLeftHalfDone) {
  // Files where only the first column of a two-column step made it.
  struct Case {
    const char* label;
    const char* extra;
  };
  for (Case k : {Case{"device without source", "ALTER TABLE items ADD COLUMN device TEXT NOT NULL DEFAULT '';"},
                 Case{"place without gps", "ALTER TABLE items ADD COLUMN place TEXT NOT NULL DEFAULT '';"},
                 Case{"chash without its index", "ALTER TABLE items ADD COLUMN chash TEXT NOT NULL DEFAULT '';"}}) {
    SCOPED_TRACE(k.label);
    test::TempDir dir;
    fs::path catalogFile = dir / "catalog.sqlite";
    {
      RawDB raw(catalogFile);
      raw.exec(kOldItems);
      raw.exec(k.extra);
    }
    Catalog c(catalogFile);
    auto cols = columns(c, "items");
    for (const char* name : {"device", "source", "gps", "place", "chash"}) {
      EXPECT_NE(std::find(cols.begin(), cols.end(), name), cols.end()) << name;
    }
    // Preparing a statement fails on an unknown column, so this one query proves that all the
    // named columns can be read together.
    EXPECT_NO_THROW(A::run(
        c, "SELECT id,volume_uuid,rel_path,name,kind,mtime,size,duration,device,source,gps,place,chash FROM items",
        {}));
  }
}

TEST(CatalogSchema, AStepThatFailsIsUndoneAndRedoneOnTheNextOpen) {
  test::TempDir dir;
  fs::path catalogFile = dir / "catalog.sqlite";
  {
    RawDB raw(catalogFile);
    raw.exec(kOldItems);
    // The trigger fires per updated row, so the table needs rows for the step to fail at all.
    // ABORT undoes only the failing UPDATE; the columns added before it disappear only if the
    // whole step is rolled back.
    raw.exec(
        "CREATE TABLE collections(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE, created_at REAL "
        "NOT NULL);"
        "INSERT INTO collections(name,created_at) VALUES('b',0),('A',0);"
        // The renumbering at the end of the collection-tree step fails
        // after both of its ALTERs ran.
        "CREATE TRIGGER refuse BEFORE UPDATE ON collections BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  // The constructor itself throws, so no Catalog exists afterwards. The message is SQLite's own
  // text, without a "step: " in front.
  EXPECT_EQ(errorOf([&] { Catalog c(catalogFile); }), "refused");
  {
    RawDB raw(catalogFile);
    sqlite3_stmt* s = nullptr;
    // The failed step left no column behind; the steps before it stayed.
    EXPECT_NE(sqlite3_prepare_v2(raw.db, "SELECT parent FROM collections", -1, &s, nullptr), SQLITE_OK);
    // After a failed prepare s is null, and finalizing null does nothing.
    sqlite3_finalize(s);
    // chash can be read although the later step failed, so the steps are committed one by one and
    // not as a single migration.
    EXPECT_EQ(sqlite3_prepare_v2(raw.db, "SELECT chash FROM items", -1, &s, nullptr), SQLITE_OK);
    sqlite3_finalize(s);
    raw.exec("DROP TRIGGER refuse");
  }
  // With the trigger gone, the same open picks up at the step that failed and numbers the rows by
  // name, although b was inserted first.
  Catalog c(catalogFile);
  EXPECT_THAT(A::query(c, "SELECT name || ':' || sort FROM collections ORDER BY sort", {},
                       [](const A::Row& r) { return r.text(0); }),
              ElementsAre("A:0.0", "b:1.0"));
}

TEST(CatalogSchema, OpenFailuresCarryTheirMessages) {
  test::TempDir dir;
  fs::create_directories(dir / "folder.sqlite");
  EXPECT_EQ(errorOf([&] { Catalog c(dir / "folder.sqlite"); }), "open: unable to open database file");

  // SQLite does not read the header when it opens a file, so the open succeeds and the first
  // statement finds the junk. That is why this message lacks the "open: " of the folder case.
  test::writeFile(dir / "junk.sqlite", std::string(4096, 'x'));
  EXPECT_EQ(errorOf([&] { Catalog c(dir / "junk.sqlite"); }), "file is not a database");

  test::writeFile(dir / "file", "x");
  // A regular file stands where a folder is needed, so creating the folders fails and the error
  // comes from std::filesystem, not from the catalog.
  EXPECT_THROW(Catalog(dir / "file/sub/catalog.sqlite"), fs::filesystem_error);
}

TEST(CatalogFiles, QuickCheckTellsIntactFromDamaged) {
  test::TempDir dir;
  fs::path catalogFile = dir / "catalog.sqlite";
  {
    Catalog c(catalogFile);
    EXPECT_TRUE(test::isHealthy(c));
    A::run(c, "INSERT INTO volumes(uuid,name,last_seen) VALUES('v','V',0)", {});
    // The rows make the file long enough that the overwritten range further down lies within it
    // and hits pages in use.
    for (int i = 0; i < 2000; ++i) {
      test::addItemRow(c, {.volume = "v",
                           .path = "/photo/" + std::to_string(i) + ".jpg",
                           .name = std::to_string(i),
                           .mtime = double(i)});
    }
    // Moves the pages from the write-ahead log into the main file and empties the log. A page
    // still in the log would be read from there and hide the damage.
    A::exec(c, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // Scribble over pages in the middle of the file.
  {
    std::fstream f(catalogFile, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 20480 with a length of 12288 covers pages 6 to 8 if pages have 4096 bytes. The header
    // in page 1 stays intact, and opening with both in and out keeps the rest of the file.
    f.seekp(4096 * 5);
    std::string junk(4096 * 3, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  // Opening a damaged file succeeds as long as its start can be read; the damage shows only when
  // the check is asked for. A caller who needs to know must run it.
  Catalog damaged(catalogFile);
  EXPECT_FALSE(test::isHealthy(damaged));
}

TEST(CatalogFiles, BackupAndCopyReplaceTheTargetWhole) {
  test::TempDir dir;
  Catalog c(dir / "data/catalog.sqlite");
  // Without a backup file the age is absent, not zero, so "never" cannot be mistaken for "just
  // now".
  EXPECT_FALSE(c.backupAge().has_value());
  A::run(c, "INSERT INTO volumes(uuid,name,last_seen) VALUES('v','first',0)", {});

  c.backup();
  ASSERT_TRUE(c.backupAge().has_value());
  // The absolute value allows an age slightly below zero, since file times and the clock need not
  // have the same resolution.
  EXPECT_LT(std::fabs(*c.backupAge()), 5.0);
  EXPECT_FALSE(fs::exists(dir / "data/catalog-backup.sqlite.new"));
  {
    Catalog restored(c.backupPath());
    EXPECT_TRUE(test::isHealthy(restored));
    EXPECT_THAT(texts(restored, "SELECT name FROM volumes"), ElementsAre("first"));
  }

  // A stale temporary file and stale log files of an earlier database at the
  // target never survive the copy.
  fs::path target = dir / "it's here/copy.sqlite";
  {
    // The folder name in the target holds an apostrophe, which would end an SQL string early if
    // the path were put into a statement without escaping.
    Catalog old(target);
    A::run(old, "INSERT INTO volumes(uuid,name,last_seen) VALUES('old','old',0)", {});
    // The log is saved while the old catalog is open, because SQLite deletes it when the last
    // connection closes. It is put back afterwards to stand for a log left by a crash.
    fs::copy_file(target.string() + "-wal", dir / "stale-wal");
  }
  fs::copy_file(dir / "stale-wal", target.string() + "-wal", fs::copy_options::overwrite_existing);
  test::writeFile(target.string() + "-shm", std::string(32768, '\x01'));
  test::writeFile(target.string() + ".new", "stale");
  // The new name tells this copy apart from the backup made earlier, which holds "first".
  A::run(c, "UPDATE volumes SET name='second'", {});
  c.copy(target);
  EXPECT_FALSE(fs::exists(target.string() + ".new"));
  // SQLite takes a log beside a database as part of it and could replay pages of the old database
  // over the new one. The old log therefore has to go when the file is replaced.
  EXPECT_FALSE(fs::exists(target.string() + "-wal"));
  Catalog copy(target);
  EXPECT_TRUE(test::isHealthy(copy));
  EXPECT_THAT(texts(copy, "SELECT name FROM volumes"), ElementsAre("second"));
}

// Under a umask that lets anyone read: the folders, the catalog with its
// write-ahead log and shared memory, and the backup are the owner's alone;
// a copy exported to another folder gets what the umask gives.
TEST(CatalogFiles, TheCatalogAndItsBackupAreTheOwnersAlone) {
  test::TempDir dir;
  // A mask of 0 withholds nothing, so the 0700 and 0600 below can only come from the catalog
  // itself. The mask belongs to the whole process, so it is kept here and restored at the end.
  const mode_t mask = ::umask(0);
  auto modeOf = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Keeps the nine permission bits and drops the file type that st_mode also carries.
    return st.st_mode & 0777;
  };
  {
    Catalog c(dir / "data/catalog.sqlite");
    // The -wal and -shm files exist only while a connection is open, so their modes are checked
    // inside this block, after a write.
    A::run(c, "INSERT INTO volumes(uuid,name,last_seen) VALUES('v','first',0)", {});
    c.backup();
    EXPECT_EQ(modeOf(dir / "data"), 0700u);
    EXPECT_EQ(modeOf(dir / "data/thumbs"), 0700u);
    for (const char* file : {"catalog.sqlite", "catalog.sqlite-wal", "catalog.sqlite-shm", "catalog-backup.sqlite"})
      EXPECT_EQ(modeOf(dir / "data" / file), 0600u) << file;
    c.copy(dir / "data/by-hand.sqlite");
    // The folder decides, not the method: copy gives 0600 for a target next to the catalog, just
    // as backup does.
    EXPECT_EQ(modeOf(dir / "data/by-hand.sqlite"), 0600u) << "in the data folder";

    ::umask(022);
    fs::create_directories(dir / "export");
    c.copy(dir / "export/catalog.sqlite");
    // A new file asks for 0666, and the mask 022 takes away writing for group and others, which
    // leaves 0644.
    EXPECT_EQ(modeOf(dir / "export/catalog.sqlite"), 0644u);
  }
  ::umask(mask);
}

// The copy reads a snapshot through a connection of its own: statements on
// the catalog go on meanwhile, and what is not committed is not copied.
TEST(CatalogFiles, CopyIsASnapshotThatTakesNoLockOfTheCatalog) {
  test::TempDir dir;
  Catalog c(dir / "data/catalog.sqlite");
  A::run(c, "INSERT INTO volumes(uuid,name,last_seen) VALUES('v','committed',0)", {});
  // The transaction stays open across the copy, so "pending" is visible to this connection but not
  // yet committed.
  A::exec(c, "BEGIN");
  A::run(c, "INSERT INTO volumes(uuid,name,last_seen) VALUES('w','pending',0)", {});
  {
    // The lock is recursive, so a copy on this thread would get through even if it took the lock.
    // It has to run on another thread for the test to mean anything.
    std::lock_guard<std::recursive_mutex> held(A::lock(c));
    std::future<void> copied = std::async(std::launch::async, [&] { c.copy(dir / "copy.sqlite"); });
    ASSERT_TRUE(test::arrives(copied)) << "the copy waited for the catalog's lock";
    // get() rethrows an exception of the copy, which would otherwise go unnoticed.
    copied.get();
  }
  A::exec(c, "COMMIT");
  Catalog copy(dir / "copy.sqlite");
  EXPECT_THAT(texts(copy, "SELECT name FROM volumes"), ElementsAre("committed"));
  // The open transaction was not disturbed by the copy: it could still be committed, and both rows
  // are there.
  EXPECT_THAT(texts(c, "SELECT name FROM volumes ORDER BY name"), ElementsAre("committed", "pending"));
}

// Copies to one target at once (two exports of one folder) each finish
// whole: none takes the other's temporary file away.
TEST(CatalogFiles, CopiesToOneTargetAtOnceAllSucceedWhole) {
  test::TempDir dir;
  Catalog c(dir / "data/catalog.sqlite");
  // One transaction around the loop saves a commit for each of the 3000 inserts.
  A::exec(c, "BEGIN");
  for (int i = 0; i < 3000; ++i) {
    A::run(c, "INSERT INTO volumes(uuid,name,last_seen) VALUES(?,?,0)",
           {"v" + std::to_string(i), std::string(200, 'x')});
  }
  A::exec(c, "COMMIT");
  const fs::path target = dir / "export/catalog.sqlite";
  fs::create_directories(target.parent_path());
  std::vector<std::future<void>> copies;
  // Names of 200 bytes in 3000 rows make some 600,000 bytes to copy, so the four threads are
  // likely to overlap. With one shared temporary name, a copy could rename or delete the file
  // another is still writing.
  for (int i = 0; i < 4; ++i) copies.push_back(std::async(std::launch::async, [&] { c.copy(target); }));
  for (std::future<void>& copy : copies) EXPECT_NO_THROW(copy.get());
  EXPECT_FALSE(fs::exists(target.string() + ".new"));
  Catalog copy(target);
  EXPECT_TRUE(test::isHealthy(copy));
  EXPECT_EQ(count(copy, "SELECT COUNT(*) FROM volumes"), 3000);
}

TEST(CatalogFiles, ACopyThatFailsLeavesNothingAndNeverReplacesTheCatalog) {
  test::TempDir dir;
  const fs::path catalogFile = dir / "data/catalog.sqlite";
  Catalog c(catalogFile);
  A::run(c, "INSERT INTO volumes(uuid,name,last_seen) VALUES('v','kept',0)", {});
  // copy does not create the target's folder, so a mistyped path gives an error and not a new
  // folder.
  EXPECT_THROW(c.copy(dir / "missing/copy.sqlite"), Catalog::CatalogError);
  EXPECT_FALSE(fs::exists(dir / "missing"));

  // Onto itself, by its own name or another name of the same file: refused
  // before anything is touched.
  fs::create_hard_link(catalogFile, dir / "linked.sqlite");
  // The first path equals the catalog's, the second differs only in spelling, and the hard link
  // has an unrelated name. Comparing paths, even normalized ones, would miss the link, so the
  // check has to compare the files themselves.
  for (const fs::path& target : {catalogFile, dir / "data/../data/catalog.sqlite", dir / "linked.sqlite"}) {
    SCOPED_TRACE(target.string());
    EXPECT_THROW(c.copy(target), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(target.string() + ".new"));
  }
  // Had a copy been renamed over the catalog, c would go on writing to the old, now nameless file
  // and the reopened one would lack "later". Finding the row through the path proves the file was
  // not replaced.
  A::run(c, "INSERT INTO volumes(uuid,name,last_seen) VALUES('w','later',0)", {});
  Catalog reopened(catalogFile);
  EXPECT_TRUE(test::isHealthy(reopened));
  EXPECT_THAT(texts(reopened, "SELECT name FROM volumes ORDER BY name"), ElementsAre("kept", "later"));
}

TEST(CatalogStatements, QueriesAndTheirErrors) {
  test::TempDir dir;
  Catalog c(dir / "catalog.sqlite");
  A::exec(c, "CREATE TABLE t(x INTEGER NOT NULL, s TEXT, b BLOB)");

  EXPECT_TRUE(A::query(c, "SELECT x FROM t", {}, [](const A::Row& r) { return r.integer(0); }).empty());

  // Empty text and a bare comment hold no statement.
  for (std::string sql : {"", "-- nothing"}) {
    EXPECT_THAT(errorOf([&] { A::run(c, sql, {}); }), HasSubstr("prepare: "));
    // SQLite prepares such a text without an error but returns no statement, so the catalog has to
    // raise the error itself. The message closes with the SQL that was passed in.
    EXPECT_THAT(errorOf([&] { A::run(c, sql, {}); }), testing::EndsWith(" \u2014 " + sql));
  }
  EXPECT_EQ(errorOf([&] { A::run(c, "SELEC 1", {}); }), "prepare: near \"SELEC\": syntax error \u2014 SELEC 1");
  // exec passes on SQLite's message alone, whereas run adds the phase in front and, for prepare,
  // the SQL behind.
  EXPECT_EQ(errorOf([&] { A::exec(c, "SELEC 1"); }), "near \"SELEC\": syntax error");

  // Fewer values than parameters leave NULLs; more are ignored.
  EXPECT_EQ(errorOf([&] { A::run(c, "INSERT INTO t(x,s) VALUES(?,?)", {}); }), "step: NOT NULL constraint failed: t.x");
  // The values 99 and "extra" have no parameter to go to and are dropped without an error.
  A::run(c, "INSERT INTO t(x,s) VALUES(?,?)", {1, "one", 99, "extra"});
  // The length of 3 is needed: built from the literal alone, the string would end at the NUL and
  // hold only "a".
  A::run(c, "INSERT INTO t(x,s) VALUES(?,?)", {2, std::string("a\0b", 3)});
  // An empty Blob is stored as a blob of length 0 and not as NULL, as typeof shows below.
  A::run(c, "INSERT INTO t(x,s,b) VALUES(?,?,?)", {3, std::string("caf\xe9\xff"), Catalog::Blob{}});
  A::run(c, "INSERT INTO t(x,b) VALUES(?,?)", {4, Catalog::Blob{1, 2, 3, 4, 5, 6, 7}});

  // text() and integer() turn NULL into "" and 0, so only optionalText can tell a NULL from an
  // empty text. The row with x=4 was stored without s and therefore ends in "-".
  auto rows = A::query(c, "SELECT x, s, typeof(b), length(b) FROM t ORDER BY x", {}, [](const A::Row& r) {
    return r.text(1) + "|" + r.text(2) + "|" + std::to_string(r.integer(3)) + "|" + (r.optionalText(1) ? "t" : "-");
  });
  // A NUL inside a text is kept with what follows it; file names that are
  // not UTF-8 keep their bytes.
  EXPECT_THAT(rows, ElementsAre("one|null|0|t", std::string("a\0b|null|0|t", 12), "caf\xe9\xff|blob|0|t", "|blob|7|-"));
  auto embeddings = A::query(c, "SELECT b FROM t WHERE b IS NOT NULL ORDER BY x", {},
                             [](const A::Row& r) { return r.embedding(0).size(); });
  // An embedding has as many floats as whole groups of four bytes: the empty blob gives 0, and 7
  // bytes give 1 with three left over.
  EXPECT_THAT(embeddings, ElementsAre(0u, 1u));

  // run() of a SELECT steps through its rows and drops them.
  EXPECT_NO_THROW(A::run(c, "SELECT * FROM t", {}));

  // A step failure after rows were mapped throws and returns none of them;
  // the connection stays usable.
  std::vector<int64_t> seen;
  // For x=3 the sum is -9223372036854775807 - 1, the smallest 64-bit integer, whose absolute value
  // does not fit, so abs fails. Rows 1 and 2 have been handed to the reader by then.
  EXPECT_EQ(errorOf([&] {
              A::query(c, "SELECT CASE WHEN x > 2 THEN abs(-9223372036854775807 + (2 - x)) ELSE x END FROM t", {},
                       [&](const A::Row& r) {
                         seen.push_back(r.integer(0));
                         return 0;
                       });
            }),
            "step: integer overflow");
  EXPECT_THAT(seen, ElementsAre(1, 2));
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM t"), 4);
}

TEST(CatalogStatements, TransactionsCommitOrRollBackWhole) {
  test::TempDir dir;
  Catalog c(dir / "catalog.sqlite");
  A::exec(c, "CREATE TABLE t(x INTEGER NOT NULL UNIQUE)");

  A::transaction(c, [&] {
    A::run(c, "INSERT INTO t VALUES(1)", {});
    A::run(c, "INSERT INTO t VALUES(2)", {});
  });
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM t"), 2);

  // The insert of 3 succeeds before the duplicate 1 fails, so a count that is still 2 shows that
  // the earlier statement was undone too.
  EXPECT_EQ(errorOf([&] {
              A::transaction(c, [&] {
                A::run(c, "INSERT INTO t VALUES(3)", {});
                A::run(c, "INSERT INTO t VALUES(1)", {});
              });
            }),
            "step: UNIQUE constraint failed: t.x");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM t"), 2);

  // A failing COMMIT is rolled back and its own error reaches the caller.
  A::exec(c, "CREATE TABLE parent(id INTEGER PRIMARY KEY); CREATE TABLE child(p INTEGER REFERENCES parent(id))");
  EXPECT_EQ(errorOf([&] {
              A::transaction(c, [&] {
                // Puts the foreign key check off until COMMIT, so the insert passes and the COMMIT
                // fails. SQLite resets this setting with each commit or rollback, so it must be
                // set inside the transaction. A COMMIT refused this way leaves the transaction
                // open, which is why an explicit rollback is needed.
                A::exec(c, "PRAGMA defer_foreign_keys=ON");
                A::run(c, "INSERT INTO child VALUES(42)", {});
              });
            }),
            "FOREIGN KEY constraint failed");
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM child"), 0);

  // A failed BEGIN leaves the outer transaction alone and the lock free.
  A::exec(c, "BEGIN");
  EXPECT_EQ(errorOf([&] { A::transaction(c, [] {}); }), "cannot start a transaction within a transaction");
  // This ROLLBACK would itself fail if the refused inner BEGIN had already ended the outer
  // transaction.
  A::exec(c, "ROLLBACK");
  // The mutex is recursive, so try_lock would succeed on the thread that still holds it. Only
  // another thread can tell whether it was released.
  std::thread other([&] {
    EXPECT_TRUE(A::lock(c).try_lock());
    A::lock(c).unlock();
  });
  other.join();
}

TEST(CatalogStatements, StatementsOfOtherThreadsStayOutOfATransaction) {
  test::TempDir dir;
  Catalog c(dir / "catalog.sqlite");
  A::exec(c, "CREATE TABLE t(who TEXT NOT NULL)");
  std::mutex m;
  std::condition_variable cv;
  bool inside = false;
  std::atomic<bool> otherDone{false};

  std::thread writer([&] {
    {
      std::unique_lock lk(m);
      cv.wait(lk, [&] { return inside; });
    }
    // This insert must wait, because the transaction on the main thread holds the catalog's lock
    // from its BEGIN to its end.
    A::run(c, "INSERT INTO t VALUES('other')", {});
    otherDone = true;
  });
  EXPECT_THROW(A::transaction(c,
                              [&] {
                                A::run(c, "INSERT INTO t VALUES('mine')", {});
                                {
                                  std::lock_guard lk(m);
                                  inside = true;
                                }
                                cv.notify_one();
                                // Gives the writer time to reach its insert. A writer that is late
                                // can only make the check below pass, so a slow machine causes no
                                // false failure.
                                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                EXPECT_FALSE(otherDone.load());
                                throw Catalog::CatalogError("abandon");
                              }),
               Catalog::CatalogError);
  // The join must come after the transaction: inside it, the writer would wait for the lock and
  // the main thread for the writer, forever.
  writer.join();
  // Had the writer's insert slipped into the transaction, the rollback would have removed it along
  // with "mine".
  EXPECT_THAT(texts(c, "SELECT who FROM t"), ElementsAre("other"));
}

TEST(CatalogStatements, ManyThreadsWritingAtOnceLoseNothing) {
  test::TempDir dir;
  Catalog c(dir / "catalog.sqlite");
  A::exec(c, "CREATE TABLE t(thread INTEGER, n INTEGER, UNIQUE(thread, n))");
  const int threads = 8, each = 60;
  std::vector<std::thread> pool;
  // Sized before the threads start, and thread t touches only ids[t], so these vectors need no
  // lock of their own.
  std::vector<std::vector<int64_t>> ids(threads);
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    pool.emplace_back([&, t] {
      for (int n = 0; n < each; ++n) {
        if (n % 3 == 0) {
          A::transaction(c, [&] {
            A::run(c, "INSERT INTO t VALUES(?,?)", {t, n});
            ids[t].push_back(A::lastInsertRowID(c));
          });
        } else {
          // The last row id belongs to the connection, which all threads share. The lock has to
          // span both the insert and the reading of the id, or another thread's insert could come
          // between. The recursive mutex lets run take it again.
          std::lock_guard lk(A::lock(c));
          A::run(c, "INSERT INTO t VALUES(?,?)", {t, n});
          ids[t].push_back(A::lastInsertRowID(c));
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(count(c, "SELECT COUNT(*) FROM t"), threads * each);
  // Every thread read back the id of its own insert.
  for (int t = 0; t < threads; ++t) {
    for (int n = 0; n < each; ++n) {
      // As n stays below 60, thread * 1000 + n names one pair only: thread 3 with n 7 gives 3007.
      // An id read after another thread's insert would lead to a different number.
      EXPECT_EQ(count(c, "SELECT thread * 1000 + n FROM t WHERE rowid=" + std::to_string(ids[t][n])), t * 1000 + n);
    }
  }
}

TEST(CatalogRecords, MappersFollowTheReadingRules) {
  test::TempDir dir;
  Catalog c(dir / "catalog.sqlite");
  struct Case {
    std::string row;
    Catalog::Kind kind;
    std::string source;
  };
  for (const Case& k :
       std::vector<Case>{{"SELECT 1 id,'v' volume_uuid,'/a' rel_path,'a' name,'video' kind,2.5 mtime,3 size,4.5 "
                          "duration,'dev' device,'camera' source",
                          Catalog::Kind::video, "camera"},
                         {"SELECT 1,'v','/a','a','Video',2.5,3,4.5,'dev','?'", Catalog::Kind::photo, ""},
                         {"SELECT 1,'v','/a','a','movie',2.5,3,4.5,'dev',NULL", Catalog::Kind::photo, ""},
                         {"SELECT 1,'v','/a','a','other',2.5,3,4.5,'dev','screen'", Catalog::Kind::other, "screen"},
                         {"SELECT 1,'v','/a','a',NULL,2.5,3,4.5,'dev',''", Catalog::Kind::photo, ""}}) {
    SCOPED_TRACE(k.row);
    // Only the first query names its columns, so the mapper has to go by position. A kind that is
    // NULL or not an exact lower-case match becomes photo, and a source of "?" or NULL becomes
    // empty.
    auto items = A::query(c, k.row, {}, A::mapItem);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, k.kind);
    EXPECT_EQ(items[0].source, k.source);
    EXPECT_EQ(items[0].mtime, 2.5);
    EXPECT_EQ(items[0].duration, 4.5);
  }
  auto nulls = A::query(c, "SELECT 9, NULL, NULL, NULL, 'photo', NULL, NULL, NULL, NULL, NULL", {}, A::mapItem);
  // NULL in any field but the id and the kind, which have values here, becomes an empty text or
  // zero, so one incomplete row does not stop a listing.
  EXPECT_EQ(nulls.at(0), (Catalog::Item{9, "", "", "", Catalog::Kind::photo, 0, 0, 0, "", ""}));

  // Volumes: NULL mount path is absent; the count column is read as is.
  auto volumes = A::query(c, "SELECT 'u', NULL, NULL, 7.5, 0 UNION ALL SELECT 'w', 'W', '/m', 1, 3", {}, A::mapVolume);
  EXPECT_EQ(volumes.at(0), (Catalog::Volume{"u", "", std::nullopt, 7.5, 0}));
  EXPECT_EQ(volumes.at(1), (Catalog::Volume{"w", "W", "/m", 1, 3}));

  // Frames: bytes / 4 values, extra bytes ignored, NULL and empty give none.
  std::vector<float> v(768);
  // Multiples of 0.5 in this range are exact in a float, so the round trip can be compared for
  // equality.
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(i) * 0.5f;
  // The columns have no declared type, so SQLite stores each value as bound and converts nothing.
  A::exec(c, "CREATE TABLE f(id, item_id, ts, emb)");
  A::run(c, "INSERT INTO f VALUES(1, 2, -1, ?)", {Catalog::encodeEmbedding(v)});
  // The first four bytes are 1.0f with the lowest byte first; 7 / 4 leaves one value and three
  // ignored bytes.
  A::run(c, "INSERT INTO f VALUES(2, 2, 0.5, ?)", {Catalog::Blob{0, 0, 0x80, 0x3f, 9, 9, 9}});
  A::run(c, "INSERT INTO f VALUES(3, 2, 1, NULL)", {});
  A::run(c, "INSERT INTO f VALUES(4, 2, 2, ?)", {Catalog::Blob{}});
  auto frames = A::query(c, "SELECT id,item_id,ts,emb FROM f ORDER BY id", {}, A::mapFrame);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].embedding, v);
  EXPECT_EQ(frames[0].ts, -1);
  EXPECT_THAT(frames[1].embedding, ElementsAre(1.0f));
  EXPECT_TRUE(frames[2].embedding.empty());
  EXPECT_TRUE(frames[3].embedding.empty());
  // Pins the stored byte order, since files written earlier must stay readable.
  EXPECT_EQ(Catalog::encodeEmbedding({1.0f}), (Catalog::Blob{0, 0, 0x80, 0x3f}));
}

TEST(CatalogRecords, KindsAndItemIdentity) {
  EXPECT_EQ(Catalog::kindFromRawValue("video"), Catalog::Kind::video);
  EXPECT_EQ(Catalog::kindFromRawValue("other"), Catalog::Kind::other);
  // Names match exactly, including case and spaces, and an unknown one gives no value. Falling
  // back to photo is the mapper's decision, not this function's.
  for (const char* bad : {"PHOTO", "", " photo", "Photo"}) EXPECT_FALSE(Catalog::kindFromRawValue(bad)) << bad;
  EXPECT_EQ(Catalog::rawValue(Catalog::Kind::photo), "photo");

  Catalog::Item a{1, "v", "/a", "a", Catalog::Kind::photo, 1, 2, 0.0, "d", "phone"};
  Catalog::Item b = a;
  // -0.0 equals 0.0 but has a different bit pattern. Equal items must have equal hashes, so a hash
  // over the raw bytes of the duration would break unordered containers.
  b.duration = -0.0;
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::hash<Catalog::Item>{}(a), std::hash<Catalog::Item>{}(b));
  b.source = "camera";
  EXPECT_NE(a, b);
  Catalog::Item n = a;
  n.duration = std::nan("");
  // The duration follows the rules for floating point, where NaN equals nothing, so such an item
  // differs even from itself.
  EXPECT_NE(n, n);
  std::unordered_set<Catalog::Item> set{a, b};
  EXPECT_EQ(set.size(), 2u);
}

// Statements are kept prepared between calls: each call still sees its own
// values, a call nested in the rows of the same statement works, no read
// stays open between calls, and copies and schema changes go on working.
TEST(CatalogStatements, ReusedStatementsLeaveNothingOpen) {
  test::TempDir dir;
  Catalog c(dir / "catalog.sqlite");
  for (int i = 1; i <= 3; ++i) A::addItem(c, "/p" + std::to_string(i) + ".jpg", i);
  const std::string byID = "SELECT rel_path FROM items WHERE id=?";
  // The SQL text is the same on every call, so these calls exercise one kept statement with
  // changing values.
  auto path = [&](int64_t id) {
    auto rows = A::query(c, byID, {id}, [](const A::Row& r) { return r.text(0); });
    return rows.empty() ? std::string("-") : rows.at(0);
  };
  EXPECT_EQ(path(1), "/p1.jpg");
  EXPECT_EQ(path(2), "/p2.jpg");
  EXPECT_EQ(path(9), "-");
  // A value bound before is not left behind for a call that binds fewer.
  EXPECT_EQ(A::count(c, "SELECT COUNT(*) FROM items WHERE ?1 IS NULL OR id=?1", {Catalog::Value()}), 3);
  EXPECT_EQ(A::count(c, "SELECT COUNT(*) FROM items WHERE ?1 IS NULL OR id=?1", {2}), 1);
  // The call before bound 2 to the same statement. If that value were still there, the count would
  // be 1; a cleared parameter is NULL and matches all three rows.
  EXPECT_EQ(A::count(c, "SELECT COUNT(*) FROM items WHERE ?1 IS NULL OR id=?1", {}), 3);
  std::vector<std::string> nested;
  A::query(c, "SELECT id FROM items ORDER BY id", {}, [&](const A::Row& r) {
    nested.push_back(path(r.integer(0)));
    // Runs the very SQL whose rows are being read. Resetting and sharing the busy statement would
    // disturb the outer loop, so the inner call needs a statement of its own.
    A::query(c, "SELECT id FROM items ORDER BY id", {}, [](const A::Row&) { return 0; });
    return 0;
  });
  EXPECT_THAT(nested, ElementsAre("/p1.jpg", "/p2.jpg", "/p3.jpg"));
  // A statement that is not reset after its last row keeps a read transaction open, which would
  // hold the connection to an old snapshot and keep a checkpoint from emptying the log.
  EXPECT_EQ(sqlite3_txn_state(A::db(c), "main"), SQLITE_TXN_NONE);
  // A failing row reader leaves the statement ready for the next call.
  EXPECT_THROW(A::query(c, byID, {1}, [](const A::Row&) -> int { throw std::runtime_error("reader"); }),
               std::runtime_error);
  EXPECT_EQ(sqlite3_txn_state(A::db(c), "main"), SQLITE_TXN_NONE);
  EXPECT_EQ(path(3), "/p3.jpg");
  // Another connection can write and checkpoint between calls.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(c.path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "UPDATE items SET rel_path='/q1.jpg' WHERE id=1; PRAGMA wal_checkpoint(TRUNCATE)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  // The same statement has to start a fresh read here to see what the other connection committed.
  EXPECT_EQ(path(1), "/q1.jpg");
  // A schema change and a copy with statements kept.
  A::exec(c, "ALTER TABLE items ADD COLUMN extra TEXT NOT NULL DEFAULT 'x'");
  // This statement was first prepared before the table got its new column, and it has to work
  // against the changed schema.
  EXPECT_EQ(path(2), "/p2.jpg");
  c.copy(dir / "copy.sqlite");
  c.backup();
  Catalog copied(dir / "copy.sqlite");
  EXPECT_EQ(path(2), "/p2.jpg");
  EXPECT_EQ(A::count(copied, "SELECT COUNT(*) FROM items"), 3);
  EXPECT_TRUE(test::isHealthy(c));
  // More distinct statements than are kept.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(A::count(c, "SELECT " + std::to_string(i)), i);
  // Each of the 300 texts differs by its number, so they compete for the room of the kept
  // statements. The lookup must give the same result whether its statement was kept or has to be
  // prepared anew.
  EXPECT_EQ(path(3), "/p3.jpg");
}

}  // namespace
}  // namespace quorvin
