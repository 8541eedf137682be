// Test support for the catalogue: a temporary Vault and data folder, the three
// shared states with one authority session, and entries built from a number.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "facet_catalog_index/catalog.hpp"
#include "facet_catalog_index/store.hpp"
#include "platform/fixture.hpp"
#include "platform/fs.hpp"

namespace sv::facet_catalog_index::testing_support {

using platform::testing_support::contents;
using platform::testing_support::names_in;
using platform::testing_support::put;
using platform::testing_support::TempFolder;

// Gives the catalogue tests short ways to build requests, run them and compare results as plain
// text. Numbers stand for entries: the same number yields the same id in an upsert, an observe, a
// tombstone and an expected key list, which ties requests to checks. CatalogFixture supplies the
// folders and the shared states, and passes the same state objects to each call, so sessions
// opened by one helper are visible to the next.
inline std::string code_of(CatalogCode c) { return std::string(code_text(c)); }

// Turns success into "ok" and failure into the code's text, so a failed comparison prints the code
// itself.
template <class T>
std::string outcome(const CatalogResult<T>& r) {
  return r ? std::string("ok") : code_of(r.error());
}
inline std::string outcome(const CatalogStatus& r) { return r ? std::string("ok") : code_of(r.error()); }

// "fac_asset_" + a version-4 UUID whose last group is `i` in hex.
inline std::string asset_id(uint64_t i) {
  // Zero padding keeps text order equal to numeric order up to twelve hex digits; 10 ends in
  // 00000000000a and sorts after 9.
  char buf[64];
  std::snprintf(buf, sizeof buf, "fac_asset_0000abcd-0000-4000-8000-%012llx", static_cast<unsigned long long>(i));
  return buf;
}

// Observed and verified lengths agree, and everything else but the id and location is fixed:
// entry(7) has 1007 bytes at Media/photo-7.jpg. Equal arguments therefore give equal entries.
inline CatalogEntry entry(uint64_t i, std::string location = {}) {
  CatalogEntry e;
  e.asset_id = asset_id(i);
  e.key = e.asset_id;
  e.location = location.empty() ? "Media/photo-" + std::to_string(i) + ".jpg" : std::move(location);
  e.observation.byte_length = 1000 + i;
  e.observation.modified_ns = "1700000000000000000";
  e.verified_fingerprint = "sha256:" + std::string(64, 'a');
  e.verified_byte_length = 1000 + i;
  e.verified_at = "2026-12-26T12:00:00.000Z";
  e.hash_version = "sha256-v1";
  return e;
}

inline CheckpointOperation upsert(uint64_t i) { return CatalogUpsertOp{entry(i)}; }
inline CheckpointOperation observe(uint64_t i) { return CatalogObserveOp{asset_id(i)}; }
inline DeltaOperation delta_upsert(uint64_t i) { return CatalogUpsertOp{entry(i)}; }
inline DeltaOperation delta_tombstone(uint64_t i) { return CatalogTombstoneOp{asset_id(i)}; }

// Different letters give different tokens of the same valid length; the tests use them for
// authorities and epochs.
inline std::string token(char c) { return std::string(32, c); }

class CatalogFixture {
 public:
  CatalogFixture() {
    auto& env = platform::default_env();
    EXPECT_TRUE(platform::mkdirs(env, tmp / "Vault").ok());
    EXPECT_TRUE(platform::mkdirs(env, tmp / "data").ok());
    // Resolved after the folder is made, since realpath fails on a missing path.
    root = *env.realpath(tmp / "Vault");
    data = tmp / "data";
    authorities.insert(authority, root);
  }

  platform::Env& env() { return platform::default_env(); }

  // An empty auth selects the fixture's own authority, so an empty authority id cannot be sent
  // through this helper.
  CatalogResult<CatalogOpenResult> open(CatalogAccess access, const std::string& auth = {},
                                        const std::string& epoch = token('e')) {
    return open_catalog_session(env(), data, state, authorities, auth.empty() ? authority : auth, epoch, access);
  }
  // On failure this records a test failure and returns an empty id; the test itself runs on.
  std::string writer() {
    auto r = open(CatalogAccess::Writer);
    EXPECT_TRUE(r.ok()) << outcome(r);
    return r ? r->session_id : std::string();
  }
  CatalogResult<CatalogWriteMetrics> checkpoint(const std::string& id, const std::vector<CheckpointOperation>& ops) {
    return checkpoint_catalog_session(env(), state, id, ops);
  }
  CatalogResult<CatalogDeltaResult> delta(const std::vector<DeltaOperation>& ops, const std::string& auth = {},
                                          const std::string& epoch = token('e')) {
    return commit_catalog_delta(env(), data, state, authorities, auth.empty() ? authority : auth, epoch, ops);
  }
  CatalogResult<CatalogCompleteScanResult> scan(const std::string& id) {
    return complete_scan(env(), state, complete, id);
  }
  CatalogResult<CatalogAbortResult> abort(const std::string& id) {
    return abort_catalog_session(env(), state, complete, id);
  }
  // Every live key, read through a fresh reader session (aborted afterwards).
  std::vector<std::string> live_keys() {
    auto r = open(CatalogAccess::Reader);
    EXPECT_TRUE(r.ok()) << outcome(r);
    std::vector<std::string> keys;
    if (!r) return keys;
    std::string cursor = *r->cursor;
    // Keys are appended in the order the batches deliver them, so comparing with keys_of also
    // checks the order. The done test comes before next_cursor is dereferenced.
    for (;;) {
      auto b = read_catalog_batch(state, r->session_id, cursor);
      EXPECT_TRUE(b.ok());
      if (!b) break;
      for (auto& e : b->entries) keys.push_back(e.key);
      if (b->done) break;
      cursor = *b->next_cursor;
    }
    (void)abort(r->session_id);
    return keys;
  }
  // The catalogue folder (it exists once any session opened).
  std::string folder() {
    // Takes the first name without a leading dot, which is enough because a fixture puts one Vault
    // in its data folder.
    auto names = names_in(data + "/vaults");
    for (auto& n : names) {
      if (n.front() != '.') return data + "/vaults/" + n + "/facet-catalog";
    }
    return {};
  }
  std::string current() {
    // CURRENT ends in a newline, which is cut off so that the id can be used as a folder name.
    auto c = contents(folder() + "/CURRENT");
    return c ? c->substr(0, c->size() - 1) : std::string();
  }
  std::string gen_dir(const std::string& id) { return folder() + "/generations/" + id; }

  // Declared first and so destroyed last, after the states that may still hold open sessions on
  // files inside it.
  TempFolder tmp;
  std::string root;
  std::string data;
  std::string authority = token('a');
  FacetVaultAuthorityState authorities;
  FacetCatalogIndexState state;
  FacetCatalogCompleteState complete;
};

inline std::vector<CheckpointOperation> upserts(uint64_t from, uint64_t to) {
  std::vector<CheckpointOperation> ops;
  for (uint64_t i = from; i < to; ++i) ops.push_back(upsert(i));
  return ops;
}

// The upper bound is excluded, as in upserts: keys_of(1, 3) is ids 1 and 2, and equal bounds give
// an empty list.
inline std::vector<std::string> keys_of(uint64_t from, uint64_t to) {
  std::vector<std::string> out;
  for (uint64_t i = from; i < to; ++i) out.push_back(asset_id(i));
  return out;
}

}  // namespace sv::facet_catalog_index::testing_support
