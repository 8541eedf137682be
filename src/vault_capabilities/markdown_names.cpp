/*
 * Decides whether a Markdown file name is free across the whole Vault, comparing names by their
 * key. markdown_name_authority looks for a single key under the "fail" policy, and under
 * "create_unique" collects the taken keys and tries candidates against them. Both ask the folder
 * cache first and fall back to scan_markdown_files, which walks the disk, when the cache is off or
 * cannot serve the scan. Scans that leave out private folders always walk the disk.
 */
#include "vault_capabilities/markdown_names.hpp"

#include <cerrno>
#include <memory>
#include <vector>

#include "facet_foundation/paths.hpp"
#include "platform/fs.hpp"
#include "platform/unicode.hpp"
#include "vault_capabilities/folder_cache.hpp"

namespace sv::vault_capabilities {

namespace {

using platform::FileType;

// A folder waiting to be scanned: opened from its parent's descriptor when its
// turn comes, so only the folders on the current branch hold descriptors.
struct Pending {
  // Shared ownership keeps the parent open until the last of its waiting subfolders has been taken
  // from the stack. Null for the root, which is opened through root.fd instead.
  std::shared_ptr<platform::Fd> parent;
  std::string name;  // on disk; "." for the root
  // Joined from on-disk names and used for comparisons with the excluded entry and the private
  // roots; opening goes through the descriptor.
  std::string path;
};

}  // namespace

namespace {

// The cast is needed where char is signed: a byte such as 0xC3 would be negative there and never
// compare as 0x80 or more.
bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Setting bit 0x20 folds ASCII case: 'M' (0x4D) becomes 'm' (0x6D), so ".MD" and ".Md" match too.
bool ends_with_md_ascii(std::string_view s) {
  if (s.size() < 3) return false;
  std::string_view tail = s.substr(s.size() - 3);
  return tail[0] == '.' && (tail[1] | 0x20) == 'm' && (tail[2] | 0x20) == 'd';
}

// Walks the Vault as collect_markdown_keys documents and hands `on_file` the
// name (NFC) of every counted file that is not a folder or a link, with
// whether it is pure ASCII (its key is then its ASCII lower case).
template <class OnFile>
CapStatus scan_markdown_files(platform::Env& env, const VaultRoot& root, const std::optional<std::string>& excluded,
                              uint64_t limit, OnFile&& on_file, const PrivateFolders* leave_out = nullptr) {
  uint64_t counted = 0;
  platform::OpenFlags dir_flags;
  dir_flags.directory = true;
  dir_flags.nofollow = true;
  std::vector<Pending> stack;
  stack.push_back({nullptr, ".", root.path});
  std::string composed;
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    auto opened = env.open(next.parent ? next.parent->get() : root.fd.get(), next.name, dir_flags);
    if (!opened) {
      // A subfolder that has become a link or a file no longer belongs to the scan and is passed
      // over. Any other failure, or one on the root itself, ends the scan, because names might be
      // missed.
      if (next.parent && (opened.error().code == ELOOP || opened.error().code == ENOTDIR)) continue;  // replaced since listed
      return fail(adapter_error("Vault Markdown namespace cannot be scanned."));
    }
    auto folder = std::make_shared<platform::Fd>(std::move(opened).value());
    auto listing = env.list_dir(folder->get());
    if (!listing) return fail(adapter_error("Vault Markdown namespace cannot be scanned."));
    // A private folder is left before its entries are validated or counted, so neither its names
    // nor its size can affect the result. Its own name was already counted in its parent.
    if (leave_out) {
      bool marked = false;
      for (const auto& e : *listing) marked = marked || e.name == ".sanctum";
      if (marked) continue;
      if (leave_out->resident_roots && path_within_roots(next.path, root.path, *leave_out->resident_roots)) continue;
    }
    for (auto& e : *listing) {
      if (!platform::is_valid_utf8(e.name)) return fail(invalid_request_error("Vault entry name is not valid UTF-8."));
      const bool ascii = is_ascii(e.name);
      // ASCII text is already in NFC, so only other names pay for the conversion. The view below
      // points into e.name or composed and is valid only until either changes.
      if (!ascii) composed = platform::to_nfc(e.name);
      std::string_view name = ascii ? std::string_view(e.name) : std::string_view(composed);
      if (name.front() == '.') continue;
      // Counts folders, links, the excluded entry and files of other kinds as well, since the
      // limit bounds the work of the scan and not the number of documents.
      if (++counted > limit) {
        return fail(invalid_request_error("Vault Markdown namespace exceeds the bounded 100000-entry limit."));
      }
      if (excluded && platform::join_path(next.path, e.name) == *excluded) continue;
      FileType type = e.type;
      // The listing may not know an entry's kind, so it is inspected without following links. What
      // is still neither link nor folder is handed on as a file.
      if (type == FileType::Other) {
        auto st = env.stat(folder->get(), e.name, false);
        if (!st) return fail(adapter_error("Vault entry cannot be inspected."));
        type = st->type;
      }
      if (type == FileType::Symlink) continue;
      if (type == FileType::Directory) {
        // The path must be built before e.name is moved into the stack entry.
        std::string path = platform::join_path(next.path, e.name);
        stack.push_back({folder, std::move(e.name), std::move(path)});
        continue;
      }
      on_file(name, ascii);
    }
  }
  return {};
}

}  // namespace

