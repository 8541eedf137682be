/*
 * Keeps the catalog on disk as generations of numbered, append-only segment files, with small
 * files beside them for the current generation id, the next segment number and the delta binding.
 * Writes go through one routine that fills a temporary file and renames it into place. An append
 * moves the tail, writes the segment and then, if needed, publishes the generation. Loading lists
 * the segments in number order and replays their records into a map of live entries. Parsers treat
 * unexpected content as Corrupt, and writers are expected to hold the folder's lock.
 */
#include "facet_catalog_index/store.hpp"

#include <algorithm>
#include <cerrno>

#include "filesystem_durability/durable_rename.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"
#include "platform/unicode.hpp"

namespace sv::facet_catalog_index {

using platform::Env;
using platform::FileType;
using platform::join_path;
using platform::kCwd;

namespace {

constexpr std::string_view kSegmentPrefix = "segment-";
constexpr std::string_view kSegmentSuffix = ".ndjson";
constexpr uint64_t kMaxCurrentBytes = 192;
constexpr uint64_t kMaxTailBytes = 32;

// Matches the names built by write_catalog_file_durably, so a half-written file can be told from a
// segment, skipped in listings and cleaned up later.
bool is_temporary_name(std::string_view name) { return name.size() >= 4 && name.front() == '.' && name.ends_with(".tmp"); }

// An optional "+" and one or more decimal digits, within 64 bits.
std::optional<uint64_t> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v * 10 + d can't wrap. With v at 1844674407370955161, a digit
    // of 5 gives exactly the 64-bit maximum and passes, while 6 lowers the bound to
    // 1844674407370955160 and is rejected.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Valid UTF-8 with Unicode White_Space trimmed at both ends.
std::optional<std::string> trimmed_text(std::string_view bytes) {
  if (!platform::is_valid_utf8(bytes)) return std::nullopt;
  // Trimming works on code points because some white space, such as U+3000, takes several bytes in
  // UTF-8. Text made only of white space comes out empty, which parse_number then rejects.
  std::u32string cps = platform::decode_utf8(bytes);
  size_t b = 0;
  size_t e = cps.size();
  while (b < e && platform::is_white_space(cps[b])) ++b;
  while (e > b && platform::is_white_space(cps[e - 1])) --e;
  return platform::encode_utf8(std::u32string_view(cps).substr(b, e - b));
}

platform::OpenFlags dir_flags() {
  platform::OpenFlags f;
  f.directory = true;
  f.nofollow = false;
  return f;
}

CatalogResult<std::vector<platform::DirEntry>> list_folder(Env& env, const std::string& path) {
  auto fd = env.open(kCwd, path, dir_flags());
  if (!fd) return fail(CatalogCode::Io);
  auto entries = env.list_dir(fd->get());
  if (!entries) return fail(CatalogCode::Io);
  return std::move(entries).value();
}

// Used on paths that already return an error, so a failed cleanup must not replace that error.
void remove_quietly(Env& env, const std::string& path) { (void)env.unlink(kCwd, path, false); }

}  // namespace

// ENOTDIR counts too: if a parent in the path is a plain file, nothing can exist below it.
bool is_absent(const platform::SysError& e) { return e.code == ENOENT || e.code == ENOTDIR; }

// Joins two version 4 UUIDs without their hyphens: 32 hex digits each, 64 characters in all.
std::string new_catalog_token() {
  std::string out;
  out.reserve(64);
  for (int i = 0; i < 2; ++i) {
    for (char c : platform::uuid_v4()) {
      if (c != '-') out.push_back(c);
    }
  }
  return out;
}

std::string generations_dir(const std::string& folder) { return join_path(folder, kGenerationsName); }

CatalogResult<std::string> generation_dir(const std::string& folder, std::string_view generation_id) {
  // The id may come from a file on disk, so it is checked before it becomes part of a path.
  if (!is_opaque_token(generation_id)) return fail(CatalogCode::Corrupt);
  return join_path(generations_dir(folder), generation_id);
}

CatalogResult<std::string> tail_path(const std::string& folder, std::string_view generation_id) {
  auto dir = generation_dir(folder, generation_id);
  if (!dir) return fail(dir.error());
  return join_path(*dir, kTailName);
}

// Pads to eight digits but never cuts: 7 becomes segment-00000007.ndjson and 123456789 becomes
// segment-123456789.ndjson. Names of different lengths don't sort by number, so listings sort on
// the parsed value.
std::string segment_file_name(uint64_t n) {
  std::string digits = std::to_string(n);
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return std::string(kSegmentPrefix) + digits + std::string(kSegmentSuffix);
}

CatalogResult<std::string> segment_path(const std::string& folder, std::string_view generation_id, uint64_t n) {
  auto dir = generation_dir(folder, generation_id);
  if (!dir) return fail(dir.error());
  return join_path(*dir, segment_file_name(n));
}

CatalogStatus create_generation_dir(Env& env, const std::string& path) {
  if (path.empty() || !platform::mkdirs(env, path, 0755, true)) return fail(CatalogCode::Io);
  return {};
}

// Writes the bytes to a temporary file next to the target, then renames it, and returns the number
// of bytes written. With replace the old file is swapped out; without it an existing target is
// Corrupt, since a segment must never be overwritten. Missing parent folders are created first.
CatalogResult<uint64_t> write_catalog_file_durably(Env& env, const std::string& target, std::string_view bytes,
                                                   bool replace) {
  if (target.find('/') == std::string::npos) return fail(CatalogCode::Io);
  const std::string parent = platform::parent_path(target);
  const std::string name = platform::file_name(target);
  SV_TRY(create_generation_dir(env, parent));
  if (!replace && env.stat(kCwd, target, false)) return fail(CatalogCode::Corrupt);
  if (name.empty() || !platform::is_valid_utf8(name)) return fail(CatalogCode::Io);
  // The temporary file shares the target's folder, so the rename stays within one directory, and
  // the random token keeps two writes of the same name apart.
  const std::string tmp = join_path(parent, "." + name + "." + new_catalog_token() + ".tmp");
  {
    // The durable rename flushes the temporary file before it moves it.
    auto fd = platform::create_exclusive(env, tmp);
    if (!fd) return fail(CatalogCode::Io);
    if (!env.write_all(fd->get(), bytes.data(), bytes.size())) {
      fd->reset();
      remove_quietly(env, tmp);
      return fail(CatalogCode::Io);
    }
  }
  if (replace) {
    if (!filesystem_durability::durable_rename(env, tmp, target, true)) {
      remove_quietly(env, tmp);
      return fail(CatalogCode::Io);
    }
    return static_cast<uint64_t>(bytes.size());
  }
  // Looks again because the target may have appeared while the temporary file was being written.
  if (env.stat(kCwd, target, false)) {
    remove_quietly(env, tmp);
    return fail(CatalogCode::Corrupt);
  }
  if (!filesystem_durability::durable_rename(env, tmp, target, false)) {
    remove_quietly(env, tmp);
    // The rename was told not to replace. If the target exists now, that is reported as Corrupt
    // like the earlier checks; otherwise the rename itself failed and the code is Io.
    return fail(env.stat(kCwd, target, false) ? CatalogCode::Corrupt : CatalogCode::Io);
  }
  return static_cast<uint64_t>(bytes.size());
}

CatalogResult<std::string> parse_current_text(std::string_view bytes) {
  if (bytes.size() > kMaxCurrentBytes) return fail(CatalogCode::Corrupt);
  auto text = trimmed_text(bytes);
  if (!text || !is_opaque_token(*text)) return fail(CatalogCode::Corrupt);
  return std::move(*text);
}

// An absent file is a success with an empty optional, meaning that nothing has been published yet.
// A file that is too large, holds a malformed id or names a folder that doesn't exist is Corrupt,
// so a caller never gets an id whose folder wasn't found.
CatalogResult<std::optional<std::string>> read_current_generation(Env& env, const std::string& folder) {
  const std::string path = join_path(folder, kCurrentName);
  auto st = env.stat(kCwd, path, true);
  if (!st) {
    if (is_absent(st.error())) return std::optional<std::string>{};
    return fail(CatalogCode::Io);
  }
  auto bytes = platform::read_file(env, path, kMaxCurrentBytes);
  if (!bytes) return fail(bytes.error().code == EFBIG ? CatalogCode::Corrupt : CatalogCode::Io);
  auto id = parse_current_text(*bytes);
  if (!id) return fail(id.error());
  auto dir = generation_dir(folder, *id);
  if (!dir) return fail(dir.error());
  auto dst = env.stat(kCwd, *dir, true);
  if (!dst) return fail(is_absent(dst.error()) ? CatalogCode::Corrupt : CatalogCode::Io);
  if (dst->type != FileType::Directory) return fail(CatalogCode::Corrupt);
  return std::optional<std::string>(std::move(id).value());
}

// The switch to another generation is a single rename, so a concurrent reader finds either the old
// id or the new one, not a partial line.
CatalogResult<uint64_t> publish_current_generation(Env& env, const std::string& folder, std::string_view generation_id) {
  if (!is_opaque_token(generation_id)) return fail(CatalogCode::InvalidRequest);
  return write_catalog_file_durably(env, join_path(folder, kCurrentName), std::string(generation_id) + "\n", true);
}

CatalogResult<uint64_t> parse_tail_text(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxTailBytes) return fail(CatalogCode::Corrupt);
  auto text = trimmed_text(bytes);
  if (!text) return fail(CatalogCode::Corrupt);
  auto v = parse_number(*text);
  // Zero is refused because segment numbers start at 1.
  if (!v || *v < 1 || *v > kMaxSafeInteger) return fail(CatalogCode::Corrupt);
  return *v;
}

