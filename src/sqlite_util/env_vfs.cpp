/*
 * Registers one SQLite VFS per Env, so that database, journal and log files are worked through
 * that Env, while temporary files, time, sleep and randomness are borrowed from the built-in VFS.
 * env_vfs_name builds a Box and answers its name; VFS calls find the Box through pAppData, and
 * x_open attaches a FileState that the file methods use until x_close. Database locks climb in
 * x_lock and fall in x_unlock, and FileState records the level held. The log's shared index is
 * opened at the first x_shm_map. g_mu guards only the registry.
 */
#include "sqlite_util/env_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace sv::sqlite_util {

namespace {

using platform::Env;
using platform::RangeLock;

// SQLite's lock bytes in the database file (the default pending byte at 1 GiB)
// and in the "-shm" file (eight slots from byte 120, the dead-man switch after them).
constexpr uint64_t kPendingByte = 0x40000000;
// Sits directly after the pending byte, so x_unlock can free both with one two-byte range.
constexpr uint64_t kReservedByte = kPendingByte + 1;
constexpr uint64_t kSharedFirst = kPendingByte + 2;
// With the pending and reserved bytes in front, the lock area is 512 bytes long, from 1073741824
// to 1073742335.
constexpr uint64_t kSharedSize = 510;
constexpr uint64_t kShmLockBase = 120;
// 120 + 8 = 128, the byte right after the eight lock slots.
constexpr uint64_t kShmDms = kShmLockBase + SQLITE_SHM_NLOCK;
// The step in which the "-shm" file is grown, and the sector size reported to SQLite.
constexpr uint64_t kPage = 4096;

// The shared index of one connection. Entry i of `regions` maps the bytes from i * region_size on,
// and the size is fixed by the first map call, since unmapping needs the same length again.
struct Shm {
  platform::Fd fd;
  std::string path;
  size_t region_size = 0;
  std::vector<void*> regions;
};

// What one open file needs between calls. x_open allocates it and x_close deletes it, which also
// closes its descriptors.
struct FileState {
  Env* env = nullptr;
  platform::Fd fd;
  std::string path;
  // The highest level held. It changes only after the matching platform call has succeeded,
  // because later calls decide from it what is still to be locked or freed.
  int lock = SQLITE_LOCK_NONE;
  bool sync_dir = false;  // a newly made journal or log: its folder is synced once with it
  bool read_only = false;
  std::unique_ptr<Shm> shm;
};

// SQLite allocates this as raw memory and runs no constructor or destructor, so it holds just a
// pointer to the real state. `base` must stay first: SQLite passes a sqlite3_file pointer that is
// cast to this type.
struct EnvFile {
  sqlite3_file base;
  FileState* st;
};

// One registered VFS with its Env and the built-in VFS it borrows from. `vfs` points at this
// object and at the text of `name`, so a Box must not move or be freed once registered.
struct Box {
  sqlite3_vfs vfs;
  Env* env;
  sqlite3_vfs* builtin;
  std::string name;
};

FileState& state(sqlite3_file* f) { return *reinterpret_cast<EnvFile*>(f)->st; }
Box& box(sqlite3_vfs* v) { return *static_cast<Box*>(v->pAppData); }

// "/a/b.db" gives "/a", "/b.db" gives "/" and a bare "b.db" gives ".".
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The codes by which a lock request says that another holder is in the way, as opposed to a real
// failure.
bool busy(int code) { return code == EAGAIN || code == EACCES || code == EWOULDBLOCK; }

// Makes one range lock call and translates the result. SQLITE_BUSY tells SQLite that it may try
// again, so only a refused lock answers it; a failed unlock is an I/O error whatever its code.
int take(FileState& s, RangeLock kind, uint64_t start, uint64_t len) {
  auto r = s.env->lock_range(s.fd.get(), kind, start, len);
  if (r) return SQLITE_OK;
  if (kind != RangeLock::Unlock && busy(r.error().code)) return SQLITE_BUSY;
  return kind == RangeLock::Unlock ? SQLITE_IOERR_UNLOCK : SQLITE_IOERR_LOCK;
}

// Best effort: a folder that cannot be opened or synced is passed over in silence.
void sync_folder(Env& env, const std::string& path) {
  platform::OpenFlags f;
  f.directory = true;
  auto dir = env.open(platform::kCwd, parent_of(path), f);
  if (dir) (void)env.fsync(dir->get());
}

// ---- file methods ----------------------------------------------------------

int x_close(sqlite3_file* f) {
  FileState* s = reinterpret_cast<EnvFile*>(f)->st;
  // The mappings are released while the Env pointer and region size can still be read; deleting
  // the state then closes both files.
  if (s->shm) {
    for (void* p : s->shm->regions) s->env->unmap(p, s->shm->region_size);
  }
  delete s;
  reinterpret_cast<EnvFile*>(f)->st = nullptr;
  return SQLITE_OK;
}

int x_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  FileState& s = state(f);
  char* out = static_cast<char*>(buf);
  size_t want = static_cast<size_t>(amount);
  size_t got = 0;
  while (got < want) {
    // A read may deliver less than asked, so the loop goes on until the buffer is full or the file
    // ends.
    auto n = s.env->pread(s.fd.get(), out + got, want - got, static_cast<uint64_t>(offset) + got);
    if (!n) return SQLITE_IOERR_READ;
    if (*n == 0) break;
    got += *n;
  }
  if (got == want) return SQLITE_OK;
  // SQLite requires the missing tail to be zeros on a short read and relies on it, for example
  // when it reads the header of an empty database. For 100 bytes wanted and 40 present, bytes 40
  // to 99 are cleared.
  std::memset(out + got, 0, want - got);
  return SQLITE_IOERR_SHORT_READ;
}

