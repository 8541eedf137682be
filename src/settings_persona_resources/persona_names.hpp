// Persona names and the persona folder `SARVOKETRA/system-prompts` of a Vault:
// the name rule, the collision key (full lower-case mapping, final sigma
// included; not case folding), finding or creating the folder level by level,
// and the flat scan of its persona entries (direct entries whose name ends in
// ".md", case-sensitive). No state; any thread may call.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "settings_persona_resources/resource_files.hpp"

namespace sv::settings_persona_resources {

inline constexpr size_t kMaxPersonaNameChars = 120;
inline constexpr std::string_view kPersonaSuffix = ".md";

// A name that passed validate_persona_name: always exactly one path component.
class PersonaName {
 public:
  const std::string& text() const { return text_; }
  // The name followed by ".md".
  std::string file_name() const { return text_ + std::string(kPersonaSuffix); }

 private:
  friend CodeResult<PersonaName> validate_persona_name(std::string_view name);
  explicit PersonaName(std::string t) : text_(std::move(t)) {}
  std::string text_;
};

// NFC, no outer White_Space, 1 to 120 scalar values, not "." or "..", no final
// ".", no Windows device name, no ".md" ending (any case), no control character
// and none of " * / : < > ? \ |. Otherwise "invalid-persona-name".
CodeResult<PersonaName> validate_persona_name(std::string_view name);

// The full lower-case mapping of `name`; two names collide when these are equal.
std::string persona_collision_key(std::string_view name);

// The persona folder of the Vault, opened; with `create` the two levels are made
// when missing (the Vault root never is).
CodeResult<platform::Fd> persona_resource_root(platform::Env& env, const std::string& vault_root, bool create);

// Calls `on_stem` with the stem of every persona entry of the folder, in listing
// order, after proving it a regular file reached without a link and a valid name.
// The first bad entry ends the scan with its code; `on_stem` may end it too.
CodeResult<void> scan_persona_folder(platform::Env& env, int folder_fd,
                                     const std::function<CodeResult<void>(const std::string& stem)>& on_stem);

// "persona-name-collision" when a persona entry's stem has `name`'s collision key.
CodeResult<void> check_persona_name_collision(platform::Env& env, int folder_fd, const PersonaName& name);

}  // namespace sv::settings_persona_resources