CatalogResult<uint64_t> read_tail(Env& env, const std::string& folder, std::string_view generation_id) {
  auto path = tail_path(folder, generation_id);
  if (!path) return fail(path.error());
  auto st = env.stat(kCwd, *path, true);
  // A failed stat or anything but a regular file gives this separate code, which the writer's open
  // takes as the signal to create the tail. A tail that exists but can't be parsed stays Corrupt
  // and is not rebuilt.
  if (!st || st->type != FileType::Regular) return fail(CatalogCode::DeltaMaintenanceRequired);
  auto bytes = platform::read_file(env, *path, kMaxTailBytes);
  if (!bytes) return fail(bytes.error().code == EFBIG ? CatalogCode::Corrupt : CatalogCode::Io);
  return parse_tail_text(*bytes);
}

CatalogResult<uint64_t> write_tail(Env& env, const std::string& folder, std::string_view generation_id,
                                   uint64_t value) {
  if (value < 1 || value > kMaxSafeInteger) return fail(CatalogCode::Corrupt);
  auto path = tail_path(folder, generation_id);
  if (!path) return fail(path.error());
  return write_catalog_file_durably(env, *path, std::to_string(value) + "\n", true);
}

// Returns number and path pairs in ascending order without repeats; gaps are allowed, since a
// failed append leaves its number unused. A missing generation folder gives an empty list. Any
// name that is neither a temporary file, the tail nor a segment makes the whole listing Corrupt.
CatalogResult<std::vector<std::pair<uint64_t, std::string>>> list_generation_segments(Env& env,
                                                                                      const std::string& folder,
                                                                                      std::string_view generation_id) {
  using List = std::vector<std::pair<uint64_t, std::string>>;
  auto dir = generation_dir(folder, generation_id);
  if (!dir) return fail(dir.error());
  auto st = env.stat(kCwd, *dir, true);
  if (!st) {
    if (is_absent(st.error())) return List{};
    return fail(CatalogCode::Io);
  }
  auto entries = list_folder(env, *dir);
  if (!entries) return fail(entries.error());
  List out;
  for (const auto& e : *entries) {
    const std::string& name = e.name;
    if (name.empty() || !platform::is_valid_utf8(name)) return fail(CatalogCode::Corrupt);
    // Temporary files are passed over because a listing can run while a writer is in the middle of
    // an append.
    if (is_temporary_name(name) || name == kTailName) continue;
    // Strictly longer than prefix and suffix together, which are 15 characters, so segment-.ndjson
    // with no number falls through to Corrupt.
    if (name.size() > kSegmentPrefix.size() + kSegmentSuffix.size() && name.starts_with(kSegmentPrefix) &&
        name.ends_with(kSegmentSuffix)) {
      auto n = parse_number(std::string_view(name).substr(
          kSegmentPrefix.size(), name.size() - kSegmentPrefix.size() - kSegmentSuffix.size()));
      if (!n) return fail(CatalogCode::Corrupt);
      out.emplace_back(*n, join_path(*dir, name));
      continue;
    }
    return fail(CatalogCode::Corrupt);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 1; i < out.size(); ++i) {
    // Different names can carry the same number: segment-7.ndjson and segment-00000007.ndjson both
    // parse to 7, and replay would have no defined order for them.
    if (out[i].first == out[i - 1].first) return fail(CatalogCode::Corrupt);
  }
  return out;
}

