/*
 * Connects the search command names to their workers and turns each result into a reply. A build
 * runs on the blocking pool and installs its engine in the continuation, while a query and a
 * reindex call their workers directly. The bodies reach the index through the SearchState of the
 * invocation.
 */
#include "search/commands.hpp"

#include "platform/env.hpp"
#include "search/search_state.hpp"

namespace sv::search {

using namespace sv::dispatch;

namespace {

Reply build_index(Invocation& inv, const VaultRoot& vault) {
  auto state = inv.state<SearchState>();
  const std::string vault_path = vault.path;
  // Taken before the build is queued and handed back at install, so the two steps refer to the
  // same generation.
  const uint64_t generation = search::invalidate_search_engine(*state);
  auto app_dir = inv.app().app_data_dir();
  if (!app_dir) return Reply::error_text("Failed to resolve Application Support directory: " + app_dir.error());
  const std::string dir = *app_dir;
  return inv.blocking_then(
      [&env = inv.env(), state, vault_path, dir] { return search::search_index_dir(env, *state, vault_path, dir); },
      [state, generation](auto built) -> Reply {
        // Two layers of failure arrive here: `built` fails when the blocking call itself did, the
        // value inside it when the index build did.
        if (!built) return std::move(built).error();
        auto engine = std::move(built).value();
        if (!engine) return Reply::error_text(engine.error());
        // Counted before the engine is moved into the state, because this continuation no longer
        // owns it afterwards. The count is reported even when `installed` is false.
        auto count = (*engine)->document_count();
        if (!count) return Reply::error_text("Failed to create reader: " + count.error());
        const bool installed = search::install_search_engine(*state, generation, std::move(engine).value());
        return Reply::of(SearchBuildResult{*count, installed});
      });
}

Reply query(Invocation& inv, const std::string& text, const std::optional<uint64_t>& limit) {
  auto state = inv.state<SearchState>();
  auto hits = search::search_query_worker(*state, text, limit);
  if (!hits) return Reply::error_text(hits.error());
  return Reply::of(*hits);
}

Reply reindex_file(Invocation& inv, const std::string& file_path) {
  auto state = inv.state<SearchState>();
  auto r = search::search_reindex_worker(inv.env(), *state, file_path);
  if (!r) return Reply::error_text(r.error());
  return Reply::null();
}

}  // namespace

void register_search_commands(Bodies& b) {
  b.add("search_build_index", build_index);
  b.add("search_query", query);
  b.add("search_reindex_file", reindex_file);
}

}  // namespace sv::search
