// Opening the catalog, its schema and migrations, and its file operations.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "catalog/Catalog.h"
#include "catalog/ItemStore.h"
#include "catalog/OrganiserStore.h"
#include "catalog/PeopleStore.h"
#include "catalog/ReportStore.h"
#include "catalog/TrashStore.h"
#include "platform/Checks.h"
#include "platform/PrivateFiles.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

// Items, faces and people get AUTOINCREMENT ids in new files, so an id is never
// handed out twice (thumbnails and face crops are named by them).
const char* const kSchema1 =
    "PRAGMA journal_mode=WAL;\n"
    "PRAGMA foreign_keys=ON;\n"
    "CREATE TABLE IF NOT EXISTS volumes(uuid TEXT PRIMARY KEY, name TEXT NOT NULL, mount_path TEXT, last_seen REAL NOT "
    "NULL);\n"
    "CREATE TABLE IF NOT EXISTS items(\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT, volume_uuid TEXT NOT NULL REFERENCES volumes(uuid),\n"
    "    rel_path TEXT NOT NULL, name TEXT NOT NULL, kind TEXT NOT NULL,\n"
    "    mtime REAL NOT NULL, size INTEGER NOT NULL, indexed_at REAL NOT NULL,\n"
    "    UNIQUE(volume_uuid, rel_path));\n"
    "CREATE INDEX IF NOT EXISTS items_mtime ON items(mtime DESC);\n"
    "CREATE TABLE IF NOT EXISTS frames(\n"
    "    id INTEGER PRIMARY KEY, item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,\n"
    "    ts REAL NOT NULL, emb BLOB NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS frames_item ON frames(item_id);";

const char* const kSchema2 =
    "CREATE TABLE IF NOT EXISTS people(\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL DEFAULT '', cover_face INTEGER, created_at REAL NOT "
    "NULL);\n"
    "CREATE TABLE IF NOT EXISTS faces(\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT, item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,\n"
    "    person_id INTEGER NOT NULL, ts REAL NOT NULL DEFAULT -1,\n"
    "    x REAL NOT NULL, y REAL NOT NULL, w REAL NOT NULL, h REAL NOT NULL,\n"
    "    quality REAL NOT NULL DEFAULT 0, emb BLOB NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS people_not_same(a INTEGER NOT NULL, b INTEGER NOT NULL, PRIMARY KEY(a, b));\n"
    "CREATE TABLE IF NOT EXISTS collections(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE COLLATE NOCASE, "
    "created_at REAL NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS collection_items(\n"
    "    collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,\n"
    "    item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE,\n"
    "    added_at REAL NOT NULL, PRIMARY KEY(collection_id, item_id));\n"
    "CREATE TABLE IF NOT EXISTS search_feedback(\n"
    "    id INTEGER PRIMARY KEY, query TEXT NOT NULL, qemb BLOB NOT NULL,\n"
    "    item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE, signal INTEGER NOT NULL, at REAL NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS item_tags(\n"
    "    item_id INTEGER NOT NULL REFERENCES items(id) ON DELETE CASCADE, tag TEXT NOT NULL COLLATE NOCASE, PRIMARY "
    "KEY(item_id, tag));\n"
    "CREATE INDEX IF NOT EXISTS item_tags_tag ON item_tags(tag);\n"
    "CREATE TABLE IF NOT EXISTS saved_searches(id INTEGER PRIMARY KEY, query TEXT NOT NULL, filters TEXT NOT NULL "
    "DEFAULT '{}', created_at REAL NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS faces_item ON faces(item_id);\n"
    "CREATE INDEX IF NOT EXISTS faces_person ON faces(person_id);";

// One migration step: a schema script, or the columns it adds (each probed
// on its own, so a file left half-way by an interrupted step is completed)
// and what runs after.
struct Column {
  const char* table;
  const char* name;
  const char* alter;
};
struct Step {
  const char* script = nullptr;  // run as it is, outside a transaction
  std::vector<Column> columns;
  std::vector<const char*> after;  // run only when the step added a column
};

// Every step in the order a file goes through them, from none to the current
// schema; an old file redoes the scripts (all IF NOT EXISTS) and the steps it lacks.
const std::vector<Step>& steps() {
  static const std::vector<Step> steps = {
      {kSchema1, {}, {}},
      {nullptr, {{"items", "ocr", "ALTER TABLE items ADD COLUMN ocr TEXT NOT NULL DEFAULT ''"}}, {}},
      {nullptr, {{"items", "duration", "ALTER TABLE items ADD COLUMN duration REAL NOT NULL DEFAULT 0"}}, {}},
      {nullptr, {{"items", "speech", "ALTER TABLE items ADD COLUMN speech TEXT NOT NULL DEFAULT ''"}}, {}},
      {nullptr,
       {{"items", "device", "ALTER TABLE items ADD COLUMN device TEXT NOT NULL DEFAULT ''"},
        {"items", "source", "ALTER TABLE items ADD COLUMN source TEXT NOT NULL DEFAULT '?'"}},
       {}},
      {nullptr,
       {{"items", "gps", "ALTER TABLE items ADD COLUMN gps TEXT NOT NULL DEFAULT '?'"},
        {"items", "place", "ALTER TABLE items ADD COLUMN place TEXT NOT NULL DEFAULT ''"}},
       {}},
      {nullptr, {{"items", "gone_at", "ALTER TABLE items ADD COLUMN gone_at REAL"}}, {}},
      {nullptr, {{"items", "remote", "ALTER TABLE items ADD COLUMN remote TEXT NOT NULL DEFAULT ''"}}, {}},
      {kSchema2, {}, {}},
      {nullptr,
       {{"items", "chash", "ALTER TABLE items ADD COLUMN chash TEXT NOT NULL DEFAULT ''"}},
       {"CREATE INDEX IF NOT EXISTS items_chash ON items(chash)"}},
      {nullptr,
       {{"collections", "parent", "ALTER TABLE collections ADD COLUMN parent INTEGER"},
        {"collections", "sort", "ALTER TABLE collections ADD COLUMN sort REAL NOT NULL DEFAULT 0"}},
       {"UPDATE collections SET sort = (SELECT COUNT(*) FROM collections c2 WHERE c2.name < "
        "collections.name COLLATE NOCASE)"}},
      // The reports' lookups: live items by hash and volume (copies on another
      // volume), live remote copies by name and size, and the live items of a
      // volume (its count, read from the index alone).
      {"CREATE INDEX IF NOT EXISTS items_live_chash ON items(chash, volume_uuid) WHERE gone_at IS NULL;\n"
       "CREATE INDEX IF NOT EXISTS items_live_remote ON items(name, size, volume_uuid) "
       "WHERE remote <> '' AND gone_at IS NULL;\n"
       "CREATE INDEX IF NOT EXISTS items_live_volume ON items(volume_uuid) WHERE gone_at IS NULL;",
       {},
       {}},
  };
  return steps;
}