int x_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  FileState& s = state(f);
  auto r = s.env->pwrite_all(s.fd.get(), buf, static_cast<size_t>(amount), static_cast<uint64_t>(offset));
  if (r) return SQLITE_OK;
  // A full disk gets its own code, so SQLite can report it as such instead of as a broken device.
  return r.error().code == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
}

int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
  FileState& s = state(f);
  return s.env->ftruncate(s.fd.get(), static_cast<uint64_t>(size)) ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
}

int x_sync(sqlite3_file* f, int) {
  FileState& s = state(f);
  if (!s.env->fsync(s.fd.get())) return SQLITE_IOERR_FSYNC;
  // The file's own data is synced first, then the folder entry that names it. Without the entry on
  // disk, a crash could lose a new journal that is needed for recovery.
  if (s.sync_dir) {
    s.sync_dir = false;
    sync_folder(*s.env, s.path);
  }
  return SQLITE_OK;
}

int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
  FileState& s = state(f);
  auto st = s.env->fstat(s.fd.get());
  if (!st) return SQLITE_IOERR_FSTAT;
  *size = static_cast<sqlite3_int64>(st->size);
  return SQLITE_OK;
}

// The lock ladder of SQLite's POSIX layer. A shared lock is a read lock on one
// range, taken while holding the pending byte so that a writer waiting for
// readers to leave is not starved; reserved is a write lock on its byte;
// exclusive takes the pending byte, then turns the shared range into a write lock.
int x_lock(sqlite3_file* f, int level) {
  FileState& s = state(f);
  // A level already held, or a lower one, needs no call; locks go down only through x_unlock.
  if (s.lock >= level) return SQLITE_OK;
  if (level == SQLITE_LOCK_SHARED) {
    // A writer on its way to exclusive holds this byte, so new readers are turned away here while
    // the old ones finish.
    if (int rc = take(s, RangeLock::Shared, kPendingByte, 1); rc != SQLITE_OK) return rc;
    const int rc = take(s, RangeLock::Shared, kSharedFirst, kSharedSize);
    // The pending byte is given back whether or not the shared range was obtained. If that fails
    // after the range was taken, the range is released too, so the file is left at the level still
    // recorded.
    if (int un = take(s, RangeLock::Unlock, kPendingByte, 1); un != SQLITE_OK && rc == SQLITE_OK) {
      (void)take(s, RangeLock::Unlock, kSharedFirst, kSharedSize);
      return un;
    }
    if (rc != SQLITE_OK) return rc;
    s.lock = SQLITE_LOCK_SHARED;
    return SQLITE_OK;
  }
  if (level == SQLITE_LOCK_RESERVED) {
    // Only one connection can hold this byte. Readers do not touch it, so they carry on while the
    // writer prepares its changes.
    if (int rc = take(s, RangeLock::Exclusive, kReservedByte, 1); rc != SQLITE_OK) return rc;
    s.lock = SQLITE_LOCK_RESERVED;
    return SQLITE_OK;
  }
  // Exclusive (SQLite never asks for pending itself).
  if (s.lock < SQLITE_LOCK_PENDING) {
    if (int rc = take(s, RangeLock::Exclusive, kPendingByte, 1); rc != SQLITE_OK) return rc;
    s.lock = SQLITE_LOCK_PENDING;
  }
  // Fails with SQLITE_BUSY while another connection still reads. The level then stays at pending
  // and the pending byte stays locked, so no new reader gets in and the next attempt starts
  // directly at this step.
  if (int rc = take(s, RangeLock::Exclusive, kSharedFirst, kSharedSize); rc != SQLITE_OK) return rc;
  s.lock = SQLITE_LOCK_EXCLUSIVE;
  return SQLITE_OK;
}