// Accepts one JSON record per line and skips blank lines, but at least one record must remain. A
// segment is either a list of upsert, tombstone and complete-scan records or exactly one delta
// record. One bad line rejects the whole segment, so replay never applies part of it.
CatalogResult<std::vector<SegmentRecord>> parse_catalog_segment(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxDeltaSegmentBytes) return fail(CatalogCode::Corrupt);
  std::vector<SegmentRecord> out;
  bool saw_delta = false;
  uint64_t delta_ops_bytes = 0;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    // When the last line has no newline this lands one past the end, which simply stops the loop.
    start = end + 1;
    if (line.empty()) continue;
    if (out.size() >= kMaxSegmentRecords) return fail(CatalogCode::Corrupt);
    auto r = read_catalog_segment_json(line);
    if (!r) return fail(CatalogCode::Corrupt);
    SegmentRecord& rec = *r;
    bool ok = std::visit([](const auto& x) { return x.schema_version == 1; }, rec);
    // Refuses any record after a delta. The delta branch below refuses one that comes after other
    // records, so together they keep a delta alone in its segment.
    if (!ok || saw_delta) return fail(CatalogCode::Corrupt);
    if (auto* u = std::get_if<SegmentUpsert>(&rec)) {
      if (!is_opaque_token(u->scan_id) || !validate_catalog_entry(u->entry)) return fail(CatalogCode::Corrupt);
    } else if (auto* t = std::get_if<SegmentTombstone>(&rec)) {
      if (!is_opaque_token(t->scan_id) || t->key.empty() || t->key.size() > kMaxKeyBytes)
        return fail(CatalogCode::Corrupt);
    } else if (auto* c = std::get_if<SegmentCompleteScan>(&rec)) {
      if (!is_opaque_token(c->scan_id)) return fail(CatalogCode::Corrupt);
    } else {
      auto& d = std::get<SegmentDelta>(rec);
      if (d.binding_schema_version != 1 || d.binding_revision < 1 || d.binding_revision > kMaxSafeInteger ||
          !is_opaque_token(d.authority_session_id) || !is_opaque_token(d.runtime_epoch) || !out.empty())
        return fail(CatalogCode::Corrupt);
      auto summary = validate_delta_operations(d.operations);
      if (!summary) return fail(CatalogCode::Corrupt);
      saw_delta = true;
      delta_ops_bytes = summary->json_bytes;
    }
    out.push_back(std::move(rec));
  }
  if (out.empty()) return fail(CatalogCode::Corrupt);
  // A delta may exceed the size of its operations by at most 1024 bytes: operations of 5000 bytes
  // allow a segment of up to 6024. Other segments use the plain payload limit. encode_delta_record
  // applies the same bound when writing.
  if (saw_delta ? bytes.size() > delta_ops_bytes + 1024 : bytes.size() > kMaxPayloadBytes)
    return fail(CatalogCode::Corrupt);
  return out;
}