// The folder, made private first (watched from then on).
const fs::path& privateFolder(const fs::path& folder) {
  makePrivateFolder(folder);
  return folder;
}

// How long after a write to the catalog's files another connection's commit
// may still be on its way (see RecentWrites).
constexpr auto kOutsideWriteSettle = std::chrono::seconds(2);

}  // namespace

Catalog::Catalog(fs::path path)
    : path_(fs::absolute(path)),
      thumbsDir_(path_.parent_path() / "thumbs"),
      fileWrites_(privateFolder(path_.parent_path()), path_.filename().string(), kOutsideWriteSettle),
      items_(std::make_unique<ItemStore>(*this)),
      people_(std::make_unique<PeopleStore>(*this)),
      organiser_(std::make_unique<OrganiserStore>(*this)),
      trash_(std::make_unique<TrashStore>(*this)),
      reports_(std::make_unique<ReportStore>(*this)) {
  makePrivateFolder(thumbsDir_);
  // A new catalog is made private here; SQLite then gives its write-ahead
  // log and shared memory the same mode. An existing file is left as it is.
  makePrivateFile(path_);

  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  db_.reset(handle);
  if (rc != SQLITE_OK) {
    throw CatalogError("open: " + std::string(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(db_.get(), kBusyMilliseconds);
  installHooks();
  migrate();
  enableReaders();
}

bool Catalog::probe(const std::string& sql) {
  try {
    run(sql, {});
    return true;
  } catch (const CatalogError&) {
    // The failure is the answer: the column or table is not there.
    return false;
  }
}

void Catalog::migrate() {
  // Each column step is one transaction, so a step that fails half-way leaves
  // the file as it was and is redone on the next open. A script sets the
  // journal mode, which no transaction may hold.
  for (const Step& step : steps()) {
    if (step.script != nullptr) {
      exec(step.script);
      continue;
    }
    transaction([&] {
      QUORVIN_DCHECK(inTransaction());
      bool added = false;
      for (const Column& c : step.columns) {
        if (probe(std::string("SELECT ") + c.name + " FROM " + c.table + " LIMIT 0")) continue;
        exec(c.alter);
        added = true;
      }
      if (added) {
        for (const char* sql : step.after) exec(sql);
      }
    });
  }
}

fs::path Catalog::backupPath() const { return path_.parent_path() / "catalog-backup.sqlite"; }

void Catalog::backup() { copy(backupPath()); }

void Catalog::copy(const fs::path& destination) {
  const fs::path target = fs::absolute(destination);
  std::error_code notSame;
  if (fs::equivalent(target, path_, notSame)) {
    throw fs::filesystem_error("copy onto the catalog itself", target, path_,
                               std::make_error_code(std::errc::invalid_argument));
  }
  fs::path temp = target;
  temp += ".new";
  MutexLock lock(copying_);
  std::error_code ignored;
  // A left-over of a copy that was cut short; VACUUM INTO needs the name free.
  fs::remove(temp, ignored);
  // A copy in the data folder (the backup) is private like the catalog; one
  // exported elsewhere gets the mode the user's umask gives. VACUUM INTO
  // takes an empty file as free.
  std::error_code elsewhere;
  if (fs::equivalent(target.parent_path(), path_.parent_path(), elsewhere)) makePrivateFile(temp);

  try {
    sqlite3* handle = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    std::unique_ptr<sqlite3, Closer> reader(handle);
    if (rc != SQLITE_OK) {
      throw CatalogError("open: " + std::string(handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)));
    }
    sqlite3_busy_timeout(reader.get(), kBusyMilliseconds);
    step(reader.get(), "VACUUM INTO ?", {temp.string()}, [](const Row&) {});

    // A write-ahead log left beside the target belongs to the file being
    // replaced; opening the new file with it would apply stale pages.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      fs::path companion = target;
      companion += suffix;
      fs::remove(companion);
    }
    fs::rename(temp, target);
  } catch (...) {
    // Passed on to the caller; no half-written copy stays behind.
    fs::remove(temp, ignored);
    throw;
  }
}

std::optional<double> Catalog::backupAge() const {
  struct stat st {};
  if (::stat(backupPath().c_str(), &st) != 0) return std::nullopt;
  double modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  return currentTime() - modified;
}

}  // namespace quorvin