// Goes down to shared or to none. Locks above shared are dropped first, and the recorded level
// follows each step, so a failure halfway leaves it matching what was released.
int x_unlock(sqlite3_file* f, int level) {
  FileState& s = state(f);
  if (s.lock <= level) return SQLITE_OK;
  if (s.lock > SQLITE_LOCK_SHARED) {
    // Turns the write lock on the shared range back into a read lock before the pending byte is
    // freed, so another writer cannot slip in between. From reserved or pending the range is still
    // a read lock and needs no change.
    if (level == SQLITE_LOCK_SHARED && s.lock == SQLITE_LOCK_EXCLUSIVE) {
      if (!s.env->lock_range(s.fd.get(), RangeLock::Shared, kSharedFirst, kSharedSize)) return SQLITE_IOERR_RDLOCK;
    }
    if (int rc = take(s, RangeLock::Unlock, kPendingByte, 2); rc != SQLITE_OK) return rc;
    s.lock = SQLITE_LOCK_SHARED;
  }
  if (level == SQLITE_LOCK_NONE) {
    // 2 + 510 = 512 bytes: pending, reserved and the whole shared range in one call.
    if (int rc = take(s, RangeLock::Unlock, kPendingByte, 2 + kSharedSize); rc != SQLITE_OK) return rc;
    s.lock = SQLITE_LOCK_NONE;
  }
  return SQLITE_OK;
}

int x_check_reserved(sqlite3_file* f, int* out) {
  FileState& s = state(f);
  // This connection's own reserved lock, or a higher one, answers yes without asking the platform.
  if (s.lock >= SQLITE_LOCK_RESERVED) {
    *out = 1;
    return SQLITE_OK;
  }
  auto held = s.env->range_locked(s.fd.get(), kReservedByte, 1);
  if (!held) return SQLITE_IOERR_CHECKRESERVEDLOCK;
  *out = *held ? 1 : 0;
  return SQLITE_OK;
}

// SQLITE_NOTFOUND tells SQLite that the request is not handled here, so it falls back on its own
// default behaviour.
int x_file_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int x_sector_size(sqlite3_file*) { return static_cast<int>(kPage); }
// Promises that a write cut short by power loss does not damage bytes outside the range being
// written, which lets SQLite journal and pad less.
int x_device_characteristics(sqlite3_file*) { return SQLITE_IOCAP_POWERSAFE_OVERWRITE; }

// ---- the write-ahead log's shared index --------------------------------------

// Opens the "-shm" file beside the database. The first connection to come after
// every other one left (no read lock on the dead-man switch) empties it, so a
// log left by a crash is read back from the log itself, never from a stale index.
int open_shm(FileState& s) {
  // Kept in a local until each step has succeeded. An early return closes the descriptor, and the
  // next x_shm_map starts over.
  auto shm = std::make_unique<Shm>();
  shm->path = s.path + "-shm";
  platform::OpenFlags of;
  of.mode = platform::OpenMode::ReadWrite;
  of.create = true;
  auto fd = s.env->open(platform::kCwd, shm->path, of);
  if (!fd) return SQLITE_CANTOPEN;
  shm->fd = std::move(fd).value();
  // Every connection keeps a read lock on this byte, so a write lock succeeds only when no other
  // one is there. A busy answer means the index is in use and must not be emptied.
  auto alone = s.env->lock_range(shm->fd.get(), RangeLock::Exclusive, kShmDms, 1);
  if (alone) {
    if (!s.env->ftruncate(shm->fd.get(), 0)) return SQLITE_IOERR_SHMOPEN;
  } else if (!busy(alone.error().code)) {
    return SQLITE_IOERR_SHMOPEN;
  }
  // Turns the write lock into the lasting read lock, or takes that lock next to the others. It is
  // busy while another connection is just emptying the file, and SQLite may then try again.
  auto shared = s.env->lock_range(shm->fd.get(), RangeLock::Shared, kShmDms, 1);
  if (!shared) return busy(shared.error().code) ? SQLITE_BUSY : SQLITE_IOERR_SHMOPEN;
  s.shm = std::move(shm);
  return SQLITE_OK;
}

