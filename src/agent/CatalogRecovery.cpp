#include "agent/CatalogRecovery.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <vector>

#include "agent/CatalogSalvage.h"
#include "agent/Configuration.h"
#include "agent/SQLiteHandles.h"
#include "catalog/Catalog.h"
#include "catalog/MappedVFS.h"
#include "catalog/TrashStore.h"
#include "indexer/VolumeInfo.h"
#include "platform/Files.h"
#include "platform/Log.h"
#include "platform/PlainText.h"
#include "platform/PrivateFiles.h"
#include "platform/UnicodeText.h"

namespace quorvin {

namespace fs = std::filesystem;

namespace {

// The check's mapping: 1 TiB asked; the file layer maps the whole file.
constexpr const char* kMapForCheck = "PRAGMA mmap_size=1099511627776";

using State = CatalogProbe::State;

using sqlite::Connection;
using sqlite::kBusyWaitMs;
using sqlite::kFileSet;
using sqlite::Statement;
using sqlite::withSuffix;

std::string describe(sqlite3* db, int rc) {
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int system = db ? sqlite3_system_errno(db) : 0;
  if (system != 0) text += " (" + std::string(std::strerror(system)) + ")";
  return text;
}

// Only a file SQLite cannot read as a database, or finds corrupt, is damaged.
CatalogProbe failure(sqlite3* db, int rc) {
  int primary = rc & 0xff;
  State state = primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ? State::damaged : State::unusable;
  return CatalogProbe{state, describe(db, rc)};
}

// Opens the file with the flags and runs the quick check; a healthy file's
// connection is handed back through `open`.
CatalogProbe check(const fs::path& file, int flags, Connection* open = nullptr) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, MappedVFS::name());
  Connection db(raw);
  if (rc != SQLITE_OK) return failure(db.get(), rc);
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), kBusyWaitMs);
  // The check reads its pages through a mapping of the whole file rather than
  // one read call and copy each; ignored on failure: the pages are then read
  // as before. A page the disk cannot read through the mapping raises SIGBUS
  // (the agent's start-up stops on it).
  sqlite3_exec(db.get(), kMapForCheck, nullptr, nullptr, nullptr);

  sqlite3_stmt* rawStatement = nullptr;
  rc = sqlite3_prepare_v2(db.get(), "PRAGMA quick_check", -1, &rawStatement, nullptr);
  Statement statement(rawStatement);
  if (rc != SQLITE_OK) return failure(db.get(), rc);
  std::vector<std::string> rows;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement.get(), 0);
    rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  if (rc != SQLITE_DONE) return failure(db.get(), rc);
  statement.reset();
  if (rows.size() != 1 || rows.front() != "ok") {
    return CatalogProbe{State::damaged, "quick check: " + (rows.empty() ? std::string("no answer") : rows.front())};
  }
  if (open) {
    // Handed on reading as other connections do. Ignored on failure: the
    // mapping then stays, which reads the same pages.
    sqlite3_exec(db.get(), "PRAGMA mmap_size=0", nullptr, nullptr, nullptr);
    *open = std::move(db);
  }
  return CatalogProbe{State::healthy, {}};
}

