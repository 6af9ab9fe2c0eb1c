#pragma once

// What can still be read from a damaged catalog, carried into a new one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvin {

// The rows carried over, per table of the catalog's schema, in its order;
// tables without any are left out.
struct SalvagedRows {
  std::vector<std::pair<std::string, int64_t>> tables;
  int64_t total() const;
  // "volumes 1, items 504, frames 504".
  std::string summary() const;
};

// Writes a new catalog at `target` holding the rows of `damaged` that SQLite
// can still read, table by table: only the columns of the current schema
// are read, a page that cannot be read is passed over, rows whose parents
// were lost are dropped (items whose volume row was lost keep a volume row
// named by its id), and the id counters keep their place. The damaged file
// is only read. Absent, with no file left at `target`, when nothing could
// be read or the new file could not be written whole.
std::optional<SalvagedRows> salvageCatalog(const std::filesystem::path& damaged, const std::filesystem::path& target);

}  // namespace quorvin
