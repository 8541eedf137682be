// The Vault-relative path and name contract of the Vault capabilities: path
// syntax and its components, portable single names, the folded keys under which
// names collide, system-managed and reserved roots, text extensions and numbered
// name variants. Pure functions over text: no state, no lock, no disk access;
// any thread may call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/shared.hpp"

namespace sv::vault_capabilities {

template <class T>
using CapResult = Result<T, CapabilityError>;
using CapStatus = Result<void, CapabilityError>;

using Components = std::vector<std::string>;

// Checks a Vault-relative path ("a/b.md", NFC, no leading "/", no "\", no "//",
// no control character, no empty, "." or ".." component) and splits it. With
// `allow_root`, "." is the Vault root and yields no components. Reads nothing.
CapResult<Components> validate_ai_path(std::string_view path, bool allow_root);

// The components joined by "/"; "." for none.
std::string join_vault_path(const Components& components);
// `root` joined with the components ("<root>/." for none). No disk access.
std::string resolve_relative_components(std::string_view root, const Components& components);

// True for the system-managed roots (".sarvoketra", ".sarvoketra_sys",
// "SARVOKETRA/crystals", "SARVOKETRA/history", "SARVOKETRA/system-prompts",
// "SARVOKETRA/chat-history") and everything below them; exact bytes.
bool is_system_managed_path(std::string_view path);

// md, txt, json, yaml, yml, csv, html, htm after ASCII lower-casing.
bool is_allowed_text_extension(std::string_view extension);
inline constexpr std::string_view kReadTextExtensions[] = {"md", "txt", "json", "yaml", "yml", "csv", "html", "htm"};
inline constexpr std::string_view kAppendTextExtensions[] = {"md", "txt", "csv", "log"};

// The text after the last "." of a name, none without a ".".
std::optional<std::string> name_extension(std::string_view name);
std::string ascii_lower(std::string_view s);

// A single new entry name, portable to every supported platform. Errors:
// "Name is not a portable single path component.", "Name must use Unicode NFC
// normalization.", "Name is reserved by a supported platform." (InvalidRequest).
CapStatus validate_portable_name(std::string_view name);

// The full lower-case mapping of the NFC form: names with equal keys collide.
std::string portable_key(std::string_view name);
// The portable key when it ends in ".md"; none otherwise.
std::optional<std::string> markdown_name_key(std::string_view name);

// SARVOKETRA, .sarvoketra, .sarvoketra_sys, SARVOKETRA_Audio, SARVOKETRA_Prism
// ignoring ASCII case.
bool is_reserved_product_root(std::string_view name);

enum class EntryKind { File, Folder };
std::string_view kind_word(EntryKind kind);

// Attempt `n` of a unique variant of `name`: the name itself for 0, else
// stem + " " + (n + 1) + extension within 255 bytes, checked as a portable name.
CapResult<std::string> unique_move_name(std::string_view name, EntryKind kind, uint32_t n);

// True when `s` holds a code point below U+0020 or in U+007F..U+009F.
bool has_control_character(std::string_view s);

}  // namespace sv::vault_capabilities
