// The five persona operations behind the persona commands, run on a blocking
// worker: list, read, create (never overwrites), overwrite (never creates) and
// remove. Each first checks the Vault identity, then finds the persona folder.
// Changes go through a synced temporary file, a rename and a read-back; another
// writer is noticed through file identities, never locked out.
#pragma once

#include <string>
#include <vector>

#include "records/record.hpp"
#include "settings_persona_resources/persona_names.hpp"

namespace sv::settings_persona_resources {

// What every persona operation is about: the Vault root as the interface sent
// it, the Vault id the interface expects there, and the application data folder.
struct PersonaVault {
  std::string vault_root;
  std::string expected_vault_id;
  std::string app_data_dir;
};

// The answer of settings_persona_read: {"name":..,"content":..}.
struct PersonaResource {
  std::string name;
  std::string content;
};
std::string write_persona_resource(const PersonaResource& r);

// The persona names, ascending by UTF-8 bytes.
CodeResult<std::vector<std::string>> persona_list(platform::Env& env, const PersonaVault& vault);
CodeResult<PersonaResource> persona_read(platform::Env& env, const PersonaVault& vault, const PersonaName& name);
CodeResult<void> persona_create_exclusive(platform::Env& env, const PersonaVault& vault, const PersonaName& name,
                                          std::string_view content);
CodeResult<void> persona_write_existing(platform::Env& env, const PersonaVault& vault, const PersonaName& name,
                                        std::string_view content);
CodeResult<void> persona_remove_existing(platform::Env& env, const PersonaVault& vault, const PersonaName& name);

}  // namespace sv::settings_persona_resources

template <>
struct sv::records::Record<sv::settings_persona_resources::PersonaResource> {
  using M = sv::settings_persona_resources::PersonaResource;
  static constexpr std::string_view name = "PersonaResource";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("name", &M::name), req("content", &M::content)};
};
