#include "project_member_identity/commands.hpp"

#include "sanctum/sanctum_state.hpp"
#include "facet_foundation/file_steps.hpp"
#include "facet_foundation/paths.hpp"
#include "platform/fs.hpp"
#include "project_member_identity/members.hpp"
#include "project_member_identity/project_member_hash_state.hpp"
#include "project_member_identity/resolve.hpp"

namespace sv::project_member_identity {

using dispatch::Invocation;
using dispatch::Reply;

namespace {

Reply error_reply(MemberError e) { return Reply::error_text(member_error_code(e)); }

ScopeCheck scope_of(Invocation& inv) {
  dispatch::App* app = &inv.app();
  return [app](const std::string& canonical) { return app->scope_allows(canonical); };
}

// Runs `work` on a blocking worker and answers its result when it is done, or
// PROJECT_MEMBER_WORKER_FAILED when it was lost; the runtime thread is free meanwhile.
// `work` owns what it uses. An admitted hash request is withdrawn before the answer
// goes out, so its id is free again once the page has the answer.
template <class T, class F>
Reply run_worker(Invocation& inv, F&& work, std::shared_ptr<AdmittedRequest> request = nullptr) {
  return inv.blocking_then(
      [work = std::forward<F>(work)]() -> Reply {
        auto r = work();
        if (!r) return error_reply(r.error());
        if constexpr (std::is_void_v<T>) return Reply::null();
        else return Reply::of(*r);
      },
      [request = std::move(request)](auto r) mutable -> Reply {
        request.reset();
        return r ? std::move(r).value() : std::move(r).error();
      });
}

// A member the assistant's project may not learn anything of, as if it were not
// there: a file with a second name (a hard link, which may be a private note's),
// or one whose real path lies in a private folder (a folder with its marker, or a
// resident root of the Vault), wherever the path that reached it runs.
bool withheld(platform::Env& env, const std::string& root, const std::string& real,
              const std::optional<std::vector<std::string>>& resident) {
  auto st = env.stat(platform::kCwd, real, true);
  if (!st || st->nlink > 1) return true;
  if (resident && path_within_roots(real, root, *resident)) return true;
  for (std::string dir = platform::parent_path(real);; dir = platform::parent_path(dir)) {
    auto marker = facet_foundation::presence_of(env, platform::join_path(dir, ".sanctum"));
    if (marker.presence != facet_foundation::Presence::Absent) return true;
    if (dir == root || dir.size() <= root.size() || dir == "/") break;
  }
  return false;
}

Reply observe(Invocation& inv, const std::string& vault_path, const std::string& relative_path) {
  auto scope = scope_of(inv);
  platform::Env* env = &inv.env();
  return run_worker<ProjectMemberObservation>(
      inv, [env, vault_path, relative_path, scope] { return observe_member(*env, vault_path, relative_path, scope); });
}

Reply fingerprint(Invocation& inv, const std::string& vault_path, const std::string& relative_path,
                  const std::string& request_id) {
  auto& registry = *inv.state<ProjectMemberHashState>();
  auto flag = registry.admit(request_id);
  if (!flag) return error_reply(flag.error());
  // The function's last reference to the request goes with it into run_worker, so
  // the id is free by the time the answer goes out.
  auto request = std::make_shared<AdmittedRequest>(registry, request_id, *flag);
  const runtime::CancelFlag cancel = request->flag();
  auto scope = scope_of(inv);
  platform::Env* env = &inv.env();
  std::optional<std::vector<std::string>> resident;
  if (auto sanctum = inv.state<CfpSanctumState>()) {
    if (auto roots = resident_sanctum_roots(*sanctum, vault_path)) resident = std::move(roots).value();
  }
  return run_worker<ProjectMemberFingerprint>(
      inv, [env, vault_path, relative_path, scope, resident = std::move(resident),
            cancel]() -> MemberResult<ProjectMemberFingerprint> {
        auto root = authorize_project_vault(*env, vault_path, scope);
        if (!root) return fail(root.error());
        auto real = resolve_member_path(*env, *root, relative_path);
        if (real && withheld(*env, *root, *real, resident)) return fail(MemberError::NotFound);
        return fingerprint_member(*env, vault_path, relative_path, scope, *cancel);
      },
      std::move(request));
}

Reply resolve(Invocation& inv, const std::string& vault_path,
              const std::vector<ProjectMemberHashExpectation>& expectations, const std::string& request_id) {
  auto& registry = *inv.state<ProjectMemberHashState>();
  auto flag = registry.admit(request_id);
  if (!flag) return error_reply(flag.error());
  auto request = std::make_shared<AdmittedRequest>(registry, request_id, *flag);
  const runtime::CancelFlag cancel = request->flag();
  auto scope = scope_of(inv);
  platform::Env* env = &inv.env();
  return run_worker<std::vector<ProjectMemberHashResolution>>(
      inv, [env, vault_path, expectations, scope, cancel]() -> MemberResult<std::vector<ProjectMemberHashResolution>> {
        auto root = authorize_project_vault(*env, vault_path, scope);
        if (!root) return fail(root.error());
        return resolve_member_hashes(*env, *root, expectations, *cancel);
      },
      std::move(request));
}

Reply write_ledger(Invocation& inv, const std::string& vault_path, const std::string& project_id,
                   const std::string& yaml) {
  if (auto checked = check_ledger_request(project_id, yaml); !checked) return error_reply(checked.error());
  auto scope = scope_of(inv);
  platform::Env* env = &inv.env();
  return run_worker<void>(
      inv, [env, vault_path, project_id, yaml, scope] { return write_member_ledger(*env, vault_path, project_id, yaml, scope); });
}

}  // namespace

void register_project_member_identity_commands(dispatch::Bodies& b) {
  b.add("project_member_observe", observe);
  b.add("project_member_fingerprint", fingerprint);
  b.add("project_member_resolve_hashes", resolve);
  b.add("project_member_atomic_write_ledger", write_ledger);
  b.add("project_member_cancel_hash", [](Invocation& inv, const std::string& request_id) {
    return Reply::of(inv.state<ProjectMemberHashState>()->cancel(request_id));
  });
}

}  // namespace sv::project_member_identity
