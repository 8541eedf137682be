/*
 * Adapts three audio commands to the dispatcher: each body turns its arguments into a call on the
 * audio code and the outcome into a Reply. Application state, such as the private-folder roots or
 * the data folder, is read before work is queued, and the queued closures carry their own copies
 * of it. Only the environment is held by reference. The raw write queues nothing and finishes
 * before its body returns.
 */
#include "audio_local/commands.hpp"

#include "audio_local/raw_write.hpp"
#include "audio_local/save.hpp"
#include "audio_local/session_archive.hpp"
#include "sanctum/sanctum_state.hpp"
#include "facet_foundation/paths.hpp"

namespace sv::audio_local {

using dispatch::Invocation;
using dispatch::Reply;

namespace {

Reply save_for_ai(Invocation& inv, const SaveAudioRequest& request, const dispatch::VaultRoot& vault) {
  const std::string& vault_path = vault.path;
  auto roots = resident_sanctum_roots(*inv.state<CfpSanctumState>(), vault_path);
  // Without the roots the save is refused, not run with an empty list.
  if (!roots) return Reply::error(sovereign_data_violation_error("Private-folder registry is not ready for the active Vault."));
  std::string normalized = platform::normalize_for_comparison(vault_path);
  // The request and the path are captured by value because the closure may run after this body,
  // and its reference parameters, are gone.
  return inv.blocking_then(
      [&env = inv.env(), request, vault_path = std::string(vault_path), normalized, roots = std::move(*roots)] {
        return save_audio_to_vault(env, request, vault_path, normalized, roots);
      },
      [](auto r) -> Reply {
        // Two layers of failure: `r` itself fails when the blocking call yields no result, `*r`
        // when the save ran and refused.
        if (!r) return std::move(r).error();
        if (!*r) return Reply::error(r->error());
        return Reply::of(**r);
      });
}

Reply raw_write(Invocation& inv, const dispatch::VaultRoot& vault, const std::string& filename,
                const std::vector<uint8_t>& bytes) {
  // A view, not a copy; it is valid here because the write completes before `bytes` goes away.
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto r = write_audio_file_legacy(inv.env(), vault.path, filename, view);
  if (!r) return Reply::error_text(r.error());
  return Reply::of(*r);
}

// The session's segments merged into the Vault file at `path`, on the blocking pool.
Reply archive(Invocation& inv, const dispatch::VaultRoot& p, const std::string& session,
              const std::vector<std::string>& segments) {
  auto refused = [](const vault_capabilities::VaultFileError& e) { return Reply::error_json(records::to_json(e)); };
  auto root = inv.app().authorized_root_of(p.resolved);
  if (!root) {
    return refused({std::string(vault_capabilities::kFileOutsideVault), "Path is not inside an authorized Vault: " + p.path,
                    std::nullopt});
  }
  // The path is located before queuing, so a bad one is refused without touching the session.
  auto at = vault_capabilities::locate_vault_file(inv.env(), *root, p.path);
  if (!at) return refused(at.error());
  auto data = inv.app().app_data_dir();
  if (!data) return refused({std::string(kSessionIo), "No application data folder: " + data.error(), std::nullopt});
  return inv.blocking_reply([&env = inv.env(), data = std::move(data).value(), session, segments, at = std::move(at).value(),
                             refused] {
    auto r = archive_session(env, data, session, segments, at);
    return r ? Reply::of(*r) : refused(r.error());
  });
}

}  // namespace

void register_audio_local_commands(dispatch::Bodies& b) {
  b.add("vault_save_audio_for_ai", save_for_ai);
  b.add("audio_write_to_vault", raw_write);
  b.add("audio_archive_session", archive);
}

}  // namespace sv::audio_local
