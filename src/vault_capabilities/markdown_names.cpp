#include "vault_capabilities/markdown_names.hpp"

#include <cerrno>
#include <memory>
#include <vector>

#include "platform/fs.hpp"
#include "platform/unicode.hpp"

namespace sv::vault {

namespace {

using platform::FileType;

// A folder waiting to be scanned: opened from its parent's descriptor when its
// turn comes, so only the folders on the current branch hold descriptors.
struct Pending {
  std::shared_ptr<platform::Fd> parent;
  std::string name;  // on disk; "." for the root
  std::string path;
};

}  // namespace

CapResult<std::set<std::string>> collect_markdown_keys(platform::Env& env, const VaultRoot& root,
                                                       const std::optional<std::string>& excluded, uint64_t limit) {
  std::set<std::string> keys;
  uint64_t counted = 0;
  platform::OpenFlags dir_flags;
  dir_flags.directory = true;
  dir_flags.nofollow = true;
  std::vector<Pending> stack;
  stack.push_back({nullptr, ".", root.path});
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    auto opened = env.open(next.parent ? next.parent->get() : root.fd.get(), next.name, dir_flags);
    if (!opened) {
      if (next.parent && (opened.error().code == ELOOP || opened.error().code == ENOTDIR)) continue;  // replaced since listed
      return fail(adapter_error("Vault Markdown namespace cannot be scanned."));
    }
    auto folder = std::make_shared<platform::Fd>(std::move(opened).value());
    auto listing = env.list_dir(folder->get());
    if (!listing) return fail(adapter_error("Vault Markdown namespace cannot be scanned."));
    for (const auto& e : *listing) {
      if (!platform::is_valid_utf8(e.name)) return fail(invalid_request_error("Vault entry name is not valid UTF-8."));
      std::string name = nfc_name(e.name);
      if (name.front() == '.') continue;
      if (++counted > limit) {
        return fail(invalid_request_error("Vault Markdown namespace exceeds the bounded 100000-entry limit."));
      }
      std::string path = platform::join_path(next.path, e.name);
      if (excluded && path == *excluded) continue;
      FileType type = e.type;
      if (type == FileType::Other) {
        auto st = env.stat(folder->get(), e.name, false);
        if (!st) return fail(adapter_error("Vault entry cannot be inspected."));
        type = st->type;
      }
      if (type == FileType::Symlink) continue;
      if (type == FileType::Directory) {
        stack.push_back({folder, e.name, std::move(path)});
        continue;
      }
      if (auto key = markdown_name_key(name)) keys.insert(std::move(*key));
    }
  }
  return keys;
}

CapResult<MarkdownNameChoice> markdown_name_authority(platform::Env& env, const VaultRoot& root,
                                                      std::string_view requested_name,
                                                      const std::optional<std::string>& excluded,
                                                      std::string_view conflict_policy) {
  SV_TRY(validate_portable_name(requested_name));
  if (!markdown_name_key(requested_name)) {
    return fail(invalid_request_error("The shared Markdown name authority accepts .md documents only."));
  }
  if (conflict_policy != "fail" && conflict_policy != "create_unique") {
    return fail(invalid_request_error("Markdown conflict_policy must be fail or create_unique."));
  }
  auto taken = collect_markdown_keys(env, root, excluded);
  if (!taken) return fail(std::move(taken).error());
  const uint32_t attempts = conflict_policy == "fail" ? 1 : 10000;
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

}  // namespace sv::vault
