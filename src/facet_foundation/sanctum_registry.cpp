/*
 * Decides which folders of a Vault are private by matching `.sanctum` markers against the ids in
 * the registry, and maintains both kinds of file. resolve_sanctum_roots loads the registry first,
 * then opens the Vault and hands child folders to scan_sanctum_markers, which recurses through
 * scan_children while one Walk carries the results, counters and stop reason. Reads start with a
 * presence check that tells absent from unknowable, then check UTF-8, syntax and version. Marking
 * a folder and registering its id are separate steps: a readable marker has no effect until its id
 * is in sanctum_ids.
 */
#include "facet_foundation/sanctum_registry.hpp"

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

#include "facet_foundation/file_steps.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/unicode.hpp"

namespace sv {

namespace {

using platform::Env;
using platform::kCwd;

// 1 << 20 is 1,048,576 bytes (1 MiB); the registry limit below is 64 times that, 67,108,864 bytes.
constexpr uint64_t kMarkerMaxBytes = 1 << 20;
constexpr uint64_t kRegistryMaxBytes = 64u << 20;

std::string registry_path(const std::string& vault) {
  return platform::join_path(vault, ".sarvoketra/sanctum_registry.json");
}

// True for an empty string too, because all_of holds over an empty range. That is what lets a
// zero-length registry file count as blank.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// next_code_point takes pos by reference and moves it past the character it decodes, which is what
// ends the loop. An empty string counts as blank.
bool blank_unicode(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (!platform::is_white_space(platform::next_code_point(s, pos))) return false;
  }
  return true;
}

// Reads a marker or registry file as UTF-8 text; the error is the system's text.
Result<std::string, std::string> read_text_file(Env& env, const std::string& path, uint64_t max_bytes) {
  auto text = platform::read_file(env, path, max_bytes);
  if (!text) return fail(text.error().message());
  if (!platform::is_valid_utf8(*text)) return fail(std::string("stream did not contain valid UTF-8"));
  return std::move(text).value();
}

// Publishes through a fixed temporary name: a stale regular file of that name is
// removed first; anything else there makes the create fail.
Result<void, std::string> publish_fixed(Env& env, const std::string& temp, const std::string& target,
                                        std::string_view bytes) {
  facet_foundation::PublishOptions o;
  o.remove_stale = true;
  auto p = facet_foundation::publish_file(env, temp, target, bytes, o);
  if (p) return {};
  // The step picks the file named in the message: up to Sync the temporary file is at fault,
  // afterwards the target is.
  switch (p.error().step) {
    case facet_foundation::PublishStep::Create:
    case facet_foundation::PublishStep::Write:
    case facet_foundation::PublishStep::Sync: return fail("Failed to write " + temp + ": " + p.error().error.message());
    case facet_foundation::PublishStep::Rename:
    case facet_foundation::PublishStep::SyncDir: break;
  }
  return fail("Failed to commit " + target + ": " + p.error().error.message());
}

// State shared by the whole recursion. env, ids and limits are references, so their owners must
// outlive the walk. entries counts across all folders rather than per folder, and a non-empty
// failure tells resolve_sanctum_roots that the walk was cut short.
struct Walk {
  Env& env;
  const std::set<std::string>& ids;
  const SanctumWalkLimits& limits;
  std::vector<std::string> roots;
  // Holds only the current ancestors, not every folder visited. A folder reachable through two
  // separate links is therefore scanned twice and can be reported under both paths.
  std::vector<std::pair<uint64_t, uint64_t>> chain;  // (dev, ino) of the folders on the descent
  size_t entries = 0;
  std::string failure;
};

bool walk_skips(std::string_view name) {
  // front() on an empty view is undefined, so the empty name has to leave first.
  if (name.empty()) return false;
  return name.front() == '.' || name == "node_modules" || name == "Thumbs.db";
}

// Opens `name` in `dir_fd` as a folder, links followed; nothing for non-folders.
std::optional<platform::Fd> open_child_dir(Env& env, int dir_fd, const platform::DirEntry& e) {
  if (e.type == platform::FileType::Symlink) {
    auto st = env.stat(dir_fd, e.name, true);
    if (!st || st->type != platform::FileType::Directory) return std::nullopt;
  } else if (e.type != platform::FileType::Directory) {
    return std::nullopt;
  }
  platform::OpenFlags f;
  // directory makes the open fail if the entry stopped being a folder after it was listed or
  // examined; nofollow stays off because linked folders belong to the walk.
  f.directory = true;
  f.nofollow = false;
  f.nonblock = true;
  auto fd = env.open(dir_fd, e.name, f);
  if (!fd) return std::nullopt;
  return std::move(fd).value();
}

// Declared ahead because the two scan functions call each other.
bool scan_children(Walk& w, int dir_fd, const std::string& path);

// False when the walk must stop (a limit was passed).
bool scan_sanctum_markers(Walk& w, platform::Fd dir, const std::string& path) {
  // dir is owned by this call and stays open until its subfolders are done, so the number of open
  // descriptors grows with depth and max_depth bounds it too.
  auto marker = read_sanctum_marker(w.env, path);
  if (!marker) {
    platform::log_line("SanctumRegistry",
                       "unreadable marker \xE2\x86\x92 treating as sanctum (fail toward protection): " + marker.error());
    w.roots.push_back(path);
    return true;
  }
  // Both private outcomes return before the descent, so nothing beneath a private root is listed
  // and the root stands for its whole subtree. A marker whose id is not registered falls through,
  // and the folder is searched like an ordinary one.
  if (*marker && w.ids.count((*marker)->id) > 0) {
    w.roots.push_back(path);
    return true;
  }
  auto st = w.env.fstat(dir.get());
  if (!st) return true;
  std::pair<uint64_t, uint64_t> key{st->dev, st->ino};
  if (std::find(w.chain.begin(), w.chain.end(), key) != w.chain.end()) return true;  // a link back up the descent
  // The loop check comes first, so a link cycle ends quietly instead of running into this limit.
  // The Vault root already occupies one place: with max_depth 3, a child sees size 1 and a
  // grandchild size 2, and both are searched, while an unmarked folder one level deeper sees 3 and
  // fails the walk.
  if (w.chain.size() >= w.limits.max_depth) {
    w.failure = "folder nesting exceeds " + std::to_string(w.limits.max_depth) + " levels at " + path;
    return false;
  }
  w.chain.push_back(key);
  bool go_on = scan_children(w, dir.get(), path);
  // Popped on failure as well as success, so a sibling is compared with its own ancestors and not
  // with folders of a finished branch.
  w.chain.pop_back();
  return go_on;
}

bool scan_children(Walk& w, int dir_fd, const std::string& path) {
  auto entries = w.env.list_dir(dir_fd);
  if (!entries) return true;
  for (const auto& e : *entries) {
    // Counted before the skip test, so plain files and skipped names use up the limit as well.
    // With max_entries 5 the fifth entry passes and the sixth stops the walk.
    if (++w.entries > w.limits.max_entries) {
      w.failure = "more than " + std::to_string(w.limits.max_entries) + " entries";
      return false;
    }
    if (walk_skips(e.name)) continue;
    auto child = open_child_dir(w.env, dir_fd, e);
    if (!child) continue;
    if (!scan_sanctum_markers(w, std::move(*child), platform::join_path(path, e.name))) return false;
  }
  return true;
}

}  // namespace