CatalogResult<std::vector<SegmentRecord>> read_catalog_segment(Env& env, const std::string& path) {
  auto bytes = platform::read_file(env, path, kMaxDeltaSegmentBytes);
  if (!bytes) return fail(bytes.error().code == EFBIG ? CatalogCode::Corrupt : CatalogCode::Io);
  return parse_catalog_segment(*bytes);
}

// Joins records into newline-ended lines within the limits that parse_catalog_segment enforces on
// reading. Delta records are refused here because they need a segment of their own and a different
// size bound.
CatalogResult<std::string> encode_segment_records(const std::vector<SegmentRecord>& records) {
  if (records.empty() || records.size() > kMaxSegmentRecords) return fail(CatalogCode::InvalidRequest);
  std::string out;
  for (const SegmentRecord& r : records) {
    if (std::holds_alternative<SegmentDelta>(r)) return fail(CatalogCode::InvalidRequest);
    out += write_segment_record(r);
    out += '\n';
    if (out.size() > kMaxPayloadBytes) return fail(CatalogCode::InvalidRequest);
  }
  return out;
}

CatalogResult<std::string> encode_delta_record(const SegmentRecord& record, uint64_t operations_bytes) {
  if (!std::holds_alternative<SegmentDelta>(record) || operations_bytes > kMaxPayloadBytes)
    return fail(CatalogCode::InvalidRequest);
  std::string line = write_segment_record(record);
  line += '\n';
  if (line.size() > kMaxDeltaSegmentBytes || line.size() > operations_bytes + 1024)
    return fail(CatalogCode::InvalidRequest);
  return line;
}

