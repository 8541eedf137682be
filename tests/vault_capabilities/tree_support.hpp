// Helpers of the tree mutation tests: the revisions a caller would have seen,
// request builders with sensible defaults, and reading back receipts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "json/json.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_capabilities/tree_mutations.hpp"
#include "vault_capabilities/tree_revisions.hpp"
#include "vault_fixture.hpp"

namespace sv::vault_capabilities::testing_support {

// The Env of the tests; a crash test's child swaps in a FaultEnv that crashes at a point.
inline platform::Env*& tenv_slot() {
  static platform::Env* env = &platform::default_env();
  return env;
}
inline platform::Env& tenv() { return *tenv_slot(); }

inline platform::Fd open_dir(const std::string& path) {
  platform::OpenFlags flags;
  flags.directory = true;
  auto fd = tenv().open(platform::kCwd, path, flags);
  return fd ? std::move(fd).value() : platform::Fd();
}

// The entry revision of `rel` as a listing would show it.
inline std::string entry_rev(const FixtureVault& v, const std::string& rel) {
  auto st = tenv().stat(platform::kCwd, v.abs(rel), false);
  if (!st) return "entry:missing";
  EntryKind kind = st->type == platform::FileType::Directory ? EntryKind::Folder : EntryKind::File;
  return entry_revision(rel, kind, {st->size, st->mtime_ns});
}

// The tree revision of the folder `rel` ("." for the root).
inline std::string tree_rev(const FixtureVault& v, const std::string& rel, const ResidentRootsContext& ctx,
                            const std::string& ns = "master") {
  auto components = validate_ai_path(rel, true);
  if (!components) return "tree:invalid";
  platform::Fd fd = open_dir(v.abs(rel == "." ? "" : rel));
  auto r = observe_tree_revision(tenv(), fd.get(), *components, ns, ctx);
  return r ? *r : "tree:" + r.error().message;
}

inline VaultCopyRequest copy_req(const FixtureVault& v, const std::string& source, const std::string& dest,
                                 const ResidentRootsContext& ctx, const std::string& policy = "fail",
                                 const std::string& ns = "master") {
  return {source, dest, entry_rev(v, source), tree_rev(v, dest, ctx, ns), policy, {ns}};
}

inline VaultMoveRequest move_req(const FixtureVault& v, const std::string& source, const std::string& dest,
                                 const ResidentRootsContext& ctx, const std::string& policy = "fail",
                                 const std::string& ref_policy = "fail_if_referenced", bool complete = true,
                                 uint64_t count = 0, bool authorized = false, const std::string& ns = "master") {
  return {source, dest, entry_rev(v, source), tree_rev(v, dest, ctx, ns), policy, ref_policy,
          {ns, complete, records::Usize{count}, authorized}};
}

inline VaultRenameRequest rename_req(const FixtureVault& v, const std::string& path, const std::string& new_name,
                                     const std::string& ref_policy = "fail_if_referenced", bool complete = true,
                                     uint64_t count = 0, bool authorized = false, const std::string& ns = "master") {
  return {path, new_name, entry_rev(v, path), ref_policy, {ns, complete, records::Usize{count}, authorized}};
}

// Names in a folder, sorted; with `hidden` false the dot-named ones are left out.
inline std::vector<std::string> names_in(const std::string& dir, bool hidden = false) {
  std::vector<std::string> out;
  platform::Fd fd = open_dir(dir);
  if (!fd.valid()) return out;
  auto listing = tenv().list_dir(fd.get());
  if (!listing) return out;
  for (const auto& e : *listing) {
    if (hidden || e.name.front() != '.') out.push_back(e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string recovery_dir(const FixtureVault& v, const std::string& word) {
  return v.abs(".sarvoketra_sys/foundry-recovery/" + word);
}

// The receipts of one operation folder, parsed, keyed by file name order.
inline std::vector<json::Value> receipts(const FixtureVault& v, const std::string& word) {
  std::vector<json::Value> out;
  for (const auto& name : names_in(recovery_dir(v, word))) {
    if (name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    auto bytes = platform::read_file(tenv(), recovery_dir(v, word) + "/" + name, 1 << 20);
    if (!bytes) continue;
    auto parsed = json::parse(*bytes);
    if (parsed) out.push_back(std::move(parsed).value());
  }
  return out;
}

inline std::string state_of(const json::Value& receipt) {
  const json::Value* s = receipt.find("state");
  return s != nullptr && s->is_string() ? s->as_string() : "?";
}

}  // namespace sv::vault_capabilities::testing_support
