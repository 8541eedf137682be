// The engine's private members as the index's own files reach them (build,
// queries, reindexing); nothing outside src/search includes this.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "search/engine.hpp"

namespace sv::search {

// Gives the index's own code the engine's private state through static accessors, which the friend
// declaration in SearchEngine permits. make() yields an engine with empty paths and no caches, and
// set() then moves in its paths and its open database.
struct EngineAccess {
  // std::make_unique could not reach the private constructor, so new is called here, inside the
  // friend.
  static std::unique_ptr<SearchEngine> make() { return std::unique_ptr<SearchEngine>(new SearchEngine()); }
  static sqlite_util::Db& db(SearchEngine& e) { return e.db_; }
  static void set(SearchEngine& e, std::string vault_root, std::string canonical_root, std::string index_dir,
                  sqlite_util::Db db) {
    e.vault_root_ = std::move(vault_root);
    e.canonical_root_ = std::move(canonical_root);
    e.index_dir_ = std::move(index_dir);
    e.db_ = std::move(db);
  }
  static const std::string& canonical_root(const SearchEngine& e) { return e.canonical_root_; }
  static std::unordered_map<std::string, std::array<int64_t, 4>>& df_cache(SearchEngine& e) { return e.df_cache_; }
  static std::unordered_map<int64_t, std::array<int, 4>>& dl_cache(SearchEngine& e) { return e.dl_cache_; }
  static std::unique_ptr<SideCache>& side(SearchEngine& e) { return e.side_; }
  static bool& read_held(SearchEngine& e) { return e.read_held_; }
  // For callers that hold a const engine; null as long as no postings state has been put in.
  static const SideCache* side(const SearchEngine& e) { return e.side_.get(); }
};

}  // namespace sv::search
