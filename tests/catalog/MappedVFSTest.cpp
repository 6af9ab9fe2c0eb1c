// The file layer that hands out a database's pages from one mapping of the
// whole file, on real files: the same rows as plain reads while the file
// grows and shrinks under the mapping, the mapping given up when it is
// turned off, and the process's locks on the file kept.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalog/MappedVFS.h"
#include "support/TempDir.h"
#include "support/TestSupport.h"

namespace quorvin::test {
namespace {

namespace fs = std::filesystem;

struct Close {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, Close>;

Connection open(const fs::path& file, int flags, const char* vfs) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, vfs);
  Connection db(raw);
  if (rc != SQLITE_OK) ADD_FAILURE() << "open: " << sqlite3_errstr(rc);
  if (db) sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (error ? error : "?");
  }
  sqlite3_free(error);
}

// Every text the statement's rows give, each row's columns joined.
std::vector<std::string> rows(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return out;
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < sqlite3_column_count(raw); ++c) {
      const void* bytes = sqlite3_column_blob(raw, c);
      row.append(static_cast<const char*>(bytes ? bytes : ""), static_cast<size_t>(sqlite3_column_bytes(raw, c)));
      row += '|';
    }
    out.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  return out;
}

// Rows of 3,000-byte blobs whose bytes follow from the row's id and a round.
void addRows(sqlite3* db, int from, int count, int round) {
  exec(db, "BEGIN");
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO frames(id, emb) VALUES(?, ?)", -1, &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  std::vector<uint8_t> blob(3000);
  for (int id = from; id < from + count; ++id) {
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(id * 31 + i * 7 + round);
    sqlite3_bind_int(raw, 1, id);
    sqlite3_bind_blob(raw, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
    if (sqlite3_step(raw) != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db);
    sqlite3_reset(raw);
  }
  exec(db, "COMMIT");
}

const char* kAll = "SELECT id, emb FROM frames ORDER BY id";

class MappedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    writer = open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    exec(writer.get(), "PRAGMA journal_mode=WAL");
    exec(writer.get(), "CREATE TABLE frames(id INTEGER PRIMARY KEY, emb BLOB NOT NULL)");
    addRows(writer.get(), 0, 2000, 0);
    exec(writer.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
  }

  // A read-only connection through the layer, mapping on.
  Connection mapped() {
    Connection db = open(file, SQLITE_OPEN_READONLY, MappedVFS::name());
    exec(db.get(), "PRAGMA mmap_size=1099511627776");
    return db;
  }

  TempDir dir;
  fs::path file = dir / "catalog.sqlite";
  Connection writer;
};

// Reads through the whole mapping give the rows that plain reads give, and
// pages do come out of it, while another connection grows the file past
// the mapping, shrinks it below it, and grows it back with other bytes.
TEST_F(MappedFiles, ReadsGiveWhatPlainReadsGiveWhileTheFileGrowsAndShrinks) {
  Connection reader = mapped();
  Connection plain = open(file, SQLITE_OPEN_READONLY, nullptr);
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"as written", [] {}},
      {"grown past the mapping",
       [&] {
         addRows(writer.get(), 2000, 3000, 1);
         exec(writer.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
       }},
      {"shrunk below it",
       [&] {
         exec(writer.get(), "DELETE FROM frames WHERE id >= 300");
         exec(writer.get(), "VACUUM");
         exec(writer.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
       }},
      {"grown back with other bytes",
       [&] {
         addRows(writer.get(), 300, 1500, 2);
         exec(writer.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
       }},
      {"changed in the log only", [&] { exec(writer.get(), "UPDATE frames SET emb = zeroblob(3000) WHERE id % 7 = 0"); }},
  };
  for (const Change& change : changes) {
    change.apply();
    const uint64_t before = MappedVFS::pagesFetched();
    const std::vector<std::string> got = rows(reader.get(), kAll);
    EXPECT_GT(MappedVFS::pagesFetched(), before) << change.what << ": no page came out of the mapping";
    EXPECT_EQ(got, rows(plain.get(), kAll)) << change.what;
    EXPECT_EQ(rows(reader.get(), "PRAGMA quick_check"), std::vector<std::string>{"ok|"}) << change.what;
  }
}

// No page comes out of a mapping unless the connection maps the file, and
// none after it turns mapping off; the rows stay the same.
TEST_F(MappedFiles, NoPageComesFromAMappingWhileMappingIsOff) {
  Connection reader = open(file, SQLITE_OPEN_READONLY, MappedVFS::name());
  const std::vector<std::string> expected = rows(writer.get(), kAll);
  uint64_t before = MappedVFS::pagesFetched();
  EXPECT_EQ(rows(reader.get(), kAll), expected);
  EXPECT_EQ(MappedVFS::pagesFetched(), before) << "mapping never turned on";

  exec(reader.get(), "PRAGMA mmap_size=1099511627776");
  EXPECT_EQ(rows(reader.get(), kAll), expected);
  EXPECT_GT(MappedVFS::pagesFetched(), before);

  exec(reader.get(), "PRAGMA mmap_size=0");
  before = MappedVFS::pagesFetched();
  EXPECT_EQ(rows(reader.get(), kAll), expected);
  EXPECT_EQ(MappedVFS::pagesFetched(), before) << "mapping turned off";
}

// A connection through the layer, opened and closed while another one of
// this process holds the file, leaves that one's lock in place: another
// process still cannot take the file over to leave WAL mode.
TEST_F(MappedFiles, ClosingAMappedConnectionKeepsTheProcesssLocks) {
  const std::string takeOver =
      "import sqlite3, sys\n"
      "db = sqlite3.connect(sys.argv[1], timeout=0)\n"
      "sys.exit(0 if db.execute('PRAGMA journal_mode=DELETE').fetchone()[0] == 'delete' else 3)\n";
  {
    Connection reader = mapped();
    EXPECT_EQ(rows(reader.get(), "PRAGMA quick_check"), std::vector<std::string>{"ok|"});
  }
  EXPECT_NE(runTool({"/usr/bin/python3", "-c", takeOver, file.string()}), 0)
      << "another process took the file over while this one has it open";
  writer.reset();
  EXPECT_EQ(runTool({"/usr/bin/python3", "-c", takeOver, file.string()}), 0) << "the file once nobody here holds it";
}

}  // namespace
}  // namespace quorvin::test
