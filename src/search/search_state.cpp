/*
 * Swaps the open index engine in and out of the shared state and runs queries and reindexes on it.
 * A rebuild takes a number from invalidate_search_engine, builds through search_index_dir without
 * holding the slot, then hands number and engine to install_search_engine, which refuses a stale
 * number. Queries and reindexes work under engine_slot and signal the background merger through
 * atomic counters.
 */
#include "search/search_state.hpp"

#include <cstdio>

#include "facet_foundation/vault_identity.hpp"
#include "platform/log.hpp"

namespace sv::search {

namespace {
void poisoned_line(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
}
}  // namespace

uint64_t invalidate_search_engine(SearchState& state) {
  auto gen = state.generation_lock.lock();
  const uint64_t generation = ++state.build_generation;
  // Joins the merger's thread, which itself locks engine_slot, so doing this with the slot held
  // could deadlock.
  state.merger.reset();
  // Declared outside the slot's block so that the old engine is destroyed after engine_slot is
  // released.
  std::unique_ptr<SearchEngine> old;
  {
    auto slot = take_engine_slot(state);
    old = std::move(state.engine);
  }
  return generation;
}

bool install_search_engine(SearchState& state, uint64_t generation, std::unique_ptr<SearchEngine> engine) {
  // Outlives both guards, so closing the replaced engine holds up neither lock.
  std::unique_ptr<SearchEngine> old;
  {
    auto gen = state.generation_lock.lock();
    // If this build got 5 and a later invalidation made it 6, the engine is dropped and the slot
    // stays as it is.
    if (state.build_generation != generation) return false;
    state.merger.reset();
    // Read before the move below empties `engine`; the merger compares this pointer with the slot
    // to notice a replacement.
    const SearchEngine* installed = engine.get();
    {
      auto slot = take_engine_slot(state);
      if (slot.was_poisoned()) poisoned_line("[SearchEngine] Recovering from poisoned mutex");
      old = std::move(state.engine);
      state.engine = std::move(engine);
    }
    if (installed && state.merge_options.enabled)
      state.merger = std::make_unique<SegmentMerger>(state, installed, state.merge_options);
  }
  return true;
}

// Keeps generation_lock for the whole wait, so the merger cannot be destroyed meanwhile; an
// invalidation or installation blocks until this returns.
std::optional<MergeFigures> wait_for_segment_merge(SearchState& state, std::chrono::milliseconds timeout) {
  auto gen = state.generation_lock.lock();
  if (!state.merger) return std::nullopt;
  return state.merger->wait(timeout);
}

std::optional<TidyFigures> segments_tidied(SearchState& state) {
  auto gen = state.generation_lock.lock();
  if (!state.merger) return std::nullopt;
  return state.merger->tidied();
}

std::string search_index_status(SearchState& state) {
  auto slot = take_engine_slot(state);
  if (slot.was_poisoned()) return "unavailable";
  return state.engine ? "ready" : "not-open";
}

Result<std::unique_ptr<SearchEngine>, std::string> search_index_dir(platform::Env& env, SearchState& state,
                                                                   const std::string& vault_path,
                                                                   const std::string& app_data_dir,
                                                                   BuildReport* report) {
  auto dir = local_index_dir(env, vault_path, app_data_dir, LocalIndexKind::SearchIndex);
  if (!dir) return fail(std::move(dir).error());
  std::lock_guard<std::mutex> folder(state.folder_lock);
  return build_search_index(env, vault_path, *dir, BuildOptions{}, report);
}

void note_held_read(SearchState& state) {
  // exchange returns the old flag, so only the first query to leave a read open wakes the merger,
  // until the merger clears it.
  if (!state.engine || !holds_read_snapshot(*state.engine) || state.read_held.exchange(true)) return;
  state.activity.fetch_add(1);
  state.activity.notify_all();
}

Result<std::vector<SearchHit>, std::string> search_query_worker(SearchState& state, std::string_view query,
                                                                std::optional<uint64_t> limit) {
  auto slot = take_engine_slot(state);
  if (slot.was_poisoned()) poisoned_line("[SearchEngine] Recovering from poisoned mutex in query");
  if (!state.engine) return fail(std::string(kNotBuilt));
  auto hits = query_search_index(*state.engine, query, limit.value_or(50));
  note_held_read(state);
  return hits;
}

Result<void, std::string> search_reindex_worker(platform::Env& env, SearchState& state, const std::string& file_path) {
  Result<void, std::string> r;
  {
    auto slot = take_engine_slot(state);
    if (!state.engine) return fail(std::string(kNotBuilt));
    r = reindex_search_file(env, *state.engine, file_path);
  }
  // Runs even when the reindex failed. write_signal must change before activity: the merger wakes
  // on activity and then compares write_signal, so the reverse order could let it sleep through
  // this write.
  state.write_signal.fetch_add(1);
  state.write_signal.notify_all();
  state.activity.fetch_add(1);
  state.activity.notify_all();
  return r;
}

}  // namespace sv::search