// Whether the file begins with SQLite's 16-byte header text and is long
// enough to hold a whole database header; absent when it cannot be read.
std::optional<bool> hasDatabaseHeader(const fs::path& file) {
  static constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero: 16 bytes
  static constexpr ssize_t kHeaderSize = 100;
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  char header[kHeaderSize];
  ssize_t got = 0;
  while (got < kHeaderSize) {
    ssize_t n = ::read(fd.get(), header + got, static_cast<size_t>(kHeaderSize - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += n;
  }
  return got == kHeaderSize && std::memcmp(header, kMagic, sizeof kMagic) == 0;
}

// The backup, read-only so that nothing is ever written into it, when it
// passes the quick check.
std::optional<Connection> openHealthyBackup(const fs::path& backup) {
  std::error_code ec;
  if (!fs::is_regular_file(backup, ec)) return std::nullopt;
  Connection db;
  if (check(backup, SQLITE_OPEN_READONLY, &db).state != State::healthy) return std::nullopt;
  return db;
}

// A consistent copy of the open database written beside the target, then
// renamed over it. False when any step fails; no temporary file stays.
bool copyInto(sqlite3* db, const fs::path& target) {
  const fs::path temp = withSuffix(target, ".new");
  std::error_code ec;
  fs::remove(temp, ec);
  // Private like the catalog it becomes; VACUUM INTO takes an empty file as free.
  makePrivateFile(temp);
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "VACUUM INTO ?1", -1, &raw, nullptr) != SQLITE_OK) return false;
  Statement statement(raw);
  const std::string name = temp.string();
  sqlite3_bind_text(statement.get(), 1, name.c_str(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  bool copied = sqlite3_step(statement.get()) == SQLITE_DONE;
  if (copied) fs::rename(temp, target, ec);
  if (!copied || ec) {
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

bool anyOfSetExists(const fs::path& file) {
  return std::any_of(kFileSet.begin(), kFileSet.end(), [&](const char* suffix) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(withSuffix(file, suffix), ec));
  });
}

// Moves every file of the set that exists to the same suffix at `to`; false,
// with the reason, at the first that cannot be moved.
bool moveSet(const fs::path& from, const fs::path& to, std::string& error) {
  for (const char* suffix : kFileSet) {
    const fs::path file = withSuffix(from, suffix);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    fs::rename(file, withSuffix(to, suffix), ec);
    if (ec) {
      error = file.string() + ": " + ec.message();
      return false;
    }
  }
  return true;
}

// When the set was moved where it is: the status-change time of its first
// file, which a rename sets; now when none can be looked at.
std::time_t setAsideAt(const fs::path& file) {
  for (const char* suffix : kFileSet) {
    struct stat st {};
    if (::lstat(withSuffix(file, suffix).c_str(), &st) == 0) return st.st_ctim.tv_sec;
  }
  return std::time(nullptr);
}

// Moves the catalog's file set to the "broken" name, after an earlier
// damaged set there has moved to a name with its time. The name, or absent
// (with the reason) when a file of the catalog's set could not be moved.
std::optional<fs::path> moveAside(const fs::path& catalogPath, std::string& error) {
  fs::path broken = brokenFileFor(catalogPath);
  if (anyOfSetExists(broken)) {
    std::string ignored;
    if (!moveSet(broken, archivedBrokenFileFor(catalogPath, setAsideAt(broken)), ignored)) {
      // The earlier set stays (whole or in part); this one takes a name with its time.
      broken = archivedBrokenFileFor(catalogPath, std::time(nullptr));
    }
  }
  if (!moveSet(catalogPath, broken, error)) return std::nullopt;
  return broken;
}

}  // namespace

CatalogProbe probeCatalog(const fs::path& file) {
  std::error_code ec;
  if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) == 0 && !ec) return CatalogProbe{State::empty, {}};
  // A file that does not even begin like a database is judged before SQLite
  // opens it: opening would delete the "-wal" and "-journal" files it cannot
  // apply, and they go aside with it.
  if (std::optional<bool> header = fs::is_regular_file(file, ec) ? hasDatabaseHeader(file) : std::nullopt;
      header && !*header) {
    return CatalogProbe{State::damaged, "file is not a database"};
  }
  return check(file, SQLITE_OPEN_READWRITE);
}

fs::path backupFileFor(const fs::path& catalogPath) { return catalogPath.parent_path() / "catalog-backup.sqlite"; }

fs::path brokenFileFor(const fs::path& catalogPath) { return catalogPath.string() + ".broken"; }

