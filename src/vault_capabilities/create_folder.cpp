/*
 * Creates one folder under an existing parent, directly under its final name and without staging.
 * The name, path and namespace checks and the scan of the parent run before the mutation lock;
 * once the lock is held, the open parent is checked again, since it could have moved in between.
 * Names are then tried until mkdir succeeds, and the new folder is verified. When verification
 * fails the folder is removed again, and only if that fails too is the outcome reported as
 * indeterminate.
 */
#include <cerrno>

#include "vault_capabilities/receipts.hpp"
#include "vault_capabilities/tree_mutations.hpp"
#include "vault_capabilities/vault_paths.hpp"

namespace sv::vault_capabilities {

namespace {

// Resolving this Linux path gives the place where the open folder is now, even if it was renamed
// after it was opened.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

CapResult<VaultCreateFolderResult> vault_create_folder(platform::Env& env, const VaultCreateFolderRequest& request,
                                                       const std::string& vault_path,
                                                       const ResidentRootsContext& context) {
  const std::string& policy = request.conflict_policy;
  if (policy != "fail" && policy != "create_unique") {
    return fail(invalid_request_error("Folder conflict_policy must be fail or create_unique."));
  }
  SV_TRY(validate_portable_name(request.name));
  auto root = resolve_active_vault_root(env, vault_path);
  if (!root) return fail(std::move(root).error());
  auto components = validate_ai_path(request.parent_path, true);
  if (!components) return fail(std::move(components).error());
  // Every level is tested, not just the last: notes/.cache/new is refused because of its middle
  // component.
  for (const auto& c : *components) {
    if (c.front() == '.') {
      return fail(sovereign_data_violation_error("Hidden Vault paths are not available to folder creation."));
    }
  }
  const std::string parent_path = join_vault_path(*components);
  // Below the root the parent path decides. At the root there is no parent path to judge, so the
  // new name itself must not be a product root.
  if (!components->empty()) {
    if (is_system_managed_path(parent_path)) {
      return fail(sovereign_data_violation_error("System-managed Vault paths are not available to folder creation."));
    }
  } else if (is_reserved_product_root(request.name)) {
    return fail(sovereign_data_violation_error("Generic folder creation cannot claim a reserved product root."));
  }
  const std::string& expected = request.vault_context.namespace_;
  if (expected != "master" && expected != "sanctum") {
    return fail(invalid_request_error("Vault namespace expectation must be master or sanctum."));
  }
  auto cls = check_namespace_expectation(parent_path, expected, context);
  if (!cls) return fail(std::move(cls).error());
  auto parent = scan_vault_path(env, *root, *components);
  if (!parent) return fail(std::move(parent).error());
  if (!parent->is_folder()) return fail(invalid_request_error("Folder parent must already exist and be a directory."));

  auto guard = lock_vault_mutation(env, *root);
  if (!guard) return fail(std::move(guard).error());
  const int folder = parent->dir.get();
  // The parent was opened before the lock was taken. Its present path must still be the scanned
  // one and lie under the root, or the folder would be made somewhere that was never checked.
  auto canonical = env.realpath(fd_path(folder));
  if (!canonical) return fail(folder_parent_unavailable_error());
  if (*canonical != parent->path || !path_is_under(*canonical, root->path)) {
    return fail(sovereign_data_violation_error("Folder parent changed or escaped the active Vault."));
  }
  auto keys = read_folder_parent_entries(env, folder);
  if (!keys) return fail(std::move(keys).error());
  // With policy fail only n = 0 is tried. With create_unique, n counts up through the candidates
  // of unique_folder_name.
  const uint32_t attempts = policy == "fail" ? 1 : kUniqueNameAttempts;
  const char* taken = "A Vault entry with the requested folder name already exists.";
  std::optional<uint32_t> created;
  std::string resolved;
  for (uint32_t n = 0; n < attempts && !created; ++n) {
    auto candidate = unique_folder_name(request.name, n);
    if (!candidate) return fail(std::move(candidate).error());
    // The listing is tested by portable key before mkdir, which by itself would only notice a
    // clash that the file system sees.
    if (keys->count(portable_key(*candidate)) != 0) {
      if (policy == "fail") return fail(invalid_request_error(taken));
      continue;
    }
    auto made = env.mkdir(folder, *candidate, 0755);
    if (made) {
      created = n;
      resolved = std::move(candidate).value();
      break;
    }
    // EEXIST means that the name was taken although the listing did not show it. The listing is
    // read again, so that later candidates are tested against the present entries, and the loop
    // goes on with the next n.
    if (made.error().code != EEXIST) return fail(adapter_error("Vault folder could not be created."));
    auto fresh = read_folder_parent_entries(env, folder);
    if (!fresh) return fail(std::move(fresh).error());
    keys = std::move(fresh);
    if (policy == "fail") return fail(invalid_request_error(taken));
  }
  if (!created) return fail(adapter_error("No unique portable folder name was available."));

  Components path_components = *components;
  path_components.push_back(resolved);
  VaultCreateFolderResult result;
  result.parent_path = parent_path;
  result.requested_name = request.name;
  result.resolved_name = resolved;
  result.path = join_vault_path(path_components);
  // n = 0 is the first candidate. If it was taken and n = 1 succeeded, the disposition is
  // created_unique.
  result.disposition = *created == 0 ? "created" : "created_unique";
  result.namespace_ = cls->namespace_;
  result.egress_policy = cls->egress_policy;
  auto verified = verify_created_folder(env, *root, folder, parent->path, *components, resolved, result.path,
                                        cls->namespace_, context);
  if (!verified) {
    // Once the folder is gone again, the plain verification error is the whole truth. If it stays,
    // the caller must learn which folder exists, so the answer carries the commit record.
    if (env.unlink(folder, resolved, true)) return fail(std::move(verified).error());
    VaultCreateFolderCommit commit{result.parent_path, result.requested_name, result.resolved_name, result.path,
                                   result.disposition, result.namespace_,     result.egress_policy,  false};
    return fail(indeterminate_publication_error("create_folder", receipt_value("create_folder", commit),
                                                std::move(verified).error()));
  }
  result.entry_revision = std::move(verified->entry_revision);
  result.tree_revision = std::move(verified->tree_revision);
  return result;
}

}  // namespace sv::vault_capabilities
