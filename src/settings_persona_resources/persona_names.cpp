/*
 * Decides which persona names are acceptable and applies the same rule to new names and to files
 * already in the folder. Validation is the gate to the PersonaName type, which the collision check
 * takes as input. That check walks the folder through the general scan and compares lower-case
 * keys. The folder itself is reached one level at a time, each opened relative to the one before.
 */
#include "settings_persona_resources/persona_names.hpp"

#include <array>

#include "platform/unicode.hpp"

namespace sv::settings_persona_resources {

namespace {


// Covers the control ranges 0x00-0x1F and 0x7F-0x9F. Refusing both slashes is what keeps a name to
// a single path component.
bool is_forbidden_char(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return false;
  }
}

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9, alone or before a ".", in any case.
bool is_windows_device_name(std::string_view name) {
  // "com1.notes" becomes "COM1.NOTES" and matches "COM1.", while "COM10" matches neither form and
  // is allowed.
  const std::string upper = platform::to_upper_full(name);
  auto reserved = [&](const std::string& device) {
    return upper == device || upper.starts_with(device + ".");
  };
  for (const char* d : {"CON", "PRN", "AUX", "NUL"}) {
    if (reserved(d)) return true;
  }
  for (const char* p : {"COM", "LPT"}) {
    for (char digit = '1'; digit <= '9'; ++digit) {
      if (reserved(std::string(p) + digit)) return true;
    }
  }
  return false;
}

bool is_valid_name(std::string_view name) {
  // Validity must be settled before decoding. The length limit below counts scalar values, not
  // bytes, so 120 two-byte letters (240 bytes) still fit.
  if (!platform::is_valid_utf8(name) || !platform::is_nfc(name)) return false;
  const std::u32string chars = platform::decode_utf8(name);
  // The empty case must leave here, because front() and back() below need at least one character.
  if (chars.empty() || chars.size() > kMaxPersonaNameChars) return false;
  if (platform::is_white_space(chars.front()) || platform::is_white_space(chars.back())) return false;
  if (name == "." || name == ".." || name.back() == '.') return false;
  for (char32_t c : chars) {
    if (is_forbidden_char(c)) return false;
  }
  if (is_windows_device_name(name)) return false;
  // Testing the lower-case key also refuses "notes.MD", which would otherwise be stored as
  // "notes.MD.md".
  return !persona_collision_key(name).ends_with(kPersonaSuffix);
}

}  // namespace

CodeResult<PersonaName> validate_persona_name(std::string_view name) {
  if (!is_valid_name(name)) return fail(std::string(kInvalidName));
  return PersonaName(std::string(name));
}

std::string persona_collision_key(std::string_view name) { return platform::to_lower_full(name); }

CodeResult<platform::Fd> persona_resource_root(platform::Env& env, const std::string& vault_root, bool create) {
  // The Vault root is opened with `false` whatever `create` says. The two upper descriptors close
  // on return; only the last folder is handed out.
  auto root = ensure_resource_dir(env, platform::kCwd, vault_root, false);
  if (!root) return fail(std::move(root).error());
  auto app = ensure_resource_dir(env, root->get(), "SARVOKETRA", create);
  if (!app) return fail(std::move(app).error());
  return ensure_resource_dir(env, app->get(), "system-prompts", create);
}

CodeResult<void> scan_persona_folder(platform::Env& env, int folder_fd,
                                     const std::function<CodeResult<void>(const std::string& stem)>& on_stem) {
  auto entries = env.list_dir(folder_fd);
  if (!entries) return fail(persona_read_failed_error(entries.error().code));
  for (const auto& entry : *entries) {
    // This applies to every entry, not just personas: one undecodable name ends the scan. Entries
    // without the exact suffix are then skipped.
    if (!platform::is_valid_utf8(entry.name)) return fail(std::string(kIoFailed));
    if (!entry.name.ends_with(kPersonaSuffix)) continue;
    auto id = open_resource_identity(env, folder_fd, entry.name);
    if (!id) return fail(std::move(id).error());
    const std::string stem = entry.name.substr(0, entry.name.size() - kPersonaSuffix.size());
    // "b.md" has 4 bytes, less 3 for the suffix, leaving "b". A file named just ".md" leaves an
    // empty stem and ends the scan as invalid.
    if (!is_valid_name(stem)) return fail(std::string(kInvalidName));
    SV_TRY(on_stem(stem));
  }
  return {};
}

// A bad entry listed before the match ends the scan with its own code, so a collision is not
// always what gets reported.
CodeResult<void> check_persona_name_collision(platform::Env& env, int folder_fd, const PersonaName& name) {
  const std::string key = persona_collision_key(name.text());
  return scan_persona_folder(env, folder_fd, [&](const std::string& stem) -> CodeResult<void> {
    if (persona_collision_key(stem) == key) return fail(std::string(kNameCollision));
    return {};
  });
}

}  // namespace sv::settings_persona_resources