// The keys must match the Record<SanctumMarker> fields, because read_sanctum_marker parses this
// text back through them.
std::string encode_sanctum_marker(const SanctumMarker& marker) {
  facet_foundation::DocumentWriter w;
  w.uint("version", marker.version);
  w.string("id", marker.id);
  return w.finish();
}

// Both lists are stored, but resolve_sanctum_roots consults only sanctum_ids; it finds the roots
// afresh by walking.
std::string encode_sanctum_registry(const SanctumRegistry& registry) {
  facet_foundation::DocumentWriter w;
  w.uint("version", registry.version);
  w.strings("sanctum_roots", registry.sanctum_roots);
  w.strings("sanctum_ids", registry.sanctum_ids);
  return w.finish();
}

// Has three outcomes that callers depend on: nothing when the file is absent, the marker when it
// passes the checks, and an error otherwise. write_sanctum_marker creates a file only on nothing,
// and the walk treats an error as private.
Result<std::optional<SanctumMarker>, std::string> read_sanctum_marker(Env& env, const std::string& dir) {
  const std::string path = platform::join_path(dir, ".sanctum");
  auto pr = facet_foundation::presence_of(env, path);
  if (pr.presence == facet_foundation::Presence::Absent) return std::optional<SanctumMarker>{};
  // Unknown must not be folded into Absent: write_sanctum_marker would then publish over a marker
  // it merely could not see.
  if (pr.presence == facet_foundation::Presence::Unknown)
    return fail("Failed to read marker " + path + ": " + pr.error.message());
  auto text = read_text_file(env, path, kMarkerMaxBytes);
  if (!text) return fail("Failed to read marker " + path + ": " + text.error());
  auto marker = records::read_text<SanctumMarker>(*text);
  if (!marker) return fail("Corrupt sanctum marker at " + path + ": " + marker.error());
  if (marker->version != 1) {
    return fail("Unsupported sanctum marker version " + std::to_string(marker->version) + " at " + path +
                " (expected 1)");
  }
  if (blank_unicode(marker->id)) return fail("Sanctum marker at " + path + " has empty id");
  return std::optional<SanctumMarker>(std::move(marker).value());
}

