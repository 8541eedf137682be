#include "audio_local/commands.hpp"

#include "audio_local/raw_write.hpp"
#include "audio_local/save.hpp"
#include "sanctum/sanctum_state.hpp"
#include "facet_foundation/paths.hpp"

namespace sv::audio_local {

using dispatch::Invocation;
using dispatch::Reply;

namespace {

Reply save_for_ai(Invocation& inv, const SaveAudioRequest& request, const dispatch::VaultRoot& vault) {
  const std::string& vault_path = vault.path;
  auto roots = resident_sanctum_roots(*inv.state<CfpSanctumState>(), vault_path);
  if (!roots) return Reply::error(sovereign_data_violation_error("Private-folder registry is not ready for the active Vault."));
  std::string normalized = platform::normalize_for_comparison(vault_path);
  return inv.blocking_then(
      [&env = inv.env(), request, vault_path = std::string(vault_path), normalized, roots = std::move(*roots)] {
        return save_audio_to_vault(env, request, vault_path, normalized, roots);
      },
      [](auto r) -> Reply {
        if (!r) return std::move(r).error();
        if (!*r) return Reply::error(r->error());
        return Reply::of(**r);
      });
}

Reply raw_write(Invocation& inv, const dispatch::VaultRoot& vault, const std::string& filename,
                const std::vector<uint8_t>& bytes) {
  std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto r = write_audio_file_legacy(inv.env(), vault.path, filename, view);
  if (!r) return Reply::error_text(r.error());
  return Reply::of(*r);
}

}  // namespace

void register_audio_local_commands(dispatch::Bodies& b) {
  b.add("vault_save_audio_for_ai", save_for_ai);
  b.add("audio_write_to_vault", raw_write);
}

}  // namespace sv::audio_local
