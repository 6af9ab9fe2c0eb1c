// Makes SQLite's file writes fail the way a failing or a full disk makes
// them fail: a VFS over the default one, made the default while the object
// lives, so that catalogs opened meanwhile use it. While failing is on,
// every write of every file it opened answers SQLITE_IOERR_WRITE or
// SQLITE_FULL; reads, syncs and locks go through. One at a time. Header only,
// without the test framework.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <stdexcept>

namespace quorvin::test {

class FailingWrites {
 public:
  enum class Mode { none, io, full };

  FailingWrites() {
    real_ = sqlite3_vfs_find(nullptr);
    if (real_ == nullptr) throw std::runtime_error("no default SQLite VFS");
    vfs_ = *real_;
    vfs_.pNext = nullptr;
    vfs_.zName = "quorvin-failing-writes";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &open;
    mode_ = Mode::none;
    if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) throw std::runtime_error("cannot register the VFS");
  }
  ~FailingWrites() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;

  void set(Mode mode) { mode_ = mode; }

 private:
  // Ours, followed in the same block by the default VFS's own file.
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };
  static sqlite3_file* inner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
    auto* ours = reinterpret_cast<File*>(file);
    ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
    ours->base.pMethods = nullptr;
    const int rc = real_->xOpen(real_, name, ours->real, flags, outFlags);
    if (ours->real->pMethods != nullptr) ours->base.pMethods = &methods_;
    return rc;
  }
  static int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    switch (mode_.load()) {
      case Mode::io:
        return SQLITE_IOERR_WRITE;
      case Mode::full:
        return SQLITE_FULL;
      case Mode::none:
        break;
    }
    return inner(f)->pMethods->xWrite(inner(f), data, amount, offset);
  }

  static inline sqlite3_vfs* real_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline std::atomic<Mode> mode_{Mode::none};
  static inline const sqlite3_io_methods methods_ = {
      3,
      [](sqlite3_file* f) { return inner(f)->pMethods->xClose(inner(f)); },
      [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
        return inner(f)->pMethods->xRead(inner(f), data, amount, offset);
      },
      &write,
      [](sqlite3_file* f, sqlite3_int64 size) { return inner(f)->pMethods->xTruncate(inner(f), size); },
      [](sqlite3_file* f, int flags) { return inner(f)->pMethods->xSync(inner(f), flags); },
      [](sqlite3_file* f, sqlite3_int64* size) { return inner(f)->pMethods->xFileSize(inner(f), size); },
      [](sqlite3_file* f, int level) { return inner(f)->pMethods->xLock(inner(f), level); },
      [](sqlite3_file* f, int level) { return inner(f)->pMethods->xUnlock(inner(f), level); },
      [](sqlite3_file* f, int* out) { return inner(f)->pMethods->xCheckReservedLock(inner(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return inner(f)->pMethods->xFileControl(inner(f), op, arg); },
      [](sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); },
      [](sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); },
      [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
        return inner(f)->pMethods->xShmMap(inner(f), region, size, extend, out);
      },
      [](sqlite3_file* f, int offset, int n, int flags) {
        return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags);
      },
      [](sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); },
      [](sqlite3_file* f, int deleteFlag) { return inner(f)->pMethods->xShmUnmap(inner(f), deleteFlag); },
      [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
        return inner(f)->pMethods->xFetch(inner(f), offset, amount, out);
      },
      [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
        return inner(f)->pMethods->xUnfetch(inner(f), offset, page);
      },
  };
};

}  // namespace quorvin::test
