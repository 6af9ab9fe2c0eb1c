#pragma once

// What the start-up does to the data folder before the engine opens it: the
// health probe and recovery of the catalog file, and a pending disk remap.

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvin {

// What the health probe found in a catalog file.
struct CatalogProbe {
  enum class State {
    healthy,   // SQLite's quick check answers "ok"
    empty,     // a file of zero bytes
    damaged,   // not a database, corrupt, or the quick check fails
    unusable,  // it could not be read (locked, no permission, I/O error...)
  };
  State state = State::healthy;
  std::string detail;  // SQLite's message, for damaged and unusable
};

// Opens the file for reading and writing (as the engine will), without
// creating it, and runs the quick check; writes nothing into it.
CatalogProbe probeCatalog(const std::filesystem::path& file);

// "catalog-backup.sqlite" beside the catalog file.
std::filesystem::path backupFileFor(const std::filesystem::path& catalogPath);
// Where the last catalog found damaged is: its name with ".broken" added.
std::filesystem::path brokenFileFor(const std::filesystem::path& catalogPath);
// Where an earlier damaged catalog, set aside at that time, goes when a
// later one takes the "broken" name: the catalog's name, the local time
// (yyyymmdd-hhmmss) and the extension "broken", with "-2", "-3"... before the
// extension while a file set of that name exists.
std::filesystem::path archivedBrokenFileFor(const std::filesystem::path& catalogPath, std::time_t foundAt);

enum class RecoveryOutcome {
  untouched,     // no file, a healthy one, or an empty one without a healthy backup
  restored,      // the damaged file went aside and the backup took its place
  salvaged,      // the damaged file went aside; no healthy backup, its readable rows carried over
  startedEmpty,  // the damaged file went aside; no healthy backup, nothing readable
  stopped,       // the file could not be judged or moved: the agent must stop
};

// Probes the catalog file when there is one and recovers a damaged one:
// it moves aside (with its "-wal", "-shm" and "-journal" files) to the
// "broken" name, after an earlier set there has moved to a name with its
// time (never deleted), and a healthy backup is copied into its place; the
// backup itself is left as it is. Without one, the rows the damaged file
// still yields make the new catalog. A
// zero-length file counts as damaged when there is a healthy backup. A file
// that cannot be read is left where it is. Logs what it did.
RecoveryOutcome recoverCatalog(const std::filesystem::path& catalogPath);

enum class RemapOutcome {
  none,      // nothing to remap (no file, an empty text, no volume for home)
  remapped,  // the catalog moved the items to the home folder's volume
  failed,    // the catalog could not be opened or refused: the file stays
};

// Applies "remap-root.txt": the items of the volume id it holds move to the
// volume of the home folder. The file is deleted unless the remap failed,
// so a failed one is tried again at the next start. Logs the outcome.
RemapOutcome applyRemap(const std::filesystem::path& remapFile, const std::filesystem::path& catalogPath,
                        const std::filesystem::path& home);

}  // namespace quorvin
