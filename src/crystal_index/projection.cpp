/*
 * Turns Markdown files on disk into index rows and writes them to a crystal index store. A file's
 * bytes are read under a size cap, their front matter is parsed, and the mapping is projected to
 * an entry plus the JSON that recall shows; a file that fails any of these steps gives no entry. A
 * full build walks the vault, clears the index and refills it, while the single-file path compares
 * content markers and rewrites only what differs. Both store the entry first, then the file stamp
 * under the same marker.
 */
#include "crystal_index/projection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "platform/fs.hpp"
#include "platform/sha256.hpp"
#include "platform/unicode.hpp"

namespace sv::crystal_index {

Result<FileBytes, std::string> read_crystal_file(platform::Env& env, const std::string& path, uint64_t max_bytes) {
  auto failed = [&](const std::string& msg) { return fail("read " + path + ": " + msg); };
  platform::OpenFlags flags;
  flags.nofollow = false;
  // Without this, opening a FIFO could block before the type check below gets to refuse it.
  flags.nonblock = true;
  auto fd = env.open(platform::kCwd, path, flags);
  if (!fd) return failed(fd.error().message());
  auto st = env.fstat(fd->get());
  if (!st) return failed(st.error().message());
  if (st->type == platform::FileType::Directory) return failed("Is a directory (os error 21)");
  if (st->type != platform::FileType::Regular) return failed("not a regular file");
  FileBytes out;
  // The stamp is taken before the reads, so a write that lands during them can leave the file
  // newer than the stamp recorded here.
  out.stamp = {st->size, st->mtime_ns};
  // At most max_bytes + 1 bytes are read, so a file that grows meanwhile is still refused.
  const uint64_t cap = max_bytes + 1;
  // The spare byte lets the read that finds end of file fit without growing the buffer: a 100-byte
  // file gets 101 bytes, the first read can fill 100, and the next returns 0.
  out.bytes.resize(static_cast<size_t>(std::min<uint64_t>(st->size + 1, cap)));
  size_t have = 0;
  for (;;) {
    // A full buffer must grow before the next read, because a zero-length read returns 0 and would
    // pass for end of file. At the cap the loop stops with max_bytes + 1 bytes, which the size
    // check then refuses.
    if (have == out.bytes.size()) {
      if (out.bytes.size() >= cap) break;
      out.bytes.resize(static_cast<size_t>(std::min<uint64_t>(out.bytes.size() * 2 + 4096, cap)));
    }
    auto n = env.read(fd->get(), out.bytes.data() + have, out.bytes.size() - have);
    if (!n) return failed(n.error().message());
    if (*n == 0) break;
    have += *n;
  }
  if (have > max_bytes) return failed("File too large (os error 27)");
  out.bytes.resize(have);
  return out;
}

// The marker keeps 16 hex digits, the first 64 bits of the digest, and depends on content alone,
// so touching or renaming a file leaves it unchanged.
std::string revision_marker_of(std::string_view bytes) {
  return "sha256:" + platform::sha256_hex(bytes).substr(0, 16);
}

Text crystal_revision_marker(platform::Env& env, const std::string& path) {
  auto f = read_crystal_file(env, path);
  if (!f) return fail(std::move(f).error());
  return revision_marker_of(f->bytes);
}

// Turns a stem such as Crystal_20240305143000_note into 2024-03-05T14:30:00Z. The digit run must
// be exactly 14 long, and whatever follows it is ignored; otherwise, or with a month or day out of
// range, the result is empty.
std::string created_at_from_file_name(std::string_view path) {
  std::string stem = file_stem(path);
  constexpr std::string_view prefix = "Crystal_";
  if (stem.size() < 8 || stem.compare(0, prefix.size(), prefix) != 0) return {};
  size_t n = prefix.size();
  size_t end = n;
  while (end < stem.size() && stem[end] >= '0' && stem[end] <= '9') ++end;
  if (end - n != 14) return {};
  std::string_view d(stem.data() + n, 14);
  int month = (d[4] - '0') * 10 + (d[5] - '0');
  int day = (d[6] - '0') * 10 + (d[7] - '0');
  if (month < 1 || month > 12 || day < 1 || day > 31) return {};
  std::string out;
  out.reserve(20);
  out.append(d.substr(0, 4)).append("-").append(d.substr(4, 2)).append("-").append(d.substr(6, 2));
  out.append("T").append(d.substr(8, 2)).append(":").append(d.substr(10, 2)).append(":").append(d.substr(12, 2));
  out.append("Z");
  return out;
}

namespace {

constexpr std::array<std::string_view, 5> kCrystalTypes{"blueprint", "capture", "crystal", "log", "wip"};

std::string text_or(const FmValue* v, std::string fallback) {
  if (v != nullptr && v->is_text()) return v->text;
  return fallback;
}

// Keeps first-seen order and also checks what the list already holds, so [A, B] followed by [B, C]
// gives A, B, C. Anything but a list adds nothing.
void append_unique_nonempty(std::vector<std::string>& list, const FmValue* v) {
  if (v == nullptr || !v->is_list()) return;
  for (const auto& item : v->items) {
    if (!item.is_text() || item.text.empty()) continue;
    if (std::find(list.begin(), list.end(), item.text) == list.end()) list.push_back(item.text);
  }
}

}  // namespace

namespace {

// The entry of a file's bytes, and (when asked for) the front matter recall shows.
std::optional<CrystalEntry> project(const std::string& path, std::string_view bytes, std::string* recall_fm) {
  auto fm = parse_crystal_front_matter_text(bytes);
  // A file without front matter parses to an empty mapping, not an error, so it has to be turned
  // away here.
  if (!fm || fm->keys.empty()) return std::nullopt;
  const FmValue* type = fm->find("type");
  if (type == nullptr || !type->is_text() ||
      std::find(kCrystalTypes.begin(), kCrystalTypes.end(), type->text) == kCrystalTypes.end()) {
    return std::nullopt;
  }
  CrystalEntry e;
  e.file_path = path;
  e.revision_marker = revision_marker_of(bytes);
  e.crystal_type = type->text;
  const FmValue* status = fm->find("status");
  // The fallback key is consulted only when status is missing or not text; an empty text status is
  // kept as it is.
  e.status = status && status->is_text() ? status->text : text_or(fm->find("mmc_status"), "active");
  if (const FmValue* c = fm->find("confidence");
      c != nullptr && (c->kind == FmValue::Kind::Float || c->kind == FmValue::Kind::Int)) {
    e.confidence = static_cast<float>(c->number());
  } else {
    e.confidence = 0.5f;
  }
  // Unlike connections, domain keeps duplicates and empty texts.
  if (const FmValue* d = fm->find("domain"); d != nullptr && d->is_list()) {
    for (const auto& item : d->items) {
      if (item.is_text()) e.domain.push_back(item.text);
    }
  }
  const FmValue* lineage = fm->find("lineage");
  // A lineage that is not a mapping counts as absent, so both the parents and the source below
  // come out empty.
  if (lineage != nullptr && !lineage->is_map()) lineage = nullptr;
  const FmValue* parents = lineage ? lineage->find("parent_ids") : nullptr;
  append_unique_nonempty(e.connections, fm->find("sarv:connections"));
  // Parents are added to connections as well as to their own list, after the explicit connections.
  append_unique_nonempty(e.connections, parents);
  append_unique_nonempty(e.lineage_parents, parents);
  e.sarv_id = text_or(fm->find("id"), "");
  e.title = text_or(fm->find("title"), "");
  const FmValue* created = fm->find("created_at");
  const FmValue* crystallized = fm->find("crystallized_at");
  if (created && created->is_text()) e.created_at = created->text;
  else if (crystallized && crystallized->is_text()) e.created_at = crystallized->text;
  else e.created_at = created_at_from_file_name(path);
  e.updated_at = text_or(fm->find("updated_at"), "");
  e.lineage_source = lineage ? text_or(lineage->find("source"), "") : "";
  e.original_file = text_or(fm->find("sarv:original_file"), "");
  std::string origin = text_or(fm->find("sarv:origin_source"), "");
  // Strips wiki-link brackets: [[Note]] has 8 characters, so 4 are taken from offset 2, giving
  // Note.
  if (origin.size() >= 4 && origin.compare(0, 2, "[[") == 0 && origin.compare(origin.size() - 2, 2, "]]") == 0) {
    origin = origin.substr(2, origin.size() - 4);
  }
  e.origin_source = std::move(origin);
  if (recall_fm) *recall_fm = recall_front_matter_json(*fm);
  return e;
}

}  // namespace

std::optional<CrystalEntry> project_crystal_bytes(const std::string& path, std::string_view bytes) {
  return project(path, bytes, nullptr);
}

std::optional<ProjectedFile> project_crystal_file(platform::Env& env, const std::string& path) {
  auto f = read_crystal_file(env, path);
  if (!f) return std::nullopt;
  std::string recall_fm;
  auto e = project(path, f->bytes, &recall_fm);
  if (!e) return std::nullopt;
  return ProjectedFile{std::move(*e), f->stamp, std::move(recall_fm)};
}

namespace {

struct DirId {
  uint64_t dev;
  uint64_t ino;
  bool operator==(const DirId&) const = default;
};

// Depth-first walk that follows symlinks. The ancestors list holds only the chain from the root to
// the current folder, which stops link cycles yet still lets a folder reachable by two separate
// routes be listed under both paths.
void walk(platform::Env& env, const std::string& folder, std::vector<DirId>& ancestors,
          std::vector<std::string>& out) {
  if (ancestors.size() >= kMaxWalkDepth) return;
  platform::OpenFlags flags;
  flags.directory = true;
  flags.nofollow = false;
  flags.nonblock = true;
  auto fd = env.open(platform::kCwd, folder, flags);
  if (!fd) return;
  auto st = env.fstat(fd->get());
  if (!st) return;
  DirId id{st->dev, st->ino};
  if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) return;
  auto entries = env.list_dir(fd->get());
  // Closed before recursing, so a deep tree does not hold one open descriptor per level.
  fd->reset();
  if (!entries) return;
  ancestors.push_back(id);
  for (const auto& e : *entries) {
    if (!e.name.empty() && e.name.front() == '.' && platform::is_valid_utf8(e.name)) continue;
    std::string child = platform::join_path(folder, e.name);
    platform::FileType type = e.type;
    // A link is judged by its target, so linked folders are walked and linked files listed; a
    // dangling link is passed over.
    if (type == platform::FileType::Symlink) {
      auto target = env.stat(platform::kCwd, child, true);
      if (!target) continue;
      type = target->type;
    }
    if (type == platform::FileType::Directory) {
      walk(env, child, ancestors, out);
      continue;
    }
    size_t dot = e.name.rfind('.');
    // The extension match is case-sensitive: a.md is taken, a.MD is not.
    if (dot != std::string::npos && dot != 0 && e.name.compare(dot + 1, std::string::npos, "md") == 0) {
      out.push_back(std::move(child));
    }
  }
  // Must pair with the push above, or sibling folders would be checked against a folder that is
  // not their ancestor.
  ancestors.pop_back();
}

}  // namespace

