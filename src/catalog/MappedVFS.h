#pragma once

#include <cstdint>

namespace quorvin {

// A SQLite file layer over the default one that, while a connection maps its
// database ("PRAGMA mmap_size" above 0), hands out the pages of the main file
// from one mapping of the whole file rather than from SQLite's own, which
// stops at the library's limit (2 GB here); pages past it are otherwise read
// with one call and one copy each. Everything else goes to the default layer unchanged, locks included.
// The whole mapping is made from SQLite's own (a second mapping of the same
// pages), so no descriptor of the file is opened or closed beside SQLite's:
// closing one would drop the process's POSIX locks on the file.
// No lock: a file's state is touched only by calls on its own connection,
// which SQLite makes one at a time; the layer is registered once.
class MappedVFS {
 public:
  // The layer's name for sqlite3_open_v2, registered on the first call.
  static const char* name();

  // Pages handed out of whole-file mappings since the process began.
  static uint64_t pagesFetched();
};

}  // namespace quorvin
