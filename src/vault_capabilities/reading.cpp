/*
 * Serves file text from inside a Vault, either as a window of whole lines with paging data or as a
 * short preview with a revision. Both public functions pass the same gates in the same order: path
 * syntax, hidden components, private roots, the disk scan, the entry type, then the open. The open
 * goes through the parent folder descriptor held by the scanned entry, so that entry has to
 * outlive it. Nothing is kept between calls; each call reads the file afresh.
 */
#include <cerrno>

#include "platform/fs.hpp"
#include "platform/sha256.hpp"
#include "platform/unicode.hpp"
#include "vault_capabilities/capabilities.hpp"
#include "vault_capabilities/revisions.hpp"
#include "vault_capabilities/vault_paths.hpp"

namespace sv::vault_capabilities {

namespace {

using platform::Env;
using platform::FileType;

// Buffer size, 1 MiB, for hashing the rest of a file that outgrew the preview bound.
constexpr size_t kReadBlock = 1 << 20;

// One dotted component anywhere hides the whole path: "notes/.git/a.md" is hidden although its
// last name is not. The components must come from validate_ai_path, which refuses empty ones,
// because front() on an empty string is undefined.
bool hidden(const Components& components) {
  for (const auto& c : components) {
    if (c.front() == '.') return true;
  }
  return false;
}

}  // namespace

// Cuts to at most kPreviewLimit bytes without splitting a UTF-8 character. text[cut] is the first
// byte to be dropped; while it is a continuation byte (10xxxxxx), the cut moves back to the lead
// byte. A three-byte character starting at kPreviewLimit - 1 is therefore dropped whole and the
// result is one byte shorter than the limit. The input must already be valid UTF-8, since a long
// run of stray continuation bytes would pull the cut far back.
std::string truncate_at_char_boundary(std::string_view text) {
  if (text.size() <= kPreviewLimit) return std::string(text);
  size_t cut = kPreviewLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

CapResult<VaultReadResult> vault_read(Env& env, const VaultReadRequest& request, const std::string& vault_path,
                                      const ResidentRootsContext& context) {
  auto components = validate_ai_path(request.path, false);
  if (!components) return fail(std::move(components).error());
  if (hidden(*components)) {
    return fail(sovereign_data_violation_error("Hidden Vault paths are not exposed to this capability."));
  }
  // The private-root check works on the joined text and comes before the scan, so the refusal does
  // not depend on whether the file exists.
  std::string path = join_vault_path(*components);
  SV_TRY(private_path_error(path, context));
  auto ext = name_extension(components->back());
  if (!ext) return fail(invalid_request_error("Vault read requires a text file extension."));
  if (!is_allowed_text_extension(*ext)) return fail(invalid_request_error("Vault read supports bounded UTF-8 text files only."));
  // Absent bounds mean the first 400 lines within 256 KiB. The ranges are checked before the disk
  // is touched, and a max_lines of at least 1 is what lets the window loop below take a line or
  // fail whenever text remains.
  uint64_t line_start = request.line_start ? request.line_start->value : 1;
  uint64_t max_lines = request.max_lines ? request.max_lines->value : 400;
  uint64_t max_bytes = request.max_bytes ? request.max_bytes->value : 262144;
  if (line_start < 1) return fail(invalid_request_error("line_start must be at least 1."));
  if (max_lines < 1 || max_lines > 2000) return fail(invalid_request_error("max_lines must be between 1 and 2000."));
  if (max_bytes < 1 || max_bytes > 1048576) {
    return fail(invalid_request_error("max_bytes must be between 1 and 1048576."));
  }
  auto root = resolve_active_vault_root(env, vault_path);
  if (!root) return fail(std::move(root).error());
  auto entry = scan_vault_path(env, *root, *components);
  if (!entry) return fail(std::move(entry).error());
  // Only regular files are ever opened: folders, links, FIFOs, sockets and devices are refused here.
  if (entry->meta.type != FileType::Regular) return fail(invalid_request_error("Requested Vault path is not a file."));
  // Refuses an oversized file from its metadata alone, before opening or reading it.
  if (entry->meta.size > kTextSourceLimit) {
    return fail(invalid_request_error("Vault text file exceeds the supported 16 MiB source limit."));
  }
  auto fd = platform::open_regular(env, entry->parent.get(), entry->name);
  if (!fd) {
    // The entry was a regular file when scanned, so these codes mean that the name now leads to
    // something else, such as a link (ELOOP) or a folder (EISDIR). They get the same answer as the
    // type check above; other codes count as read failures.
    int code = fd.error().code;
    if (code == ELOOP || code == EISDIR || code == EINVAL) {
      return fail(invalid_request_error("Requested Vault path is not a file."));
    }
    return fail(adapter_error("Vault file cannot be read."));
  }
  std::string bytes;
  if (!read_bounded(env, fd->get(), kTextSourceLimit, entry->meta.size, bytes).ok()) {
    return fail(adapter_error("Vault file cannot be read."));
  }
  // The file can grow between the scan and the read. read_bounded stops at one byte over the
  // limit, so this size shows the growth.
  if (bytes.size() > kTextSourceLimit) {
    return fail(invalid_request_error("Vault text file exceeds the supported 16 MiB source limit."));
  }
  // The whole file is checked, not just the window. The cuts below fall after a newline or at the
  // end of the text, so they cannot split a character.
  if (!platform::is_valid_utf8(bytes)) return fail(invalid_request_error("Vault file is not valid UTF-8 text."));

  // Walk the lines: skip line_start - 1 of them, then take the window.
  const std::string_view text = bytes;
  size_t pos = 0;
  uint64_t skipped = 0;
  // For line_start 3 in "a\nb\nc\n" this runs twice and leaves pos at 4 and skipped at 2. A start
  // beyond the last line ends the loop at the end of the text, which gives a successful, empty
  // result.
  while (skipped + 1 < line_start && pos < text.size()) {
    size_t nl = text.find('\n', pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++skipped;
  }
  size_t window_start = pos;
  uint64_t taken = 0;
  while (taken < max_lines && pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t line_end = nl == std::string_view::npos ? text.size() : nl + 1;
    // The limit counts newlines and applies to whole lines. With max_bytes 5, "ab\ncd\n" yields
    // only "ab\n", because the second line would end at byte 6. An oversized first line is an
    // error, since an empty truncated window would never let a paging caller advance.
    if ((line_end - window_start) > max_bytes) {
      if (taken == 0) {
        return fail(invalid_request_error("The requested first line exceeds max_bytes; choose a larger bound."));
      }
      break;
    }
    pos = line_end;
    ++taken;
  }
  VaultReadResult result;
  result.path = path;
  result.content.assign(text.substr(window_start, pos - window_start));
  result.line_start = line_start;
  result.line_end = taken >= 1 ? line_start + taken - 1 : 0;
  result.truncated = pos < text.size();
  if (result.truncated) result.next_line = skipped + taken + 1;
  result.returned_bytes = result.content.size();
  // Size and hash cover the whole file, so a caller paging through it can tell from differing
  // hashes that it changed between windows.
  result.total_bytes = bytes.size();
  result.content_sha256 = format_sha256_revision(bytes);
  return result;
}

// Unlike vault_read, this accepts a file of any extension or size, and a preview that cannot be
// given is left out instead of failing the call.
CapResult<VaultRefInspectResult> inspect_vault_evidence(Env& env, const VaultRefInspectRequest& request,
                                                        const std::string& vault_path,
                                                        const ResidentRootsContext& context) {
  auto components = validate_ai_path(request.path, false);
  if (!components) return fail(std::move(components).error());
  if (hidden(*components)) return fail(invalid_request_error("Hidden Vault paths are not available to evidence inspection."));
  std::string path = join_vault_path(*components);
  if (in_private_root(path, context)) return fail(sovereign_data_violation_error("Private Vault evidence is unavailable."));
  auto root = resolve_active_vault_root(env, vault_path);
  if (!root) return fail(std::move(root).error());
  auto entry = scan_vault_path(env, *root, *components);
  if (!entry) return fail(std::move(entry).error());
  if (entry->meta.type != FileType::Regular) return fail(invalid_request_error("Requested Vault evidence is not a file."));

  VaultRefInspectResult result;
  auto ext = name_extension(components->back());
  bool preview = request.include_preview && ext && is_allowed_text_extension(*ext) && entry->meta.size <= kTextSourceLimit;
  // With nothing to compute, success only confirms that the path names a regular file; the file is
  // not opened.
  if (!preview && !request.include_revision) return result;

  auto fd = platform::open_regular(env, entry->parent.get(), entry->name);
  if (!fd) {
    int code = fd.error().code;
    if (code == ELOOP || code == EISDIR || code == EINVAL) {
      return fail(invalid_request_error("Requested Vault evidence is not a file."));
    }
    return fail(preview ? adapter_error("Vault evidence cannot be read.") : adapter_error("Vault target cannot be read."));
  }
  // Without a preview the file is hashed as a stream, so kTextSourceLimit does not apply.
  if (!preview) {
    auto revision = hash_open_file(env, fd->get());
    if (!revision) return fail(std::move(revision).error());
    result.revision = std::move(revision).value();
    return result;
  }
  std::string bytes;
  if (!read_bounded(env, fd->get(), kTextSourceLimit, entry->meta.size, bytes).ok()) {
    return fail(adapter_error("Vault evidence cannot be read."));
  }
  if (bytes.size() > kTextSourceLimit) {
    // The file grew past the preview bound after its size was checked: no
    // preview, and the revision still covers the whole file.
    if (request.include_revision) {
      platform::Sha256 h;
      // The descriptor now stands just after the bytes already held. They must be hashed first,
      // and the loop then continues from that offset until a read returns 0.
      h.update(bytes);
      std::string block(kReadBlock, '\0');
      for (;;) {
        auto n = env.read(fd->get(), block.data(), block.size());
        if (!n) return fail(adapter_error("Vault evidence cannot be read."));
        if (*n == 0) break;
        h.update(block.data(), *n);
      }
      result.revision = "sha256:" + h.hex();
    }
    return result;
  }
  // Invalid text leaves the content absent without an error. Validity is checked before the cut,
  // which relies on it.
  if (platform::is_valid_utf8(bytes)) result.content = truncate_at_char_boundary(bytes);
  if (request.include_revision) result.revision = format_sha256_revision(bytes);
  return result;
}

}  // namespace sv::vault_capabilities
