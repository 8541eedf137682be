// Legacy import by online backup, and re-anchoring of rows keyed under another
// device's Vault path. Both run inside the open worker on a connection no other
// thread can reach yet.
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "embedding_local/store.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/sha256.hpp"
#include "platform/unicode.hpp"

namespace sv::embedding_local {

namespace {

std::string display(std::string_view path) { return platform::encode_utf8(platform::decode_utf8(path)); }

// The two connections belong to the caller, so that after an early return it can still close them
// before it deletes the staging files.
Text import_steps(platform::Env& env, const std::string& legacy_path, const std::string& staging_path,
                  const std::string& target_path, Db& legacy, Db& staging) {
  auto lg = Db::open(env, legacy_path, SQLITE_OPEN_READONLY);
  if (!lg) return fail("Failed to open legacy embedding DB read-only at " + display(legacy_path) + ": " + lg.error());
  legacy = std::move(lg).value();
  if (sqlite3_busy_timeout(legacy.raw(), 15000) != SQLITE_OK) {
    return fail("Failed to set legacy SQLite busy timeout: " + legacy.errmsg());
  }
  if (auto plain = check_plain_schema(legacy); !plain) {
    return fail("legacy embedding DB refused: " + plain.error());
  }
  auto sg = Db::open(env, staging_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!sg) return fail("Failed to create embedding import staging " + display(staging_path) + ": " + sg.error());
  staging = std::move(sg).value();
  // SQLite takes the destination first and the source second, and records a failure to start on
  // the destination, hence staging.errmsg().
  sqlite3_backup* bk = sqlite3_backup_init(staging.raw(), "main", legacy.raw(), "main");
  if (!bk) return fail("Failed to start legacy embedding backup: " + staging.errmsg());
  int rc;
  for (;;) {
    // Copies up to 128 pages per step. A database of 1000 pages needs eight steps, the last one
    // copying 104 and returning SQLITE_DONE.
    rc = sqlite3_backup_step(bk, 128);
    if (rc == SQLITE_DONE) break;
    // OK means more pages remain, and BUSY or LOCKED that the step can be repeated; the pause then
    // gives other connections a turn. Any other code ends the copy.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // Must run after success and failure alike, as it releases the backup object. rc keeps the code
  // of the last step for the message below.
  sqlite3_backup_finish(bk);
  if (rc != SQLITE_DONE) {
    return fail("Failed to copy legacy embedding DB without mutation: " + std::string(sqlite3_errstr(rc)));
  }
  SV_TRY(embedding_integrity_probe(staging, "legacy embedding import"));
  // The schema is checked again because the source may have changed while it was copied; this
  // check sees the content that is about to be published.
  if (auto plain = check_plain_schema(staging); !plain) return fail("legacy embedding DB refused: " + plain.error());
  // Closed before the rename so that no connection still has the file open under its staging name.
  staging.close();
  // The target name is written only here, after the probes, so a failed import never leaves a
  // half-copied database under it.
  auto mv = platform::durable_rename(env, staging_path, target_path, true);
  if (!mv) {
    return fail("Failed to publish imported embedding DB " + display(staging_path) + " -> " + display(target_path) +
                ": " + mv.error().message());
  }
  legacy.close();
  return {};
}

}  // namespace

Text import_legacy_embedding_db(platform::Env& env, const std::string& legacy_path, const std::string& staging_path,
                                const std::string& target_path) {
  Db legacy, staging;
  auto r = import_steps(env, legacy_path, staging_path, target_path, legacy, staging);
  if (r) return {};
  // Depending on the step that failed, either connection may be open, closed or never opened. Both
  // are closed before the staging files are removed.
  staging.close();
  legacy.close();
  (void)env.unlink(platform::kCwd, staging_path);
  (void)env.unlink(platform::kCwd, staging_path + "-journal");
  return fail("LEGACY_EMBEDDING_IMPORT_FAILED: " + r.error() + ". Original paid vectors remain untouched at " +
              display(legacy_path));
}

// Finds keys outside vault_root, works out a new key for each, then rewrites both tables in one
// transaction. A key that cannot be matched unambiguously keeps its old value.
Text reanchor_foreign_vector_paths(platform::Env& env, Db& db, const std::string& vault_root) {
  const std::string p = vault_root + "/";
  std::string n;
  {
    auto comps = path_components(vault_root);
    // A root of "/" has no folder name; n then stays empty and the match by name below is skipped.
    if (!comps.empty() && comps.back() != "/") n = std::string(comps.back());
  }
  const std::string m = "/" + n + "/";

  std::vector<std::pair<std::string, std::string>> foreign;
  {
    // Only keys with a single content hash qualify, so MIN simply returns that hash. Keys whose
    // rows disagree have no one hash to compare a file with and are left alone.
    auto st = db.prepare(
        "SELECT file_path, MIN(content_hash) FROM vector_records WHERE file_path NOT LIKE ?1 || '%' "
        "GROUP BY file_path HAVING COUNT(DISTINCT content_hash) = 1");
    if (!st) return fail("prepare foreign vector paths failed: " + st.error());
    if (st->bind_text(1, p) != SQLITE_OK) return fail("query foreign vector paths failed: " + db.errmsg());
    for (;;) {
      int rc = st->step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) {
        return fail((foreign.empty() ? "query foreign vector paths failed: " : "collect foreign vector paths failed: ") +
                    db.errmsg());
      }
      foreign.emplace_back(st->text(0), st->text(1));
    }
  }
  if (foreign.empty()) return {};

