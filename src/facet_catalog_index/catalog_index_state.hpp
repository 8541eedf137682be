// FacetCatalogIndexState: the open catalogue sessions of every Vault, writer and
// reader sessions by session id (an id is in at most one map). One mutex guards
// both maps and is held by a catalogue command for its whole run, file work
// included; a poisoned mutex is taken over silently. Only the catalogue commands
// and the readiness summary touch it. The commands that take the mutex run, in
// delivery order, on the state's own catalogue thread (`thread`), never on the
// dispatch's serial thread, which a running complete scan would otherwise stall.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "facet_catalog_index/args.hpp"
#include "facet_catalog_index/store.hpp"
#include "platform/env.hpp"
#include "platform/mutex.hpp"
#include "runtime/runtime.hpp"

namespace sv::facet_catalog_index {

// Owns the right to append to one catalogue folder; holds the writer lock file.
struct CatalogWriterSession {
  platform::Fd lock;  // closing it releases the writer lock
  std::string runtime_epoch;
  std::string scan_id;
  std::set<std::string> seen_keys;
  GenerationWriter generation;  // folder, generation id, next segment, flags
};

// A snapshot of the live entries at open, handed out behind a rotating cursor.
struct CatalogReaderSession {
  std::string folder;
  std::string runtime_epoch;
  std::vector<CatalogEntry> entries;  // ascending key order
  std::string cursor;
  std::optional<std::string> generation_id;
  uint64_t last_segment = 0;
  uint64_t position = 0;
};

// Jobs run one at a time in the order posted, on the runtime's blocking pool (so
// the runtime's drain waits for them). Any thread may post.
class CatalogThread {
 public:
  // False when the pool refused the runner (shutting down): the job is dropped.
  bool post(runtime::Runtime& rt, std::function<void()> job);

 private:
  void run_queue();
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
};

struct FacetCatalogIndexState {
  platform::PoisonableMutex mu;
  std::map<std::string, CatalogWriterSession> writers;
  std::map<std::string, CatalogReaderSession> readers;
  CatalogThread thread;
};

}  // namespace sv::facet_catalog_index

namespace sv {
using facet_catalog_index::FacetCatalogIndexState;
}  // namespace sv
