/*
 * Connects the crystal index commands to the store of the open Vault. Opening builds the store on
 * the blocking pool and swaps it into CrystalIndexState; the other commands run at once under the
 * state's lock and fail when no store is there. Those that return entries, links or totals go
 * through filtered(), which fetches the private-folder roots first and keeps what lies in them out
 * of the reply, while build, upsert, remove, plan-scan and health use with_store() directly.
 */
#include "crystal_index/commands.hpp"

#include <memory>

#include "sanctum/sanctum_state.hpp"
#include "crystal_index/args.hpp"
#include "crystal_index/crystal_index_state.hpp"
#include "crystal_index/projection.hpp"
#include "crystal_index/reads.hpp"
#include "facet_foundation/paths.hpp"
#include "facet_foundation/vault_identity.hpp"
#include "dispatch/text_reply.hpp"
#include "platform/log.hpp"

namespace sv::crystal_index {

using namespace sv::dispatch;
namespace {

using crystal_index::CrystalIndexStore;

constexpr std::string_view kNotOpened = "Crystal index not opened";
constexpr std::string_view kBuildNotOpened = "Crystal index not opened — call crystal_index_open_vault first";

// Locks the state (a poisoned lock is taken over silently) and runs `body` on the open store.
template <class F>
Reply with_store(Invocation& inv, std::string_view not_opened, F&& body) {
  auto state = inv.state<CrystalIndexState>();
  // The guard lives until the body has returned, so the store cannot be swapped while the body
  // uses it.
  auto guard = state->mu.lock();
  if (!state->store) return Reply::error_text(not_opened);
  return body(*state->store);
}

// The private-folder filter of the open store's Vault.
struct PrivateFolders {
  std::string vault_root;  // lexically normalized
  PathSet roots;
  bool contains(std::string_view path) const { return path_within_roots(path, vault_root, roots); }
};

Result<PrivateFolders, std::string> private_folders(Invocation& inv, const CrystalIndexStore& store) {
  auto sanctum = inv.state<CfpSanctumState>();
  // The roots are those of this store's own Vault. When they are not available the error becomes
  // the reply, so no unfiltered result goes out.
  auto roots = resident_sanctum_roots(*sanctum, store.vault_root());
  if (!roots) return fail(std::move(roots).error());
  PrivateFolders f;
  // Root and folders are put through the same normalization, since they are compared as paths and
  // a folder spelled another way would not match.
  f.vault_root = platform::normalize_for_comparison(store.vault_root());
  for (auto& r : *roots) f.roots.insert(platform::normalize_for_comparison(r));
  return f;
}

template <class F>
Reply filtered(Invocation& inv, F&& body) {
  // Lock first, roots second: the roots depend on store.vault_root(), so both must come from the
  // same store.
  return with_store(inv, kNotOpened, [&](CrystalIndexStore& store) {
    auto folders = private_folders(inv, store);
    if (!folders) return Reply::error_text(folders.error());
    return body(store, *folders);
  });
}

Reply entries_outside(Result<std::vector<CrystalEntry>, std::string> r, const PrivateFolders& f) {
  if (!r) return Reply::error_text(r.error());
  // Rows are dropped after the query has run, so a reply can hold fewer rows than the query
  // returned, even none.
  retain_outside_sanctum(*r, f.vault_root, f.roots, [](const CrystalEntry& e) { return &e.file_path; });
  return Reply::of(*r);
}

Reply open_vault(Invocation& inv, const VaultRoot& vault) {
  // Resolved before the task starts, because `inv` is not used on the pool; the tasks get only
  // copies, the Env pointer and the shared state.
  auto data_dir = inv.app().app_data_dir();
  if (!data_dir) return Reply::error_text("Failed to resolve Application Support directory: " + data_dir.error());
  return inv.blocking_then(
      [env = &inv.env(), vault_path = vault.path, data_dir = *data_dir]() -> crystal_index::StoreResult {
        auto dir = local_index_dir(*env, vault_path, data_dir, LocalIndexKind::CrystalIndex);
        if (!dir) return fail(std::move(dir).error());
        return crystal_index::open_crystal_index_or_rebuild(*env, vault_path, *dir);
      },
      [state = inv.state<CrystalIndexState>()](auto opened) -> Reply {
        // First the failure of the task itself, then that of opening the store.
        if (!opened) return std::move(opened).error();
        if (!*opened) return Reply::error_text(opened->error());
        std::unique_ptr<CrystalIndexStore> store = std::move(*opened).value();
        // Read before the swap: if it fails, the new store is dropped and the one open until now
        // stays in place.
        auto health = crystal_index::report_crystal_index_health(*store);
        if (!health) return Reply::error_text(health.error());
        {
          // Held for the assignment alone. Readers that took the old store earlier keep it alive
          // through their shared_ptr.
          auto guard = state->mu.lock();
          if (guard.was_poisoned()) platform::log_line("CrystalIndexStore", "Recovering from poisoned mutex");
          state->store = std::move(store);
        }
        return Reply::of(*health);
      });
}

}  // namespace

void register_crystal_index_commands(Bodies& b) {
  b.add("crystal_index_open_vault", open_vault);
  // Building reports its own text when nothing is open, naming the command to call first.
  b.add("crystal_index_build", [](Invocation& inv) {
    return with_store(inv, kBuildNotOpened, [](CrystalIndexStore& s) { return reply_of(crystal_index::build_crystal_index(s)); });
  });
  b.add("crystal_index_upsert", [](Invocation& inv, const std::string& path) {
    return with_store(inv, kNotOpened, [&](CrystalIndexStore& s) {
      return reply_of(crystal_index::upsert_crystal_file(s, path));
    });
  });
  b.add("crystal_index_remove", [](Invocation& inv, const std::string& path) {
    return with_store(inv, kNotOpened, [&](CrystalIndexStore& s) {
      return reply_of(crystal_index::remove_crystal_file(s, path));
    });
  });
  // An absent `verify` counts as false.
  b.add("crystal_index_plan_scan", [](Invocation& inv, const std::vector<std::string>& paths, std::optional<bool> verify) {
    return with_store(inv, kNotOpened, [&](CrystalIndexStore& s) {
      return reply_of(crystal_index::plan_crystal_scan(s, paths, verify.value_or(false)));
    });
  });
  b.add("crystal_index_health", [](Invocation& inv) {
    return with_store(inv, kNotOpened, [](CrystalIndexStore& s) { return reply_of(crystal_index::report_crystal_index_health(s)); });
  });
  b.add("crystal_index_query", [](Invocation& inv, const CrystalQuery& q) {
    return filtered(inv, [&](CrystalIndexStore& s, const PrivateFolders& f) {
      return entries_outside(crystal_index::query_crystals(s, q), f);
    });
  });
  b.add("crystal_index_by_origin", [](Invocation& inv, const std::string& origin) {
    return filtered(inv, [&](CrystalIndexStore& s, const PrivateFolders& f) {
      return entries_outside(crystal_index::crystals_by_origin(s, origin), f);
    });
  });
  b.add("crystal_index_by_original_file", [](Invocation& inv, const std::string& asset) {
    return filtered(inv, [&](CrystalIndexStore& s, const PrivateFolders& f) {
      return entries_outside(crystal_index::crystals_by_original_file(s, asset), f);
    });
  });
  b.add("crystal_index_adjacency", [](Invocation& inv, const std::string& path) {
    return filtered(inv, [&](CrystalIndexStore& s, const PrivateFolders& f) {
      auto adj = crystal_index::crystal_adjacency(s, path);
      if (!adj) return Reply::error_text(adj.error());
      // Gives the address of the link's own path, valid during the filtering only, or null for a
      // link without a file path.
      auto path_of = [](const CrystalLink& l) { return l.file_path ? &*l.file_path : nullptr; };
      retain_outside_sanctum(adj->forward, f.vault_root, f.roots, path_of);
      retain_outside_sanctum(adj->reverse, f.vault_root, f.roots, path_of);
      return Reply::of(*adj);
    });
  });
  b.add("crystal_index_stats", [](Invocation& inv, const std::string& today) {
    return filtered(inv, [&](CrystalIndexStore& s, const PrivateFolders& f) {
      // Totals cannot be filtered afterwards, so the test for private folders goes into the count
      // itself.
      return reply_of(crystal_index::compute_crystal_stats(s, today,
                                                     [&](std::string_view p) { return f.contains(p); }));
    });
  });
  b.add("crystal_index_domain_summary", [](Invocation& inv) {
    return filtered(inv, [&](CrystalIndexStore& s, const PrivateFolders& f) {
      return reply_of(crystal_index::summarize_crystal_domains(s, [&](std::string_view p) { return f.contains(p); }));
    });
  });
}

}  // namespace sv::crystal_index