void collect_markdown_files(platform::Env& env, const std::string& folder, std::vector<std::string>& out) {
  std::vector<DirId> ancestors;
  walk(env, folder, ancestors, out);
}

std::string rfc3339_utc(int64_t unix_ns) {
  int64_t secs = unix_ns / 1000000000;
  int64_t nanos = unix_ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns becomes second -1
  // with 999999999 ns, and the same step for days below gives 1969-12-31T23:59:59.999999999+00:00.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // Shifts the origin to 0000-03-01. With years starting in March the leap day falls last, which
  // keeps the month arithmetic regular.
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before. Day 0 reaches here as year 1969,
  // month 1, day 1, and becomes 1970.
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                static_cast<long long>(rem % 3600 / 60), static_cast<long long>(rem % 60));
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: half a second prints .500, while
    // 1500 ns prints .000001500. Whole seconds get no fraction.
    if (nanos % 1000000 == 0) std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
    else if (nanos % 1000 == 0) std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
    else std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    out += frac;
  }
  out += "+00:00";
  return out;
}

Result<CrystalBuildStats, std::string> build_crystal_index(CrystalIndexStore& store) {
  std::vector<std::string> paths;
  collect_markdown_files(store.env(), store.vault_root(), paths);
  SV_TRY(clear_crystal_index(store));
  CrystalBuildStats stats;
  for (const auto& p : paths) {
    // Each path ends up either skipped or indexed, so the two counts add up to total_files when
    // the build completes.
    if (!platform::is_valid_utf8(p)) {
      ++stats.skipped;
      continue;
    }
    auto projected = project_crystal_file(store.env(), p);
    if (!projected) {
      ++stats.skipped;
      continue;
    }
    SV_TRY(upsert_crystal_entry(store, projected->entry, projected->recall_front_matter));
    SV_TRY(upsert_file_index_stat(store, p, projected->entry.revision_marker, projected->stamp));
    ++stats.indexed;
  }
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Written after the loop, once the rows are in place.
  SV_TRY(write_integrity_seal(store, rfc3339_utc(now)));
  SV_TRY(write_logic_version(store));
  stats.total_files = paths.size();
  return stats;
}

// Returns true only when the entry was written. A path outside the vault root is left alone, and
// one that no longer projects, whether unreadable, too large or without a known type, has its
// removal requested and gives false.
Result<bool, std::string> upsert_crystal_file(CrystalIndexStore& store, const std::string& file_path) {
  if (!relative_under_root(store.vault_root(), file_path)) return false;
  auto projected = project_crystal_file(store.env(), file_path);
  if (!projected) {
    SV_TRY(remove_crystal_file(store, file_path));
    return false;
  }
  auto existing = get_crystal_entry(store, file_path);
  if (!existing) return fail(std::move(existing).error());
  const std::string& marker = projected->entry.revision_marker;
  if (*existing && (*existing)->revision_marker == marker) {
    // Same content under a possibly new size or mtime, as after a touch: only the stamp is
    // refreshed.
    SV_TRY(upsert_file_index_stat(store, file_path, marker, projected->stamp));
    return false;
  }
  SV_TRY(upsert_crystal_entry(store, projected->entry, projected->recall_front_matter));
  SV_TRY(upsert_file_index_stat(store, file_path, marker, projected->stamp));
  return true;
}

}  // namespace sv::crystal_index
