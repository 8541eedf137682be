/*
 * Turns a Vault-relative path into an absolute one in two passes: the text is first split into
 * plain names without touching the disk, then the names are joined to the root one at a time and
 * inspected. A final realpath comparison with the root catches what the name-by-name walk cannot
 * show. Failures travel as text that starts with a code, and map_vault_path_rejection later
 * reduces that text to a media code by searching for words in it, so the wording of the codes is
 * part of the contract between the two functions.
 */
#include "facet_foundation/vault_paths.hpp"

#include <cerrno>
#include <vector>

#include "facet_foundation/paths.hpp"
#include "platform/fs.hpp"

namespace sv {

namespace {

using platform::kCwd;

std::string with_field(std::string_view code, std::string_view field) {
  std::string out(code);
  out += ": ";
  out += field;
  return out;
}

std::string with_error(std::string_view code, std::string_view field, const platform::SysError& e) {
  return with_field(code, field) + ": " + e.message();
}

bool lower_contains(const std::string& lower, std::string_view needle) { return lower.find(needle) != std::string::npos; }

}  // namespace

Result<std::string, std::string> resolve_vault_relative_path(platform::Env& env, const std::string& root,
                                                             std::string_view relative, std::string_view field,
                                                             bool must_exist) {
  // The root must already be in canonical form: realpath results are compared with it as given
  // further down.
  if (!is_absolute_path(root)) return fail(std::string("FACET_VAULT_AUTHORITY_INVALID"));
  auto root_st = env.stat(kCwd, root, true);
  if (!root_st || root_st->type != platform::FileType::Directory)
    return fail(std::string("FACET_VAULT_AUTHORITY_INVALID"));
  if (relative.empty() || is_absolute_path(relative)) return fail(with_field("VAULT_PATH_NOT_RELATIVE", field));

  std::vector<std::string_view> names;
  size_t i = 0;
  bool first = true;
  // Running up to and including size() handles the last name, and i = size() + 1 then ends the
  // loop. "a//b" gives "a", an empty part that is skipped, and "b".
  while (i <= relative.size()) {
    size_t j = relative.find('/', i);
    if (j == std::string_view::npos) j = relative.size();
    std::string_view c = relative.substr(i, j - i);
    i = j + 1;
    if (c.empty()) continue;
    if (c == "..") return fail(with_field("VAULT_PATH_TRAVERSAL", field));
    if (c == ".") {
      // A leading "." is refused, while a later one is dropped: "./a" fails but "a/./b" becomes
      // "a/b".
      if (first) return fail(with_field("VAULT_PATH_TRAVERSAL", field));
      continue;
    }
    first = false;
    names.push_back(c);
  }
  if (names.empty()) return fail(with_field("VAULT_PATH_NOT_RELATIVE", field));

  std::string candidate = root;
  bool all_exist = true;
  for (std::string_view name : names) {
    candidate = platform::join_path(candidate, name);
    // After the first missing name the rest are still joined, so that candidate ends up complete,
    // but nothing below a missing folder is queried.
    if (!all_exist) continue;
    auto st = env.stat(kCwd, candidate, false);
    if (!st) {
      if (st.error().code == ENOENT || st.error().code == ENOTDIR) {
        if (must_exist) return fail(with_field("VAULT_PATH_NOT_FOUND", field));
        all_exist = false;
        continue;
      }
      return fail(with_error("VAULT_PATH_INSPECTION_FAILED", field, st.error()));
    }
    // A regular file with a second name is a hard link: a door like a symbolic one.
    const bool hard_linked = st->type == platform::FileType::Regular && st->nlink > 1;
    // Links are refused even when their target lies inside the root. The link count is tested for
    // regular files alone, since folders commonly have more than one link.
    if (st->type == platform::FileType::Symlink || hard_linked) {
      return fail(with_field("VAULT_PATH_SYMLINK_BREAKOUT", field));
    }
  }

  if (all_exist && must_exist) {
    auto canonical = env.realpath(candidate);
    if (!canonical) return fail(with_error("VAULT_PATH_NOT_FOUND", field, canonical.error()));
    if (!path_starts_with(*canonical, root)) return fail(with_field("VAULT_PATH_OUTSIDE_AUTHORITY", field));
    return candidate;
  }
  // Reached only when the path may be missing. The nearest existing ancestor is checked instead:
  // for root "/v" and "new/a.txt" without "/v/new", the climb stops at "/v".
  std::string ancestor = platform::parent_path(candidate);
  while (true) {
    if (env.stat(kCwd, ancestor, true)) break;
    std::string up = platform::parent_path(ancestor);
    if (up == ancestor) return candidate;
    ancestor = std::move(up);
  }
  auto canonical = env.realpath(ancestor);
  if (!canonical) return fail(with_error("VAULT_PATH_INSPECTION_FAILED", field, canonical.error()));
  if (!path_starts_with(*canonical, root)) return fail(with_field("VAULT_PATH_OUTSIDE_AUTHORITY", field));
  return candidate;
}

std::string map_vault_path_rejection(std::string_view error) {
  std::string lower(error);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The order decides when several words occur: "VAULT_PATH_NOT_FOUND: f: Permission denied" maps
  // to not found, because that test comes first. Text that matches nothing, such as
  // "FACET_VAULT_AUTHORITY_INVALID", ends as an I/O failure.
  if (lower_contains(lower, "not_found") || lower_contains(lower, "not found")) return "FACET_MEDIA_NOT_FOUND";
  if (lower_contains(lower, "permission") || lower_contains(lower, "denied")) return "FACET_MEDIA_PERMISSION_DENIED";
  if (lower_contains(lower, "symlink") || lower_contains(lower, "outside") || lower_contains(lower, "traversal") ||
      lower_contains(lower, "not_relative"))
    return "FACET_MEDIA_PATH_REJECTED";
  return "FACET_MEDIA_IO_FAILED";
}

bool is_foundation_reserved_path(std::string_view relative) {
  const std::vector<std::string_view> names = platform::path_names(relative);
  if (names.empty()) return false;
  if (names.front() == ".sarvoketra_sys") return true;
  for (std::string_view n : names) {
    if (n == ".sanctum" || n == ".sanctum.tmp") return true;
  }
  // Exactly two names are required, so these match only directly inside ".sarvoketra", unlike
  // ".sanctum", which matches at any depth.
  if (names.size() == 2 && names[0] == ".sarvoketra") {
    return names[1] == "vault.json" || names[1] == "sanctum_registry.json" ||
           names[1] == "sanctum_registry.json.tmp";
  }
  return false;
}

}  // namespace sv
