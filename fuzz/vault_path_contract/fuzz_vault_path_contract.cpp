// Any text given as a Vault-relative path or a new name: the checks never crash,
// an accepted path has only clean components that rebuild the same text, and an
// accepted portable name is one NFC component within 255 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/unicode.hpp"
#include "vault_capabilities/path_contract.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool allow_root : {false, true}) {
    auto r = sv::vault_capabilities::validate_ai_path(text, allow_root);
    if (!r) continue;
    for (const auto& c : *r) {
      if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos ||
          c.find('\\') != std::string::npos || sv::vault_capabilities::has_control_character(c) || !sv::platform::is_nfc(c)) {
        std::abort();
      }
    }
    if (!r->empty() && sv::vault_capabilities::join_vault_path(*r) != text) std::abort();
  }
  if (sv::vault_capabilities::validate_portable_name(text)) {
    if (text.size() > 255 || text.find('/') != std::string_view::npos || !sv::platform::is_nfc(text) ||
        text.front() == '.') {
      std::abort();
    }
    for (uint32_t n : {1u, 2u, 9999u}) {
      auto u = sv::vault_capabilities::unique_move_name(text, sv::vault_capabilities::EntryKind::File, n);
      if (u && (u->size() > 255 || !sv::vault_capabilities::validate_portable_name(*u))) std::abort();
    }
  }
  (void)sv::vault_capabilities::markdown_name_key(text);
  return 0;
}