// Answers the address of one region, opening the shared file on first use and mapping the regions
// up to the one asked for. SQLITE_OK with a null address means that the region does not exist yet
// and the caller did not ask for it to be made.
int x_shm_map(sqlite3_file* f, int region, int region_size, int extend, void volatile** out) {
  FileState& s = state(f);
  *out = nullptr;
  if (!s.shm) {
    if (int rc = open_shm(s); rc != SQLITE_OK) return rc;
    s.shm->region_size = static_cast<size_t>(region_size);
  }
  Shm& shm = *s.shm;
  const size_t sz = shm.region_size;
  // Regions count from zero, so region 2 needs three of them.
  const size_t want = static_cast<size_t>(region) + 1;
  if (shm.regions.size() < want) {
    auto st = s.env->fstat(shm.fd.get());
    if (!st) return SQLITE_IOERR_SHMSIZE;
    const uint64_t need = static_cast<uint64_t>(want) * sz;
    if (st->size < need) {
      if (!extend) return SQLITE_OK;
      // Writes the last byte of every page so the space is there before it is
      // mapped (a mapping past the end of a full disk would fault on first touch).
      const char zero = 0;
      // Starts at the last byte of the first page that is not complete. From an empty file with
      // need = 32768, it writes at 4095, 8191 and so on up to 32767, eight writes. From 4096 bytes
      // it starts at 8191, so pages already in use are not overwritten.
      for (uint64_t at = (st->size / kPage) * kPage + kPage - 1; at < need; at += kPage) {
        if (!s.env->pwrite_all(shm.fd.get(), &zero, 1, at)) return SQLITE_IOERR_SHMSIZE;
      }
    }
    // Maps in order and keeps each region as soon as it succeeds, so after a failure the next call
    // goes on from there and addresses handed out earlier stay valid.
    while (shm.regions.size() < want) {
      auto p = s.env->map_shared(shm.fd.get(), static_cast<uint64_t>(shm.regions.size()) * sz, sz);
      if (!p) return SQLITE_IOERR_SHMMAP;
      shm.regions.push_back(*p);
    }
  }
  *out = shm.regions[static_cast<size_t>(region)];
  return SQLITE_OK;
}

int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  FileState& s = state(f);
  if (!s.shm) return SQLITE_IOERR_SHMLOCK;
  // Anything that is neither an unlock nor shared is taken as exclusive.
  const RangeLock kind = (flags & SQLITE_SHM_UNLOCK)   ? RangeLock::Unlock
                         : (flags & SQLITE_SHM_SHARED) ? RangeLock::Shared
                                                       : RangeLock::Exclusive;
  // Slot numbers become file bytes: offset 3 with n = 2 covers bytes 123 and 124.
  auto r = s.env->lock_range(s.shm->fd.get(), kind, kShmLockBase + static_cast<uint64_t>(offset),
                             static_cast<uint64_t>(n));
  if (r) return SQLITE_OK;
  if (kind != RangeLock::Unlock && busy(r.error().code)) return SQLITE_BUSY;
  return SQLITE_IOERR_SHMLOCK;
}

// Orders memory accesses to the mapped index, which other threads and processes read without a
// lock of this process's own.
void x_shm_barrier(sqlite3_file*) { std::atomic_thread_fence(std::memory_order_seq_cst); }

int x_shm_unmap(sqlite3_file* f, int delete_flag) {
  FileState& s = state(f);
  if (!s.shm) return SQLITE_OK;
  for (void* p : s.shm->regions) s.env->unmap(p, s.shm->region_size);
  // Copied because the reset below destroys the string that the unlink still needs.
  const std::string path = s.shm->path;
  s.shm.reset();  // closing the descriptor gives back its locks
  if (delete_flag) (void)s.env->unlink(platform::kCwd, path);
  return SQLITE_OK;
}

// Version 2 of the method table adds the four shared-index methods that write-ahead logging needs.
// The two null entries are version 3's fetch calls, so the database file itself is read through
// x_read and not mapped.
const sqlite3_io_methods kMethods = {
    2,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    nullptr,
    nullptr,
};

// ---- the VFS ---------------------------------------------------------------

constexpr int kLentFiles = SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB |
                           SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_SUPER_JOURNAL;