// Adds one segment to the writer's generation and returns what was written. The order is tail,
// segment, then publication. If the segment write fails, its number is skipped for good and the
// next append uses the following one.
CatalogResult<CatalogWriteMetrics> append_catalog_segment(Env& env, GenerationWriter& w,
                                                          const std::vector<SegmentRecord>& records, bool content) {
  auto bytes = encode_segment_records(records);
  if (!bytes) return fail(bytes.error());
  auto dir = generation_dir(w.folder, w.generation_id);
  if (!dir) return fail(dir.error());
  SV_TRY(create_generation_dir(env, *dir));
  const uint64_t n = w.next_segment;
  // The tail will hold n + 1, which must itself stay within the safe range.
  if (n >= kMaxSafeInteger) return fail(CatalogCode::Corrupt);
  auto tail = write_tail(env, w.folder, w.generation_id, n + 1);
  if (!tail) return fail(tail.error());
  // Advanced as soon as the tail is on disk, before the segment is tried, so memory and file agree
  // even if the next step fails.
  w.next_segment = n + 1;
  auto path = segment_path(w.folder, w.generation_id, n);
  if (!path) return fail(path.error());
  auto seg = write_catalog_file_durably(env, *path, *bytes, false);
  if (!seg) return fail(seg.error());
  CatalogWriteMetrics m;
  m.checkpoint_count = 1;
  m.content_segments_written = content ? 1 : 0;
  m.serialized_operation_bytes = bytes->size();
  m.index_bytes_written = *tail + *seg;
  // Publishing comes after the segment is in place, so the current file never names a generation
  // that lacks its first segment. If publishing fails, the flag stays false and the next append
  // tries again.
  if (!w.current_published && w.publish_on_first_append) {
    auto cur = publish_current_generation(env, w.folder, w.generation_id);
    if (!cur) return fail(cur.error());
    w.current_published = true;
    m.index_bytes_written += *cur;
  }
  return m;
}

