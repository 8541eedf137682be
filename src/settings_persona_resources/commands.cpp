/*
 * Binds five persona commands and two legacy-claim commands to their bodies and turns each outcome
 * into a reply. A body passes a piece of work down through a persona or claim wrapper to one
 * shared helper, which resolves the application data folder, moves to a worker, checks the scope
 * and runs the work. The persona wrappers and the claim wrapper differ mainly in which error codes
 * they hand to that helper. Work returns JSON text on success and a short error code on failure.
 * The bodies keep no state between calls.
 */
#include "settings_persona_resources/commands.hpp"

#include "json/json.hpp"
#include "records/record.hpp"
#include "settings_persona_resources/legacy_claim.hpp"
#include "settings_persona_resources/personas.hpp"

namespace sv::settings_persona_resources {

using namespace sv::dispatch;

namespace {

// Runs `work(env, vault)` on a blocking worker for the Vault the call names.
// `io_failed` answers an application data folder that cannot be resolved, and
// `outside_scope` a Vault root outside the folders the shell's scope allows. The
// scope is checked before the Vault identity is resolved, because resolving
// creates `.sarvoketra/vault.json` in whatever folder it is given.
template <class Work>
Reply on_worker(Invocation& inv, const std::string& vault_path, const std::string& expected_vault_id,
                std::string_view io_failed, std::string_view outside_scope, Work work) {
  // The data folder is resolved here, before the worker starts, so a failure answers at once and
  // no blocking job is queued.
  auto data = inv.app().app_data_dir();
  if (!data) return Reply::error_text(io_failed);
  App* app = &inv.app();
  platform::Env* env = &inv.env();
  // The Vault values are copied because the worker cannot rely on the caller's references. `app`
  // and `env` travel as bare pointers and `outside_scope` as a view, so all three must outlive the
  // job; the wrappers below pass constants for the view.
  PersonaVault vault{vault_path, expected_vault_id, *data};
  return inv.blocking_then(
      [app, env, vault = std::move(vault), outside_scope, work = std::move(work)]() -> Result<std::string, std::string> {
        // `vault` and `work` are const inside this lambda because it is not mutable, so a work
        // object must be callable through a const reference.
        if (!authorized_vault_path(*env, *app, vault.vault_root)) return fail(std::string(outside_scope));
        return work(*env, vault);
      },
      [](auto done) -> Reply {
        // There are two layers of failure. The outer one means the blocking job itself gave no
        // result, and its error becomes the reply as it stands; the inner one is the code that the
        // scope check or the work returned.
        if (!done) return std::move(done).error();
        if (!*done) return Reply::error_text(done->error());
        // The string is already JSON, since each piece of work serializes its own answer, so it
        // must not be quoted again.
        return Reply::value(std::move(done).value().value());
      });
}

// Fixes the two codes for persona commands: an unresolvable data folder gives kIoFailed, while a
// Vault root outside the scope is reported as kVaultContextStale.
template <class Work>
Reply persona_command(Invocation& inv, const std::string& vault_path, const std::string& expected_vault_id,
                      Work work) {
  return on_worker(inv, vault_path, expected_vault_id, kIoFailed, kVaultContextStale, std::move(work));
}

// The persona name is checked in the task, before anything touches the disk.
template <class Work>
Reply named_persona_command(Invocation& inv, const std::string& vault_path, const std::string& expected_vault_id,
                            const std::string& name_text, Work work) {
  // An invalid name is answered before the data folder is even resolved, so its code wins over the
  // other failures. The checked PersonaName then moves into the job, and the work never sees the
  // raw text.
  auto name = validate_persona_name(name_text);
  if (!name) return Reply::error_text(name.error());
  return persona_command(inv, vault_path, expected_vault_id,
                         [work = std::move(work), name = std::move(name).value()](platform::Env& env, const PersonaVault& v) {
                           return work(env, v, name);
                         });
}

// Gives operations without a result a JSON answer: success becomes the four characters `null`, and
// failure keeps its code.
Result<std::string, std::string> null_answer(const CodeResult<void>& r) {
  if (!r) return fail(r.error());
  return std::string("null");
}

// `op` is one of the two claim functions, which share a signature. Both early failures use
// kClaimIoFailed, so a caller cannot tell an out-of-scope Vault from a missing data folder.
template <class Op>
Reply claim_command(Invocation& inv, const std::string& vault_path, const std::string& expected_vault_id, Op op) {
  return on_worker(inv, vault_path, expected_vault_id, kClaimIoFailed, kClaimIoFailed,
                   [op](platform::Env& env, const PersonaVault& v) -> Result<std::string, std::string> {
                     auto state = op(env, v.vault_root, v.expected_vault_id, v.app_data_dir);
                     if (!state) return fail(state.error());
                     return write_legacy_claim_observation(*state);
                   });
}

}  // namespace

void register_settings_persona_resources_commands(Bodies& b) {
  b.add("settings_persona_list", [](Invocation& inv, const VaultRoot& vault, const std::string& expected) {
          // The return type is spelled out because fail() and to_json() return different types,
          // which a lambda could not deduce by itself.
          return persona_command(inv, vault.path, expected, [](platform::Env& env, const PersonaVault& v) -> Result<std::string, std::string> {
            auto names = persona_list(env, v);
            if (!names) return fail(names.error());
            return records::to_json(*names);
          });
        });
  b.add("settings_persona_read", [](Invocation& inv, const VaultRoot& vault, const std::string& expected, const std::string& name) {
          return named_persona_command(
              inv, vault.path, expected, name,
              [](platform::Env& env, const PersonaVault& v, const PersonaName& n) -> Result<std::string, std::string> {
                auto r = persona_read(env, v, n);
                if (!r) return fail(r.error());
                return write_persona_resource(*r);
              });
        });
  b.add("settings_persona_create_exclusive", [](Invocation& inv, const VaultRoot& vault, const std::string& expected, const std::string& name,
           const std::string& content) {
          // `content` is captured by copy because the work runs on the worker, where the handler's
          // reference parameter may no longer be valid. The write command below needs the copy for
          // the same reason.
          return named_persona_command(inv, vault.path, expected, name, [content](platform::Env& env, const PersonaVault& v, const PersonaName& n) {
            return null_answer(persona_create_exclusive(env, v, n, content));
          });
        });
  b.add("settings_persona_write_existing", [](Invocation& inv, const VaultRoot& vault, const std::string& expected, const std::string& name,
           const std::string& content) {
          return named_persona_command(inv, vault.path, expected, name, [content](platform::Env& env, const PersonaVault& v, const PersonaName& n) {
            return null_answer(persona_write_existing(env, v, n, content));
          });
        });
  b.add("settings_persona_remove_existing", [](Invocation& inv, const VaultRoot& vault, const std::string& expected, const std::string& name) {
          return named_persona_command(inv, vault.path, expected, name, [](platform::Env& env, const PersonaVault& v, const PersonaName& n) {
            return null_answer(persona_remove_existing(env, v, n));
          });
        });
  b.add("settings_claim_memory_persona_legacy", [](Invocation& inv, const VaultRoot& vault, const std::string& expected) {
          // The function is passed directly, so claim and inspection differ only in this argument
          // and share their error codes and answer format.
          return claim_command(inv, vault.path, expected, claim_legacy_memory_persona);
        });
  b.add("settings_inspect_memory_persona_legacy_claim", [](Invocation& inv, const VaultRoot& vault, const std::string& expected) {
          return claim_command(inv, vault.path, expected, inspect_legacy_memory_persona_claim);
        });
}

}  // namespace sv::settings_persona_resources