// Opens one file through the Env and ties its state to SQLite's handle. The state is owned by a
// local pointer until the open has succeeded, so an error return frees it.
int x_open(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  Box& b = box(v);
  // Unnamed and temporary files go to the built-in VFS. Its xOpen installs its own methods in the
  // handle, so later calls on such a file do not come back here.
  if (name == nullptr || (flags & kLentFiles) != 0) return b.builtin->xOpen(b.builtin, name, f, flags, out_flags);
  // SQLite calls xClose only when methods are set, so a failed open must leave this null.
  f->pMethods = nullptr;
  auto s = std::make_unique<FileState>();
  s->env = b.env;
  s->path = name;
  platform::OpenFlags of;
  of.mode = (flags & SQLITE_OPEN_READWRITE) ? platform::OpenMode::ReadWrite : platform::OpenMode::ReadOnly;
  of.create = (flags & SQLITE_OPEN_CREATE) != 0;
  of.exclusive = (flags & SQLITE_OPEN_EXCLUSIVE) != 0;
  auto fd = b.env->open(platform::kCwd, s->path, of);
  if (!fd && of.mode == platform::OpenMode::ReadWrite && (fd.error().code == EACCES || fd.error().code == EROFS) &&
      (flags & SQLITE_OPEN_MAIN_DB)) {
    // As SQLite's own layer does: a database that cannot be written is opened to read.
    of.mode = platform::OpenMode::ReadOnly;
    of.create = false;
    // The changed flags go back through `out_flags`; that is how SQLite learns that the database
    // was opened for reading only.
    flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
    fd = b.env->open(platform::kCwd, s->path, of);
  }
  if (!fd) return SQLITE_CANTOPEN;
  s->fd = std::move(fd).value();
  s->read_only = of.mode == platform::OpenMode::ReadOnly;
  // Only an open that may create the file can have added a folder entry. x_sync uses the mark once
  // and clears it.
  s->sync_dir = of.create && (flags & (SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0;
  if (out_flags) *out_flags = flags;
  reinterpret_cast<EnvFile*>(f)->st = s.release();
  f->pMethods = &kMethods;
  return SQLITE_OK;
}

int x_delete(sqlite3_vfs* v, const char* name, int sync_dir) {
  Box& b = box(v);
  auto r = b.env->unlink(platform::kCwd, name);
  // A file already gone has its own code, which SQLite can treat as harmless, unlike a removal
  // that failed.
  if (!r) return r.error().code == ENOENT ? SQLITE_IOERR_DELETE_NOENT : SQLITE_IOERR_DELETE;
  if (sync_dir) {
    platform::OpenFlags f;
    f.directory = true;
    auto dir = b.env->open(platform::kCwd, parent_of(name), f);
    // A folder that cannot be opened is passed over, but a failed sync is reported, since the
    // deleted journal could come back after a crash and be rolled back into the database.
    if (dir && !b.env->fsync(dir->get())) return SQLITE_IOERR_DIR_FSYNC;
  }
  return SQLITE_OK;
}

int x_access(sqlite3_vfs* v, const char* name, int flags, int* out) {
  Box& b = box(v);
  auto st = b.env->stat(platform::kCwd, name, true);
  *out = 0;
  // A failed look counts as "no" and not as an error.
  if (!st) return SQLITE_OK;
  if (flags == SQLITE_ACCESS_EXISTS) {
    // An empty regular file counts as absent, as in SQLite's own layer (an
    // emptied journal is no journal).
    *out = st->type != platform::FileType::Regular || st->size > 0;
  } else {
    *out = (st->mode & 0200) != 0;
  }
  return SQLITE_OK;
}

// Makes a path absolute by putting the working folder in front: "idx.db" in "/data" becomes
// "/data/idx.db". Links and ".." are left as they are.
int x_full_pathname(sqlite3_vfs* v, const char* name, int n_out, char* out) {
  std::string full = name;
  if (full.empty() || full[0] != '/') {
    auto cwd = box(v).env->realpath(".");
    if (!cwd) return SQLITE_CANTOPEN;
    full = *cwd + "/" + full;
  }
  // The extra one is the ending zero byte: a buffer of 1024 takes at most 1023 characters. A
  // longer path is refused, not cut, as a cut one would name another file.
  if (full.size() + 1 > static_cast<size_t>(n_out)) return SQLITE_CANTOPEN;
  std::memcpy(out, full.c_str(), full.size() + 1);
  return SQLITE_OK;
}

// The four loader entries refuse every extension: a null handle makes SQLite fail the load and ask
// x_dl_error for the text.
void* x_dl_open(sqlite3_vfs*, const char*) { return nullptr; }
void x_dl_error(sqlite3_vfs*, int n, char* out) {
  if (n > 0) std::snprintf(out, static_cast<size_t>(n), "%s", "extensions are not loaded");
}
void (*x_dl_sym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void x_dl_close(sqlite3_vfs*, void*) {}
int x_randomness(sqlite3_vfs* v, int n, char* out) { return box(v).builtin->xRandomness(box(v).builtin, n, out); }
int x_sleep(sqlite3_vfs* v, int us) { return box(v).builtin->xSleep(box(v).builtin, us); }
int x_current_time(sqlite3_vfs* v, double* out) { return box(v).builtin->xCurrentTime(box(v).builtin, out); }
int x_last_error(sqlite3_vfs*, int, char*) { return 0; }
// Answers the time in milliseconds. An older built-in VFS offers only days as a floating-point
// number, which is multiplied by 86400000, so 2.5 days become 216000000.
int x_current_time_int64(sqlite3_vfs* v, sqlite3_int64* out) {
  sqlite3_vfs* in = box(v).builtin;
  if (in->iVersion >= 2 && in->xCurrentTimeInt64) return in->xCurrentTimeInt64(in, out);
  double d = 0;
  const int rc = in->xCurrentTime(in, &d);
  *out = static_cast<sqlite3_int64>(d * 86400000.0);
  return rc;
}

// Guards the registry, including the gap between looking an Env up and registering it, so two
// threads cannot register the same one twice.
std::mutex g_mu;

// Memory statistics take one process-wide lock on every allocation, which
// serializes connections working on several threads; nothing reads them. Set
// as the program starts, before anything can have started SQLite (the setting
// is refused, harmlessly, once it runs).
const bool g_memory_statistics_off = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
std::map<Env*, std::unique_ptr<Box>>& boxes() {
  static auto* m = new std::map<Env*, std::unique_ptr<Box>>();  // never destroyed: SQLite keeps the pointers
  return *m;
}

}  // namespace

// Answers the VFS name for this Env, registering it on first use; empty text means failure.
// Entries are keyed by the Env's address and are not removed, so the Env must outlive the
// connections opened through it.
std::string env_vfs_name(Env& env) {
  std::lock_guard<std::mutex> g(g_mu);
  auto& all = boxes();
  if (auto it = all.find(&env); it != all.end()) return it->second->name;
  (void)g_memory_statistics_off;
  // Starts SQLite, which registers the built-in VFS that the next line looks up.
  sqlite3_initialize();
  sqlite3_vfs* builtin = sqlite3_vfs_find(nullptr);
  if (builtin == nullptr) return {};
  auto b = std::make_unique<Box>();
  char buf[48];
  // The address makes the name different for each registered Env.
  std::snprintf(buf, sizeof buf, "sv-env-%p", static_cast<void*>(&env));
  b->name = buf;
  b->env = &env;
  b->builtin = builtin;
  sqlite3_vfs& v = b->vfs;
  std::memset(&v, 0, sizeof v);
  v.iVersion = 2;
  // SQLite allocates this many bytes per handle, and lent files put the built-in VFS's own
  // structure there, so the larger of the two sizes is needed.
  v.szOsFile = std::max(static_cast<int>(sizeof(EnvFile)), builtin->szOsFile);
  v.mxPathname = 1024;
  // Stays valid after the move into the map, because only the unique_ptr moves and the Box keeps
  // its place on the heap.
  v.zName = b->name.c_str();
  v.pAppData = b.get();
  v.xOpen = x_open;
  v.xDelete = x_delete;
  v.xAccess = x_access;
  v.xFullPathname = x_full_pathname;
  v.xDlOpen = x_dl_open;
  v.xDlError = x_dl_error;
  v.xDlSym = x_dl_sym;
  v.xDlClose = x_dl_close;
  v.xRandomness = x_randomness;
  v.xSleep = x_sleep;
  v.xCurrentTime = x_current_time;
  v.xGetLastError = x_last_error;
  v.xCurrentTimeInt64 = x_current_time_int64;
  // The 0 keeps this from becoming the default VFS, so a later lookup of the default still finds
  // the built-in one and not another Env's.
  if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) return {};
  std::string name = b->name;
  all.emplace(&env, std::move(b));
  return name;
}

}  // namespace sv::sqlite_util
