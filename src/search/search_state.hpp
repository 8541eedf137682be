// SearchState: the shared state of the full-text index. `engine_slot` guards the
// optional open SearchEngine of the active Vault (every user holds it for its
// whole operation); `generation_lock` guards `build_generation` and orders a
// build's invalidation against its installation. Lock order: generation_lock,
// then engine_slot. `folder_lock` keeps the folder work of overlapping builds
// apart; it is taken only by build workers, never with the other two held.
// Poisoned locks stay poisoned for the life of the process.
#pragma once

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

namespace sv {

struct SearchState {
  platform::PoisonableMutex generation_lock;
  uint64_t build_generation = 0;  // guarded by generation_lock
  platform::PoisonableMutex engine_slot;
  std::unique_ptr<search::SearchEngine> engine;  // guarded by engine_slot
  std::mutex folder_lock;
};

namespace search {

inline constexpr const char* kNotBuilt = "Search index not built yet";

// Empties the slot and answers the new build generation.
uint64_t invalidate_search_engine(SearchState& state);
// Installs `engine` when no build started after `generation`; otherwise drops it.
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
