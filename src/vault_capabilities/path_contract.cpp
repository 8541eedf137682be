/*
 * Holds the lexical rules for Vault paths and names; it works on the strings alone and never asks
 * the file system. A caller's path is checked and split into components, which can then be joined
 * back into a relative path or placed under a root. Single names go through a stricter portability
 * check, and the numbered names built for moves are passed through that same check. Comparison
 * keys fold case and Unicode form, so that different spellings of one name meet.
 */
#include "vault_capabilities/path_contract.hpp"

#include <algorithm>
#include <array>

#include "platform/unicode.hpp"

namespace sv::vault_capabilities {

namespace {

constexpr std::string_view kNotNormalized = "Path must be a normalized Vault-relative POSIX path.";
constexpr std::string_view kNotPortable = "Name is not a portable single path component.";

// These are compared byte for byte and may span two components, unlike the reserved product roots
// below, which are single names compared without ASCII case.
constexpr std::array<std::string_view, 6> kSystemManagedRoots{
    ".sarvoketra",         ".sarvoketra_sys",           "SARVOKETRA/crystals",
    "SARVOKETRA/history",  "SARVOKETRA/system-prompts", "SARVOKETRA/chat-history"};

constexpr std::array<std::string_view, 5> kReservedProductRoots{
    "SARVOKETRA", ".sarvoketra", ".sarvoketra_sys", "SARVOKETRA_Audio", "SARVOKETRA_Prism"};

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool iequals_ascii(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Only the part before the first dot counts, so "CON.tar.gz" is reserved. "com1" to "com9" match,
// while "com0" and "com10" do not.
bool is_platform_reserved(std::string_view name) {
  std::string stem = ascii_lower(name.substr(0, name.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  if (stem.size() < 4) return false;
  std::string_view head(stem.data(), 3);
  if (head != "com" && head != "lpt") return false;
  std::string_view tail(stem.data() + 3, stem.size() - 3);
  if (tail.size() == 1) return tail[0] >= '1' && tail[0] <= '9';
  // The superscript digits take two bytes each in UTF-8, so they miss the one-byte test above and
  // are compared as strings.
  return tail == "\u00B9" || tail == "\u00B2" || tail == "\u00B3";
}

}  // namespace

bool has_control_character(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are encoded C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < s.size()) {
      auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

// Bytes outside A..Z stay as they are, so multi-byte UTF-8 sequences survive unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

CapResult<Components> validate_ai_path(std::string_view path, bool allow_root) {
  if (path.empty()) return fail(invalid_request_error(std::string(kNotNormalized)));
  // The root is written "." and yields no components; without `allow_root` the same text is
  // refused below as an invalid component.
  if (allow_root && path == ".") return Components{};
  if (path.front() == '/' || path.find('\\') != std::string_view::npos ||
      path.find("//") != std::string_view::npos || has_control_character(path) ||
      !platform::is_valid_utf8(path)) {
    return fail(invalid_request_error(std::string(kNotNormalized)));
  }
  if (!platform::is_nfc(path)) return fail(invalid_request_error("Path must use Unicode NFC normalization."));
  Components out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A trailing slash ends up here: "a/" splits into "a" and an empty part, which is refused.
    if (part.empty() || part == "." || part == "..") {
      return fail(invalid_request_error("Path contains an invalid component."));
    }
    out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string join_vault_path(const Components& components) {
  if (components.empty()) return ".";
  std::string out;
  for (const auto& c : components) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

// A root that already ends in a slash, such as "/", gets no second one. With no components the
// result ends in "/.", since the join spells the root as ".".
std::string resolve_relative_components(std::string_view root, const Components& components) {
  std::string out(root);
  if (out.empty() || out.back() != '/') out += '/';
  out += join_vault_path(components);
  return out;
}

bool is_system_managed_path(std::string_view path) {
  for (std::string_view root : kSystemManagedRoots) {
    if (path == root) return true;
    // The slash after the root is required, so "SARVOKETRA/history/a" matches but
    // "SARVOKETRA/history2" does not.
    if (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/') return true;
  }
  return false;
}

bool is_allowed_text_extension(std::string_view extension) {
  std::string lower = ascii_lower(extension);
  for (std::string_view e : kReadTextExtensions) {
    if (lower == e) return true;
  }
  return false;
}

// The extension comes without its dot and in its original case. "a." gives an empty extension and
// "a" gives none, while ".md" gives "md".
std::optional<std::string> name_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

CapStatus validate_portable_name(std::string_view name) {
  auto not_portable = [] { return fail(invalid_request_error(std::string(kNotPortable))); };
  // The limit counts bytes, not characters. The empty test must come first, because front() and
  // back() need at least one character.
  if (name.empty() || name.size() > 255 || name.front() == '.' || name.back() == ' ' || name.back() == '.') {
    return not_portable();
  }
  // The code point loop below relies on this check having passed.
  if (!platform::is_valid_utf8(name)) return not_portable();
  bool all_space = true;
  size_t pos = 0;
  while (pos < name.size()) {
    char32_t c = platform::next_code_point(name, pos);
    if (is_control(c)) return not_portable();
    switch (c) {
      case U'"': case U'\\': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'|':
        return not_portable();
      default: break;
    }
    if (!platform::is_white_space(c)) all_space = false;
  }
  // Catches names made only of white space other than the ASCII space, such as U+3000, which the
  // last-character test above lets through.
  if (all_space) return not_portable();
  if (!platform::is_nfc(name)) return fail(invalid_request_error("Name must use Unicode NFC normalization."));
  if (is_platform_reserved(name)) return fail(invalid_request_error("Name is reserved by a supported platform."));
  return {};
}

std::string portable_key(std::string_view name) {
  // ASCII is its own NFC form, and its full lower-case mapping is the ASCII one.
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_lower(name);
  }
  // Composing first gives "É" the same key whether it was stored as one code point or as "E" with
  // a combining accent.
  return platform::to_lower_full(platform::to_nfc(name));
}

std::optional<std::string> markdown_name_key(std::string_view name) {
  std::string key = portable_key(name);
  // "Note.MD" yields "note.md"; the bare name ".md" is long enough to have a key too.
  if (key.size() >= 3 && key.compare(key.size() - 3, 3, ".md") == 0) return key;
  return std::nullopt;
}

bool is_reserved_product_root(std::string_view name) {
  for (std::string_view root : kReservedProductRoots) {
    if (iequals_ascii(name, root)) return true;
  }
  return false;
}

std::string_view kind_word(EntryKind kind) { return kind == EntryKind::File ? "file" : "folder"; }

CapResult<std::string> unique_move_name(std::string_view name, EntryKind kind, uint32_t n) {
  // Attempt 0 returns the name as it came, without validating it; attempt 1 appends " 2".
  if (n == 0) return std::string(name);
  // Widening before the addition keeps the largest `n` from wrapping to 0.
  std::string suffix = " " + std::to_string(static_cast<uint64_t>(n) + 1);
  std::string_view stem = name;
  std::string_view extension;
  if (kind == EntryKind::File) {
    size_t dot = name.rfind('.');
    // A leading dot starts no extension, and folders keep their dots in the stem: as a file "v1.2"
    // becomes "v1 2.2", as a folder "v1.2 2".
    if (dot != std::string_view::npos && dot != 0) {
      stem = name.substr(0, dot);
      extension = name.substr(dot);
    }
  }
  // Also keeps the unsigned subtraction below from wrapping.
  if (extension.size() + suffix.size() >= 256) return fail(invalid_request_error("Move name cannot be made unique."));
  // For "Note.md" and attempt 1 the extension takes 3 bytes and the suffix 2, which leaves 250 for
  // the stem.
  size_t budget = 255 - extension.size() - suffix.size();
  size_t kept = 0;
  size_t pos = 0;
  while (pos < stem.size()) {
    size_t next = pos;
    platform::next_code_point(stem, next);
    // Stops before the first code point that would cross the budget, so a multi-byte character is
    // never split.
    if (next > budget) break;
    kept = next;
    pos = next;
  }
  // Dots and spaces at the end of the kept stem are dropped, so "Note .md" becomes "Note 2.md"
  // with a single space.
  std::string_view cut = stem.substr(0, kept);
  while (!cut.empty() && (cut.back() == '.' || cut.back() == ' ')) cut.remove_suffix(1);
  if (cut.empty()) {
    return fail(invalid_request_error("Move name cannot be made unique within the portable length limit."));
  }
  std::string candidate = std::string(cut) + suffix + std::string(extension);
  // The length already fits, but the source name was never checked here: a leading dot or a
  // forbidden character in it is caught at this point.
  SV_TRY(validate_portable_name(candidate));
  return candidate;
}

}  // namespace sv::vault_capabilities