Result<SanctumMarker, std::string> write_sanctum_marker(Env& env, const std::string& dir) {
  auto existing = read_sanctum_marker(env, dir);
  if (!existing) return fail(std::move(existing).error());
  // Keeping the present marker keeps its id, so a registration made earlier for this folder still
  // matches.
  if (*existing) return std::move(**existing);
  // The new id is not registered here; the caller has to add the returned id to the registry
  // before the folder counts as private.
  SanctumMarker marker{1, platform::uuid_v4()};
  SV_TRY(publish_fixed(env, platform::join_path(dir, ".sanctum.tmp"), platform::join_path(dir, ".sanctum"),
                       encode_sanctum_marker(marker)));
  return marker;
}

Result<void, std::string> remove_sanctum_marker(Env& env, const std::string& dir) {
  const std::string path = platform::join_path(dir, ".sanctum");
  auto u = env.unlink(kCwd, path, false);
  if (u) return {};
  // A missing file, or a path whose parent is not a folder, already means there is no marker, so
  // removing twice succeeds both times. The registry is left untouched.
  if (u.error().code == ENOENT || u.error().code == ENOTDIR) return {};
  return fail("Failed to remove " + path + ": " + u.error().message());
}

Result<SanctumRegistry, std::string> load_sanctum_registry(Env& env, const std::string& vault) {
  const std::string path = registry_path(vault);
  auto pr = facet_foundation::presence_of(env, path);
  if (pr.presence == facet_foundation::Presence::Absent) return SanctumRegistry{};
  if (pr.presence == facet_foundation::Presence::Unknown) return fail("Failed to read " + path + ": " + pr.error.message());
  auto text = read_text_file(env, path, kRegistryMaxBytes);
  if (!text) return fail("Failed to read " + path + ": " + text.error());
  // Tested before parsing because blank text is not a valid JSON document and would otherwise be
  // reported as corrupt.
  if (blank(*text)) return SanctumRegistry{};
  auto registry = records::read_text<SanctumRegistry>(*text);
  if (!registry) {
    return fail("Corrupt sanctum registry at " + path +
                " \xE2\x80\x94 refusing to treat as empty (would silently unprotect Sanctum): " + registry.error());
  }
  if (registry->version != 1) {
    return fail("Unsupported sanctum registry version " + std::to_string(registry->version) + " at " + path +
                " (expected 1)");
  }
  return std::move(registry).value();
}

