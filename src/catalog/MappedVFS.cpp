#include "catalog/MappedVFS.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>

namespace quorvin {

namespace {

constexpr const char* kName = "quorvin-mapped";

std::atomic<uint64_t> gPagesFetched{0};

sqlite3_vfs* gInner = nullptr;  // the default layer, set once before the layer is registered

// The layer's file: this header, then the default layer's own file.
struct File {
  sqlite3_file base;            // first, as SQLite sees it
  bool mainDatabase = false;    // only the main file is mapped whole
  char* map = nullptr;          // the whole mapping, or null
  sqlite3_int64 mapSize = 0;    // its length: the file's size when it was made
  int outstanding = 0;          // pages of it handed out and not yet given back
  bool stale = false;           // no new pages from it; unmapped when the last comes back
  bool failed = false;          // could not be made; not tried again until it is given up

  sqlite3_file* inner();
  const sqlite3_io_methods* methods() { return inner()->pMethods; }

  bool holds(const void* p) const {
    const char* c = static_cast<const char*>(p);
    return map && c >= map && c < map + mapSize;
  }

  void unmap() {
    // Ignored on failure: the range is then left mapped until the process ends.
    if (map) ::munmap(map, static_cast<size_t>(mapSize));
    map = nullptr;
    mapSize = 0;
    stale = false;
  }

  // The mapping is given up: at once when no page of it is out.
  void release() {
    failed = false;
    if (!map) return;
    if (outstanding == 0) {
      unmap();
    } else {
      stale = true;
    }
  }

  // Maps the whole file from the default layer's mapping at offset 0, which
  // it makes only while the connection's mapping is on; false otherwise.
  bool mapWhole(int amount) {
    if (map) return !stale;
    if (failed || methods()->iVersion < 3) return false;
    failed = true;
    sqlite3_int64 size = 0;
    if (methods()->xFileSize(inner(), &size) != SQLITE_OK || size <= 0) return false;
    void* start = nullptr;
    if (methods()->xFetch(inner(), 0, amount, &start) != SQLITE_OK || !start) return false;
    // With a length of 0, mremap makes a new mapping of the same shared pages,
    // here of the whole file; SQLite's own stays as it is.
    void* whole = ::mremap(start, 0, static_cast<size_t>(size), MREMAP_MAYMOVE);
    methods()->xUnfetch(inner(), 0, start);
    if (whole == MAP_FAILED) return false;
    failed = false;
    map = static_cast<char*>(whole);
    mapSize = size;
    return true;
  }
};

constexpr size_t kHeader = (sizeof(File) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                           alignof(std::max_align_t);

sqlite3_file* File::inner() { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + kHeader); }

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

int fileClose(sqlite3_file* f) {
  File* file = of(f);
  const int rc = file->methods()->xClose(file->inner());
  file->unmap();
  file->~File();
  return rc;
}

int fileRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return of(f)->methods()->xRead(of(f)->inner(), buffer, amount, offset);
}

int fileWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  return of(f)->methods()->xWrite(of(f)->inner(), buffer, amount, offset);
}

int fileTruncate(sqlite3_file* f, sqlite3_int64 size) {
  File* file = of(f);
  file->release();
  return file->methods()->xTruncate(file->inner(), size);
}

int fileSync(sqlite3_file* f, int flags) { return of(f)->methods()->xSync(of(f)->inner(), flags); }

int fileSize(sqlite3_file* f, sqlite3_int64* size) { return of(f)->methods()->xFileSize(of(f)->inner(), size); }

int fileLock(sqlite3_file* f, int level) { return of(f)->methods()->xLock(of(f)->inner(), level); }

int fileUnlock(sqlite3_file* f, int level) { return of(f)->methods()->xUnlock(of(f)->inner(), level); }

int fileCheckReservedLock(sqlite3_file* f, int* out) {
  return of(f)->methods()->xCheckReservedLock(of(f)->inner(), out);
}

int fileControl(sqlite3_file* f, int op, void* argument) {
  File* file = of(f);
  // A new mapping limit (0 turns mapping off) gives the whole mapping up;
  // the next page asked for maps the file again if mapping is still on.
  if (op == SQLITE_FCNTL_MMAP_SIZE) file->release();
  return file->methods()->xFileControl(file->inner(), op, argument);
}

int fileSectorSize(sqlite3_file* f) { return of(f)->methods()->xSectorSize(of(f)->inner()); }

int fileDeviceCharacteristics(sqlite3_file* f) { return of(f)->methods()->xDeviceCharacteristics(of(f)->inner()); }

int fileShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  File* file = of(f);
  if (file->methods()->iVersion < 2) return SQLITE_IOERR_SHMMAP;
  return file->methods()->xShmMap(file->inner(), region, size, extend, out);
}