// Returns the keys of the Markdown names in the Vault, ignoring the entry at the path `excluded`,
// as when a file is checked against all others.
CapResult<std::set<std::string>> collect_markdown_keys(platform::Env& env, const VaultRoot& root,
                                                       const std::optional<std::string>& excluded, uint64_t limit,
                                                       const PrivateFolders* leave_out) {
  std::set<std::string> keys;
  // The folder cache knows no private folders: a scan that leaves them out walks the disk.
  if (auto cache = leave_out ? nullptr : folder_cache_of(root)) {
    // A key is left out only when the excluded file is its sole holder in the folder. If "Note.md"
    // is excluded but "note.md" lies beside it, both share the key "note.md", the list has two
    // names and the key stays taken.
    auto take = [&](const FolderListing& folder, const std::string* skip) {
      for (const auto& [key, names] : folder.markdown) {
        if (!skip || names.size() > 1 || names.front() != *skip) keys.insert(key);
      }
    };
    // An empty optional means the cache gave up and the disk must be walked; a status that holds
    // an error is a final answer.
    if (auto status = cached_markdown_scan(env, root, *cache, excluded, limit, take)) {
      if (!*status) return fail(std::move(*status).error());
      return keys;
    }
    // The abandoned scan may already have added keys from the folders it visited.
    keys.clear();
  }
  auto add = [&](std::string_view name, bool ascii) {
    // A quick way out for ASCII names, whose ending can be tested directly; other names go through
    // markdown_name_key.
    if (ascii && !ends_with_md_ascii(name)) return;
    if (auto key = markdown_name_key(name)) keys.insert(std::move(*key));
  };
  SV_TRY(scan_markdown_files(env, root, excluded, limit, add, leave_out));
  return keys;
}

CapResult<MarkdownNameChoice> markdown_name_authority(platform::Env& env, const VaultRoot& root,
                                                      std::string_view requested_name,
                                                      const std::optional<std::string>& excluded,
                                                      std::string_view conflict_policy, const PrivateFolders* leave_out) {
  SV_TRY(validate_portable_name(requested_name));
  if (!markdown_name_key(requested_name)) {
    return fail(invalid_request_error("The shared Markdown name authority accepts .md documents only."));
  }
  if (conflict_policy != "fail" && conflict_policy != "create_unique") {
    return fail(invalid_request_error("Markdown conflict_policy must be fail or create_unique."));
  }
  if (conflict_policy == "fail") {
    // Only the requested key matters: no set of every key is built.
    const std::string wanted = *markdown_name_key(requested_name);
    // Finding a clash does not stop either scan, so an invalid name or an exceeded limit elsewhere
    // is still reported in preference to the clash.
    bool clash = false;
    std::optional<CapStatus> served;
    if (auto cache = leave_out ? nullptr : folder_cache_of(root)) {
      // Without an excluded entry, the Vault's name index answers while it is current.
      std::optional<bool> indexed;
      // The index counts all names, so it cannot tell whether a key is held only by the excluded
      // entry.
      if (!excluded) indexed = cache->indexed_markdown_name(env, root.fd.get(), wanted, kMarkdownScanLimit);
      if (indexed) {
        clash = *indexed;
        served = CapStatus{};
      } else {
        FolderCache::IndexDraft draft;
        // Begun before the first folder is visited, so the draft carries the report count from
        // before the scan.
        if (!excluded) draft = cache->begin_index(env);
        auto look = [&](const FolderListing& folder, const std::string* skip) {
          if (!excluded) FolderCache::add_to_index(draft, folder);
          auto it = folder.markdown.find(wanted);
          if (it == folder.markdown.end()) return;
          if (!skip || it->second.size() > 1 || it->second.front() != *skip) clash = true;
        };
        served = cached_markdown_scan(env, root, *cache, excluded, kMarkdownScanLimit, look);
        // Only a completed scan may become the index: one built from a partial scan would call
        // names free that were never looked at.
        if (!excluded && served && *served) cache->install_index(std::move(draft));
      }
    }
    auto check = [&](std::string_view name, bool ascii) {
      if (clash) return;
      if (ascii) {
        // Lowering ASCII keeps the length, so comparing sizes first avoids building a string for
        // most names.
        clash = name.size() == wanted.size() && ascii_lower(name) == wanted;
      } else {
        // A name that is not Markdown has no key, and an empty optional never equals `wanted`.
        clash = markdown_name_key(name) == wanted;
      }
    };
    if (served) {
      if (!*served) return fail(std::move(*served).error());
    } else {
      // A cached scan that gave up may have set this already, and the walk must decide alone.
      clash = false;
      SV_TRY(scan_markdown_files(env, root, excluded, kMarkdownScanLimit, check, leave_out));
    }
    if (clash) return fail(invalid_request_error("A Markdown document with this name already exists elsewhere in the Vault."));
    return MarkdownNameChoice{std::string(requested_name), "available"};
  }
  // The keys are gathered once, so each candidate below costs a set lookup and not another scan.
  auto taken = collect_markdown_keys(env, root, excluded, kMarkdownScanLimit, leave_out);
  if (!taken) return fail(std::move(taken).error());
  const uint32_t attempts = conflict_policy == "fail" ? 1 : 10000;
  // Attempt 0 is reported as "available" and later ones as "created_unique". The bound ends the
  // search with an error if all 10000 candidates are taken.
  for (uint32_t n = 0; n < attempts; ++n) {
    auto candidate = unique_move_name(requested_name, EntryKind::File, n);
    if (!candidate) return fail(std::move(candidate).error());
    auto key = markdown_name_key(*candidate);
    if (key && taken->count(*key) == 0) {
      return MarkdownNameChoice{std::move(candidate).value(), n == 0 ? "available" : "created_unique"};
    }
    if (conflict_policy == "fail") {
      return fail(invalid_request_error("A Markdown document with this name already exists elsewhere in the Vault."));
    }
  }
  return fail(adapter_error("No unique Vault-global Markdown name was available."));
}

}  // namespace sv::vault_capabilities
