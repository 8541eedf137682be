/*
 * Settles which Markdown name a request gets in the active Vault. resolve_markdown_name finds the
 * root, turns an optional excluded path into the path of the scanned entry, and hands both with
 * the conflict policy to markdown_name_authority. A failing step ends the call with that step's
 * error.
 */
#include "vault_capabilities/capabilities.hpp"
#include "vault_capabilities/markdown_names.hpp"
#include "vault_capabilities/vault_paths.hpp"

namespace sv::vault_capabilities {

CapResult<VaultMarkdownNameResult> resolve_markdown_name(platform::Env& env, const VaultMarkdownNameRequest& request,
                                                         const std::string& vault_path,
                                                         const std::vector<std::string>* resident_roots) {
  auto root = resolve_active_vault_root(env, vault_path);
  if (!root) return fail(std::move(root).error());
  std::optional<std::string> excluded;
  if (request.excluded_path) {
    auto components = validate_ai_path(*request.excluded_path, false);
    if (!components) return fail(std::move(components).error());
    auto entry = scan_vault_path(env, *root, *components);
    if (!entry) return fail(std::move(entry).error());
    // Taken from the scan rather than from the request text, so the name choice gets the path as
    // the scan reports it. Without an excluded path in the request the optional stays empty.
    excluded = std::move(entry->path);
  }
  // The interface learns nothing of the private folders: a name only they hold is free.
  PrivateFolders leave_out{resident_roots};
  auto choice = markdown_name_authority(env, *root, request.requested_name, excluded, request.conflict_policy, &leave_out);
  if (!choice) return fail(std::move(choice).error());
  return VaultMarkdownNameResult{request.requested_name, std::move(choice->name), std::move(choice->disposition)};
}

}  // namespace sv::vault_capabilities