CatalogResult<DeltaPersistentBinding> parse_delta_binding(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxBindingBytes) return fail(CatalogCode::Corrupt);
  auto b = read_delta_binding_json(bytes);
  if (!b) return fail(CatalogCode::Corrupt);
  SV_TRY(validate_delta_binding(*b));
  return std::move(b).value();
}

// Claims the folder's binding for an authority and epoch. With no stored binding the revision
// starts at 1; taking over from an authority that is no longer open raises it, for example from 4
// to 5. The same authority and epoch get the stored binding back with zero bytes written, so
// repeating the call is harmless.
CatalogResult<BindingOutcome> write_delta_binding(Env& env, const std::string& folder, const std::string& authority_id,
                                                  const std::set<std::string>& open_ids,
                                                  const std::string& runtime_epoch) {
  const std::string path = join_path(folder, kBindingName);
  DeltaPersistentBinding next{1, authority_id, runtime_epoch, 1};
  auto st = env.stat(kCwd, path, true);
  if (!st && !is_absent(st.error())) return fail(CatalogCode::Io);
  if (st) {
    auto bytes = platform::read_file(env, path, kMaxBindingBytes);
    if (!bytes) return fail(bytes.error().code == EFBIG ? CatalogCode::Corrupt : CatalogCode::Io);
    auto stored = parse_delta_binding(*bytes);
    if (!stored) return fail(stored.error());
    if (stored->authority_session_id == authority_id) {
      if (stored->runtime_epoch == runtime_epoch) return BindingOutcome{std::move(stored).value(), 0};
      // The same authority under another epoch is refused rather than rebound.
      return fail(CatalogCode::StaleRuntimeEpoch);
    }
    // The stored owner still has an open session, so its binding can't be taken over.
    if (open_ids.count(stored->authority_session_id) > 0) return fail(CatalogCode::WriterBusy);
    if (stored->revision >= kMaxSafeInteger) return fail(CatalogCode::Corrupt);
    next.revision = stored->revision + 1;
  }
  SV_TRY(validate_delta_binding(next));
  std::string text = write_delta_binding_json(next);
  // Using >= leaves room for the newline added next, so the finished file still passes the size
  // check in parse_delta_binding.
  if (text.size() >= kMaxBindingBytes) return fail(CatalogCode::InvalidRequest);
  text += '\n';
  auto written = write_catalog_file_durably(env, path, text, true);
  if (!written) return fail(written.error());
  return BindingOutcome{std::move(next), *written};
}

// The lock belongs to the returned descriptor, so the caller must keep it for as long as it
// writes. Only the lock file is created, not its folder. A lock that can't be taken gives
// WriterBusy, while a failed open, including one on a symbolic link, gives Io.
CatalogResult<platform::Fd> acquire_catalog_writer_lock(Env& env, const std::string& folder) {
  platform::OpenFlags f;
  f.mode = platform::OpenMode::ReadWrite;
  f.create = true;
  f.nofollow = true;
  f.perm = 0644;
  auto fd = env.open(kCwd, join_path(folder, kLockName), f);
  if (!fd) return fail(CatalogCode::Io);
  if (!env.lock(fd->get(), platform::LockKind::Exclusive, true)) return fail(CatalogCode::WriterBusy);
  return std::move(fd).value();
}