int fileShmLock(sqlite3_file* f, int offset, int n, int flags) {
  File* file = of(f);
  if (file->methods()->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  return file->methods()->xShmLock(file->inner(), offset, n, flags);
}

void fileShmBarrier(sqlite3_file* f) {
  File* file = of(f);
  if (file->methods()->iVersion >= 2) file->methods()->xShmBarrier(file->inner());
}

int fileShmUnmap(sqlite3_file* f, int deleteFlag) {
  File* file = of(f);
  if (file->methods()->iVersion < 2) return SQLITE_OK;
  return file->methods()->xShmUnmap(file->inner(), deleteFlag);
}

int fileFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  File* file = of(f);
  *out = nullptr;
  if (file->methods()->iVersion < 3) return SQLITE_OK;
  if (file->mainDatabase && file->mapWhole(amount) && offset >= 0 && offset + amount <= file->mapSize) {
    *out = file->map + offset;
    ++file->outstanding;
    gPagesFetched.fetch_add(1, std::memory_order_relaxed);
    return SQLITE_OK;
  }
  return file->methods()->xFetch(file->inner(), offset, amount, out);
}

int fileUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  File* file = of(f);
  if (page && file->holds(page)) {
    if (--file->outstanding == 0 && file->stale) file->unmap();
    return SQLITE_OK;
  }
  // No page: SQLite drops its mapping (the file may have changed size), and
  // this one goes with it.
  if (!page) file->release();
  if (file->methods()->iVersion < 3) return SQLITE_OK;
  return file->methods()->xUnfetch(file->inner(), offset, page);
}

const sqlite3_io_methods kMethods = {
    3,           fileClose,      fileRead,        fileWrite,
    fileTruncate, fileSync,      fileSize,        fileLock,
    fileUnlock,  fileCheckReservedLock, fileControl, fileSectorSize,
    fileDeviceCharacteristics, fileShmMap, fileShmLock, fileShmBarrier,
    fileShmUnmap, fileFetch,     fileUnfetch,
};

int vfsOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  File* file = new (f) File();
  std::memset(file->inner(), 0, static_cast<size_t>(gInner->szOsFile));
  const int rc = gInner->xOpen(gInner, name, file->inner(), flags, outFlags);
  // The default layer's file is closed through this one whenever it has
  // methods, even when the open failed.
  if (file->inner()->pMethods) {
    file->mainDatabase = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    file->base.pMethods = &kMethods;
  } else {
    file->~File();
    f->pMethods = nullptr;
  }
  return rc;
}

int vfsDelete(sqlite3_vfs*, const char* name, int syncDir) { return gInner->xDelete(gInner, name, syncDir); }

int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return gInner->xAccess(gInner, name, flags, out);
}

int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return gInner->xFullPathname(gInner, name, size, out);
}

void* vfsDlOpen(sqlite3_vfs*, const char* name) { return gInner->xDlOpen(gInner, name); }

void vfsDlError(sqlite3_vfs*, int size, char* out) { gInner->xDlError(gInner, size, out); }

void (*vfsDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return gInner->xDlSym(gInner, handle, symbol);
}

void vfsDlClose(sqlite3_vfs*, void* handle) { gInner->xDlClose(gInner, handle); }

int vfsRandomness(sqlite3_vfs*, int size, char* out) { return gInner->xRandomness(gInner, size, out); }

int vfsSleep(sqlite3_vfs*, int microseconds) { return gInner->xSleep(gInner, microseconds); }

int vfsCurrentTime(sqlite3_vfs*, double* out) { return gInner->xCurrentTime(gInner, out); }

int vfsGetLastError(sqlite3_vfs*, int size, char* out) {
  return gInner->xGetLastError ? gInner->xGetLastError(gInner, size, out) : 0;
}

int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  if (gInner->iVersion >= 2 && gInner->xCurrentTimeInt64) return gInner->xCurrentTimeInt64(gInner, out);
  double days = 0;
  const int rc = gInner->xCurrentTime(gInner, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

sqlite3_vfs gVFS;

}  // namespace

const char* MappedVFS::name() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    gInner = sqlite3_vfs_find(nullptr);
    gVFS = sqlite3_vfs{};
    gVFS.iVersion = 2;
    gVFS.szOsFile = static_cast<int>(kHeader) + gInner->szOsFile;
    gVFS.mxPathname = gInner->mxPathname;
    gVFS.zName = kName;
    gVFS.xOpen = vfsOpen;
    gVFS.xDelete = vfsDelete;
    gVFS.xAccess = vfsAccess;
    gVFS.xFullPathname = vfsFullPathname;
    gVFS.xDlOpen = vfsDlOpen;
    gVFS.xDlError = vfsDlError;
    gVFS.xDlSym = vfsDlSym;
    gVFS.xDlClose = vfsDlClose;
    gVFS.xRandomness = vfsRandomness;
    gVFS.xSleep = vfsSleep;
    gVFS.xCurrentTime = vfsCurrentTime;
    gVFS.xGetLastError = vfsGetLastError;
    gVFS.xCurrentTimeInt64 = vfsCurrentTimeInt64;
    // Not the default: only connections that name it use it. Ignored on
    // failure: an open naming it then fails with SQLite's "no such vfs".
    sqlite3_vfs_register(&gVFS, 0);
  });
  return kName;
}

uint64_t MappedVFS::pagesFetched() { return gPagesFetched.load(std::memory_order_relaxed); }

}  // namespace quorvin