Result<void, std::string> save_sanctum_registry(Env& env, const std::string& vault, const SanctumRegistry& registry) {
  const std::string path = registry_path(vault);
  const std::string parent = platform::parent_path(path);
  if (parent.empty() || parent == path) return fail("Invalid registry path: " + path);
  // The first save in a Vault may find no `.sarvoketra` folder, and the temporary file needs it to
  // exist.
  if (auto m = platform::mkdirs(env, parent); !m) return fail("Failed to mkdir " + parent + ": " + m.error().message());
  return publish_fixed(env, platform::join_path(parent, "sanctum_registry.json.tmp"), path,
                       encode_sanctum_registry(registry));
}

Result<SanctumRegistry, std::string> ensure_sanctum_registry(Env& env, const std::string& vault) {
  const std::string path = registry_path(vault);
  auto pr = facet_foundation::presence_of(env, path);
  // Saving happens only after Unknown and Present have been ruled out. A present but blank file is
  // left as it is and loads as the empty registry.
  if (pr.presence == facet_foundation::Presence::Unknown) return fail("Failed to read " + path + ": " + pr.error.message());
  if (pr.presence == facet_foundation::Presence::Present) return load_sanctum_registry(env, vault);
  SanctumRegistry empty;
  SV_TRY(save_sanctum_registry(env, vault, empty));
  return empty;
}

Result<std::vector<std::string>, std::string> resolve_sanctum_roots(Env& env, const std::string& vault,
                                                                    const SanctumWalkLimits& limits) {
  auto registry = load_sanctum_registry(env, vault);
  if (!registry) return fail(std::move(registry).error());
  // The set drops duplicate ids and keeps the lookup per folder cheap. The Walk below refers to
  // it, so it must live until the walk ends.
  const std::set<std::string> ids(registry->sanctum_ids.begin(), registry->sanctum_ids.end());
  auto st = env.stat(kCwd, vault, true);
  if (!st || st->type != platform::FileType::Directory) return fail("Vault path is not a directory: " + vault);
  platform::OpenFlags f;
  f.directory = true;
  f.nofollow = false;
  f.nonblock = true;
  auto root = env.open(kCwd, vault, f);
  if (!root) return fail("Failed to scan vault " + vault + ": " + root.error().message());
  auto rst = env.fstat(root->get());
  if (!rst) return fail("Failed to scan vault " + vault + ": " + rst.error().message());
  auto entries = env.list_dir(root->get());
  if (!entries) return fail("Failed to scan vault " + vault + ": " + entries.error().message());

  // The chain starts with the Vault's own device and inode, so a link inside the Vault that leads
  // back to it ends there. The root itself is not tested for a marker; the search begins with its
  // children.
  Walk w{env, ids, limits, {}, {{rst->dev, rst->ino}}, 0, {}};
  for (const auto& e : *entries) {
    // Uses the same counter as scan_children, so the limit covers the top level and everything
    // below it together.
    if (++w.entries > limits.max_entries) {
      w.failure = "more than " + std::to_string(limits.max_entries) + " entries";
      break;
    }
    if (walk_skips(e.name)) continue;
    auto child = open_child_dir(env, root->get(), e);
    if (!child) continue;
    if (!scan_sanctum_markers(w, std::move(*child), platform::join_path(vault, e.name))) break;
  }
  if (!w.failure.empty()) return fail("Failed to scan vault " + vault + ": " + w.failure);
  // Folder listings come in no dependable order; sorting compares bytes, so "B" comes before "a".
  std::sort(w.roots.begin(), w.roots.end());
  // roots is a member of w, so it would be copied without the explicit move.
  return std::move(w.roots);
}

}  // namespace sv