// Rebuilds the live entries by replaying segments up to max_segment in ascending order, so a later
// upsert of a key replaces an earlier one. The optional check runs before each segment and each
// record, and its failure ends the load with no result.
CatalogResult<LoadedCatalogGeneration> load_catalog_generation(Env& env, const std::string& folder,
                                                               std::string_view generation_id, uint64_t max_segment,
                                                               const ReplayCheck& check) {
  LoadedCatalogGeneration out;
  std::map<std::string, std::vector<std::string>> pending;
  auto segments = list_generation_segments(env, folder, generation_id);
  if (!segments) return fail(segments.error());
  for (const auto& [n, path] : *segments) {
    if (n > max_segment) break;
    if (check) SV_TRY(check());
    auto records = read_catalog_segment(env, path);
    if (!records) return fail(records.error());
    ++out.segments_read;
    for (SegmentRecord& r : *records) {
      if (check) SV_TRY(check());
      if (auto* u = std::get_if<SegmentUpsert>(&r)) {
        // The key is copied out first because the entry that holds it is moved in the same call.
        std::string key = u->entry.key;
        out.entries.insert_or_assign(std::move(key), std::move(u->entry));
        ++out.records_applied;
      } else if (auto* t = std::get_if<SegmentTombstone>(&r)) {
        // Scan tombstones only wait here until their scan completes. If segment 3 deletes a key
        // and segment 4 completes the scan, a load up to segment 3 still shows the key. Tombstones
        // of a scan that never completes are dropped when the load ends.
        pending[t->scan_id].push_back(std::move(t->key));
        ++out.records_applied;
      } else if (auto* c = std::get_if<SegmentCompleteScan>(&r)) {
        if (auto it = pending.find(c->scan_id); it != pending.end()) {
          // Erases by key alone, so an upsert that falls between the tombstone and the completion
          // record is removed as well.
          for (const std::string& k : it->second) out.entries.erase(k);
          pending.erase(it);
        }
        out.last_complete_scan_id = c->scan_id;
      } else {
        auto& d = std::get<SegmentDelta>(r);
        for (DeltaOperation& op : d.operations) {
          if (auto* up = std::get_if<CatalogUpsertOp>(&op)) {
            std::string key = up->entry.key;
            out.entries.insert_or_assign(std::move(key), std::move(up->entry));
          } else {
            // Unlike scan tombstones, a delta's deletion takes effect at once, in the order of its
            // operations.
            out.entries.erase(std::get<CatalogTombstoneOp>(op).key);
          }
        }
        out.records_applied += d.operations.size();
      }
    }
  }
  out.live_entries = out.entries.size();
  return out;
}

// Counts folders, including links that lead to one, whether or not they are the published
// generation. Other files and broken links are ignored.
CatalogResult<uint64_t> list_generations(Env& env, const std::string& folder) {
  const std::string dir = generations_dir(folder);
  auto st = env.stat(kCwd, dir, true);
  if (!st) {
    if (is_absent(st.error())) return uint64_t{0};
    return fail(CatalogCode::Io);
  }
  auto entries = list_folder(env, dir);
  if (!entries) return fail(entries.error());
  uint64_t count = 0;
  for (const auto& e : *entries) {
    if (e.type == FileType::Directory) {
      ++count;
    } else if (e.type == FileType::Symlink) {
      auto target = env.stat(kCwd, join_path(dir, e.name), true);
      if (target && target->type == FileType::Directory) ++count;
    }
  }
  return count;
}

// Looks one level deep, inside each generation folder, and unlinks only temporary files; segments
// and tails stay. Call it with the writer lock held, since a live writer's temporary file looks
// the same as a leftover.
CatalogStatus remove_leftover_temporaries(Env& env, const std::string& folder) {
  const std::string dir = generations_dir(folder);
  auto st = env.stat(kCwd, dir, false);
  if (!st) {
    if (is_absent(st.error())) return {};
    return fail(CatalogCode::Io);
  }
  auto generations = list_folder(env, dir);
  if (!generations) return fail(generations.error());
  for (const auto& g : *generations) {
    // Links are skipped, so nothing outside the generations folder is cleaned through one.
    if (g.type != FileType::Directory) continue;
    const std::string gdir = join_path(dir, g.name);
    auto files = list_folder(env, gdir);
    if (!files) return fail(files.error());
    for (const auto& f : *files) {
      if (f.type == FileType::Directory || !platform::is_valid_utf8(f.name) || !is_temporary_name(f.name)) continue;
      auto u = env.unlink(kCwd, join_path(gdir, f.name), false);
      if (!u && !is_absent(u.error())) return fail(CatalogCode::Io);
    }
  }
  return {};
}

}  // namespace sv::facet_catalog_index