fs::path archivedBrokenFileFor(const fs::path& catalogPath, std::time_t foundAt) {
  std::tm local{};
  char stamp[32] = "";
  if (::localtime_r(&foundAt, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string stem = catalogPath.string() + "." + stamp;
  fs::path name = stem + ".broken";
  for (int n = 2; anyOfSetExists(name); ++n) name = stem + "-" + std::to_string(n) + ".broken";
  return name;
}

RecoveryOutcome recoverCatalog(const fs::path& catalogPath) {
  std::error_code ec;
  bool exists = fs::exists(catalogPath, ec);
  if (ec) {
    log("katalog tidak bisa dibuka (" + catalogPath.string() + ": " + ec.message() +
        ") — katalog dibiarkan apa adanya, agent berhenti");
    return RecoveryOutcome::stopped;
  }
  if (!exists) return RecoveryOutcome::untouched;

  CatalogProbe probe = probeCatalog(catalogPath);
  std::optional<Connection> backup;
  switch (probe.state) {
    case State::healthy:
      return RecoveryOutcome::untouched;
    case State::unusable:
      log("katalog tidak bisa dibuka (" + probe.detail + ") — katalog dibiarkan apa adanya, agent berhenti");
      return RecoveryOutcome::stopped;
    case State::empty:
      // An emptied file lost the catalog that a healthy backup still holds.
      backup = openHealthyBackup(backupFileFor(catalogPath));
      if (!backup) return RecoveryOutcome::untouched;
      break;
    case State::damaged:
      break;
  }

  std::string error;
  std::optional<fs::path> broken = moveAside(catalogPath, error);
  if (!broken) {
    log("katalog rusak tetapi tidak bisa dipindahkan (" + error + ") — agent berhenti");
    return RecoveryOutcome::stopped;
  }
  if (!backup) backup = openHealthyBackup(backupFileFor(catalogPath));
  if (backup && copyInto(backup->get(), catalogPath)) {
    log("katalog rusak — dipulihkan dari salinan cadangan");
    return RecoveryOutcome::restored;
  }
  backup.reset();
  if (std::optional<SalvagedRows> saved = salvageCatalog(*broken, catalogPath)) {
    log("katalog rusak dan tidak ada salinan yang sehat — baris yang masih terbaca diselamatkan: " + saved->summary());
    return RecoveryOutcome::salvaged;
  }
  log("katalog rusak dan tidak ada salinan yang sehat — mulai dari awal, folder akan di-scan ulang");
  return RecoveryOutcome::startedEmpty;
}

namespace {

RemapOutcome remapOnce(const fs::path& remapFile, const fs::path& catalogPath, const fs::path& home) {
  std::optional<std::string> bytes = readWholeFile(remapFile, kMaxPathFileBytes);
  if (!bytes || !isValidUTF8(*bytes)) return RemapOutcome::none;
  const std::string old = trimmedWhitespace(*bytes);
  if (old.empty()) return RemapOutcome::none;
  std::optional<VolumeInfo> volume = VolumeInfo::forPath(home);
  if (!volume) return RemapOutcome::none;

  // Said once, whichever step failed; the file stays for the next start.
  auto failed = [](const std::exception& e) {
    log(std::string("pemindahan disk internal gagal: ") + e.what());
    return RemapOutcome::failed;
  };
  std::unique_ptr<Catalog> catalog;
  try {
    catalog = std::make_unique<Catalog>(catalogPath);
  } catch (const std::exception& e) {
    return failed(e);
  }
  try {
    catalog->trash().remapVolume(old, volume->uuid(), volume->name(), volume->mountPath().string());
  } catch (const std::exception& e) {
    return failed(e);
  }
  log("katalog dari Mac lain: disk internal dipindah ke " + volume->name());
  return RemapOutcome::remapped;
}

}  // namespace

RemapOutcome applyRemap(const fs::path& remapFile, const fs::path& catalogPath, const fs::path& home) {
  RemapOutcome outcome = remapOnce(remapFile, catalogPath, home);
  if (outcome != RemapOutcome::failed) {
    std::error_code ignored;
    fs::remove(remapFile, ignored);
  }
  return outcome;
}

}  // namespace quorvin
