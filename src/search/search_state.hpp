// SearchState: the shared state of the full-text index. `engine_slot` guards the
// optional open SearchEngine of the active Vault (every user holds it for its
// whole operation); `generation_lock` guards `build_generation` and orders a
// build's invalidation against its installation. Lock order: generation_lock,
// then engine_slot. `folder_lock` keeps the folder work of overlapping builds
// apart; it is taken only by build workers, never with the other two held.
// Poisoned locks stay poisoned for the life of the process. An installed
// engine's segments are merged in the background (`merger`, started and
// stopped under generation_lock, never while engine_slot is held), and the
// merger ends the read transaction queries leave open once they pause; the
// users of the slot take it through take_engine_slot, which makes a merge step
// give it up at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.hpp"
#include "platform/mutex.hpp"
#include "platform/result.hpp"
#include "search/engine.hpp"
#include "search/records.hpp"
#include "search/segment_merge.hpp"

namespace sv {

struct SearchState {
  platform::PoisonableMutex generation_lock;
  uint64_t build_generation = 0;  // guarded by generation_lock
  platform::PoisonableMutex engine_slot;
  std::unique_ptr<search::SearchEngine> engine;  // guarded by engine_slot
  std::mutex folder_lock;
  // Users waiting for engine_slot, and when one last took it (steady clock
  // ticks; see take_engine_slot).
  std::atomic<int> slot_wanted{0};
  std::atomic<int64_t> slot_taken{0};
  // Changed (and notified) after every write to the installed engine, and by
  // the merger's stop: the merger tidies after the writes it counts.
  std::atomic<uint64_t> write_signal{0};
  // Set when a query left the engine's read transaction open, cleared when the
  // merger ended it after a pause (see release_read_snapshot).
  std::atomic<bool> read_held{false};
  // Changed (and notified) by every write, by a query that leaves a read open
  // where none was, and by the merger's stop: what the merger waits on.
  std::atomic<uint64_t> activity{0};
  // How installed engines are merged; set before the build to change it.
  search::MergeOptions merge_options;  // guarded by generation_lock
  // Declared last, so it stops before the engine is dropped.
  std::unique_ptr<search::SegmentMerger> merger;  // guarded by generation_lock
};

namespace search {

inline constexpr const char* kNotBuilt = "Search index not built yet";

// engine_slot for a query, a reindex or the status word: a background merge
// step that holds it is rolled back and gives it up.
inline platform::PoisonableMutex::Guard take_engine_slot(SearchState& state) {
  state.slot_wanted.fetch_add(1);
  auto slot = state.engine_slot.lock();
  state.slot_wanted.fetch_sub(1);
  state.slot_taken.store(std::chrono::steady_clock::now().time_since_epoch().count());
  return slot;
}

// After a query under engine_slot: when it left the engine's read transaction
// open, tells the merger, which ends it once queries have paused.
void note_held_read(SearchState& state);

// The figures of the background merge of the installed engine, waiting up to
// `timeout` for it to end; none when no merge was started.
std::optional<MergeFigures> wait_for_segment_merge(SearchState& state, std::chrono::milliseconds timeout);

// What the installed engine's merger has tidied after writes so far; none
// when no merge was started.
std::optional<TidyFigures> segments_tidied(SearchState& state);

// Empties the slot and answers the new build generation.
uint64_t invalidate_search_engine(SearchState& state);
// Installs `engine` when no build started after `generation` and starts the
// background merge of its segments; otherwise drops it.
bool install_search_engine(SearchState& state, uint64_t generation, std::unique_ptr<SearchEngine> engine);
// "ready", "not-open" or "unavailable" (the slot's lock is poisoned).
std::string search_index_status(SearchState& state);

// The blocking worker of search_build_index: resolves the Vault's "search-index"
// folder under `app_data_dir` and builds the index there.
Result<std::unique_ptr<SearchEngine>, std::string> search_index_dir(platform::Env& env, SearchState& state,
                                                                   const std::string& vault_path,
                                                                   const std::string& app_data_dir,
                                                                   BuildReport* report = nullptr);

// The body of search_query: "Search index not built yet" without an engine.
Result<std::vector<SearchHit>, std::string> search_query_worker(SearchState& state, std::string_view query,
                                                                std::optional<uint64_t> limit);
// The body of search_reindex_file.
Result<void, std::string> search_reindex_worker(platform::Env& env, SearchState& state, const std::string& file_path);

}  // namespace search
}  // namespace sv