  std::vector<std::pair<std::string, std::string>> rekey;  // old key -> new key
  for (const auto& [old_key, hash] : foreign) {
    if (!n.empty()) {
      // Matches by the Vault's folder name, without reading the file. For root /home/me/Notes and
      // key /old/Notes/a/b.md, the match is at 4, the rest from 11 is a/b.md, and the new key is
      // /home/me/Notes/a/b.md.
      size_t at = old_key.find(m);
      if (at != std::string::npos) {
        rekey.emplace_back(old_key, p + old_key.substr(at + m.size()));
        continue;
      }
    }
    std::vector<std::string_view> names;
    for (auto c : path_components(old_key)) {
      if (c == "/" || c == "." || c == "..") continue;
      if (names.empty() && c.size() == 2 && c[1] == ':') continue;  // a drive prefix
      names.push_back(c);
    }
    int matches = 0;
    std::string found;
    // Tries each tail of the old path under the root, longest first: x/docs/a.md, then docs/a.md,
    // then a.md. A second hit ends the search, since the key is ambiguous by then.
    for (size_t i = 0; i < names.size() && matches < 2; ++i) {
      std::string rel;
      for (size_t k = i; k < names.size(); ++k) {
        if (!rel.empty()) rel += '/';
        rel += names[k];
      }
      auto digest = platform::sha256_file(env, platform::kCwd, platform::join_path(vault_root, rel));
      // A tail that names no readable file gives no digest and counts as no match.
      if (digest && digest->sha256 == hash) {
        ++matches;
        found = rel;
      }
    }
    if (matches == 1) rekey.emplace_back(old_key, p + found);
  }
  if (rekey.empty()) return {};

  if (auto b = db.exec("BEGIN DEFERRED"); !b) return fail("tx begin failed: " + b.error());
  // Callers build the message as the argument, so db.errmsg() is read before ROLLBACK can replace
  // it.
  auto abort = [&](std::string msg) -> Text {
    (void)db.exec("ROLLBACK");
    return fail(std::move(msg));
  };
  int64_t count = 0;
  for (const char* table : {"vector_records", "file_index_stat"}) {
    const std::string t(table);
    // The rows are collected and the query finished before anything is updated, so the scan does
    // not run over a table that is changing under it.
    std::vector<std::pair<int64_t, std::string>> rows;
    {
      auto st = db.prepare("SELECT rowid, file_path FROM " + t + " WHERE file_path NOT LIKE ?1 || '%'");
      if (!st) return abort("prepare " + t + " failed: " + st.error());
      st->bind_text(1, p);
      for (;;) {
        int rc = st->step();
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return abort((rows.empty() ? "query " : "collect ") + t + " failed: " + db.errmsg());
        rows.emplace_back(st->int64(0), st->text(1));
      }
    }
    // Holds views into the strings of rekey, which must stay unchanged while the map is in use.
    std::map<std::string_view, std::string_view> map;
    for (const auto& [o, nk] : rekey) map.emplace(o, nk);
    // Rows of one old key become neighbours. If two old keys lead to the same new key, the later
    // one in this order clears the vectors moved for the earlier one and wins.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::map<std::string_view, bool> cleared;  // by old key
    for (const auto& [rowid, key] : rows) {
      auto it = map.find(key);
      if (it == map.end()) continue;
      // Clears the new key only before the first row of each old key. Repeating it for the second
      // chunk would delete the first chunk just moved.
      if (t == "vector_records" && !cleared[it->first]) {
        // One key never holds chunks of two content hashes: the new key's rows go first.
        auto del = db.prepare("DELETE FROM vector_records WHERE file_path = ?1");
        if (!del) return abort("rekey " + t + " failed: " + del.error());
        del->bind_text(1, it->second);
        if (del->step() != SQLITE_DONE) return abort("rekey " + t + " failed: " + db.errmsg());
        cleared[it->first] = true;
      }
      // OR REPLACE drops a row that already holds the same unique key instead of failing the
      // update.
      auto up = db.prepare("UPDATE OR REPLACE " + t + " SET file_path = ?1 WHERE rowid = ?2");
      if (!up) return abort("rekey " + t + " failed: " + up.error());
      up->bind_text(1, it->second);
      up->bind_int64(2, rowid);
      if (up->step() != SQLITE_DONE) return abort("rekey " + t + " failed: " + db.errmsg());
      count += db.changes();
    }
  }
  if (auto c = db.exec("COMMIT"); !c) return abort("tx commit failed: " + c.error());
  if (count > 0) {
    // Standard output carries the headless host's replies, so the line goes to the log.
    platform::log_line("EmbeddingStore",
                       "re-anchored " + std::to_string(count) + " rows to this device (no re-embedding)");
  }
  return {};
}

}  // namespace sv::embedding_local
