/*
 * Prepares a recall response for the assistant by making its paths relative to the Vault root and
 * replacing error wording with fixed texts. ai_safety_projection checks and trims the root, then
 * passes hit paths and file lineage through project_hit_path, which uses is_clean_path for the
 * segments. One failing path drops its whole hit. The call fails when the root is refused or when
 * drops leave no hits; otherwise drops are reported as an added error.
 */
#include "cfp/ai_contract.hpp"

#include "cfp/fusion.hpp"
#include "platform/log.hpp"

namespace sv::cfp {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Expects forward slashes. "/a" and "C:/a" count as absolute, while "C:a" does not and is left for
// is_clean_path to refuse as a relative path.
bool absolute_looking(std::string_view p) {
  return (!p.empty() && p[0] == '/') || (p.size() >= 3 && ascii_letter(p[0]) && p[1] == ':' && p[2] == '/');
}

RecallError rejected() { return RecallError::make("projection_rejected", "Recall result failed safety projection"); }

}  // namespace

// Judges the text alone, without touching the file system, and expects forward slashes. After any
// absolute prefix, "a//b", "a/", "./a" and "a/../b" all fail.
bool is_clean_path(std::string_view path, bool absolute) {
  std::string_view rest = path;
  if (absolute) {
    if (rest.empty()) return false;
    if (rest[0] == '/') {
      while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    } else {
      if (rest.size() <= 3) return false;
      // The drive prefix is cut as three bytes, so the next byte must start a character; a UTF-8
      // continuation byte there would mean the cut splits one.
      if ((static_cast<unsigned char>(rest[3]) & 0xC0) == 0x80) return false;
      rest.remove_prefix(3);
    }
    if (rest.empty()) return false;
  }
  if (rest.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = rest.find('/', start);
    std::string_view seg = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // "C:a" has no slash after the colon, yet Windows reads it as a path on a drive, so it cannot
  // pass as relative.
  if (!absolute && rest.size() >= 2 && ascii_letter(rest[0]) && rest[1] == ':') return false;
  return true;
}

// REQUIRES: root has forward slashes and no trailing one, unless it is "/" itself. A relative path
// is taken as already inside the Vault and only checked for clean segments.
Result<std::string, DropReason> project_hit_path(std::string_view root, std::string_view path) {
  const std::string p = to_forward_slashes(path);
  if (p.empty()) return fail(DropReason::EmptyPath);
  std::string rest;
  if (absolute_looking(p)) {
    // The root itself with a trailing "/" names nothing inside it.
    if (root != "/" && p.size() == root.size() + 1 && p.compare(0, root.size(), root) == 0 && p.back() == '/')
      return fail(DropReason::EmptyPath);
    // This comes before the prefix comparison, which "/v/../x" would pass under the root "/v".
    if (!is_clean_path(p, true)) return fail(DropReason::UnsafeSegment);
    if (root == "/") {
      if (p[0] != '/') return fail(DropReason::OutsideVault);
      rest = p.substr(1);
    } else {
      // The byte after the root must be a slash: with root "/v/notes", "/v/notes/a.md" gives
      // "a.md" but "/v/notes2/a.md" is outside.
      if (p.size() <= root.size() || p.compare(0, root.size(), root) != 0 || p[root.size()] != '/')
        return fail(DropReason::OutsideVault);
      rest = p.substr(root.size() + 1);
      if (rest.empty()) return fail(DropReason::EmptyPath);
    }
  } else {
    rest = p;
  }
  // Stripped paths are checked again as relative ones, because a remainder such as "C:/x" from
  // "/v/C:/x" would itself look absolute.
  if (!is_clean_path(rest, false)) return fail(DropReason::UnsafeSegment);
  return rest;
}

namespace {

// Accepts 1 to 64 ASCII letters, digits and "-", ".", "/" or "_", so free text in error details
// does not reach the assistant.
bool safe_version_text(const json::Value& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.as_string();
  if (s.empty() || s.size() > 64 || absolute_looking(s)) return false;
  for (char c : s) {
    const bool ok = ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// The incoming message is never passed on. An unlisted code is kept but gets the general "Recall
// failed." text, and details are dropped except for checked version texts.
RecallError ai_recall_error(const RecallError& e) {
  static const std::pair<const char*, const char*> kMessages[] = {
      {"engine_unavailable", "Recall engine is unavailable."},
      {"vault_scope_invalid", "Recall scope is invalid."},
      {"profile_not_found", "Requested recall profile was not found."},
      {"protocol_version_unsupported", "Unsupported CFP protocol version."},
      {"query_too_large", "Recall query exceeds the supported length."},
      {"partial_failure", "One or more recall profiles failed."},
      {"projection_rejected", "Recall result was rejected by safety projection."}};
  RecallError out{e.error_code, "Recall failed.", std::nullopt};
  for (const auto& [code, msg] : kMessages) {
    if (e.error_code == code) out.message = msg;
  }
  if (e.error_code == "protocol_version_unsupported" && e.details && e.details->is_object()) {
    json::Value d = json::Value::object();
    if (const json::Value* rv = e.details->find("received_version"); rv && safe_version_text(*rv))
      d.add("received_version", *rv);
    // The list goes through whole or not at all: it needs 1 to 8 entries, and one unfit entry
    // drops it.
    if (const json::Value* sv = e.details->find("supported_versions");
        sv && sv->is_array() && sv->size() >= 1 && sv->size() <= 8) {
      bool all = true;
      for (const auto& item : sv->items()) all = all && safe_version_text(item);
      if (all) d.add("supported_versions", *sv);
    }
    if (d.size() > 0) out.details = std::move(d);
  }
  return out;
}

void log_ai_projection_drops(const ProjectionCounters& c) {
  platform::log_line("CFP][AI projection",
                     "invalid_root=" + std::to_string(c.invalid_root) + " outside_vault=" +
                         std::to_string(c.outside_vault) + " empty_path=" + std::to_string(c.empty_path) +
                         " unsafe_segment=" + std::to_string(c.unsafe_segment) +
                         " dropped_hits=" + std::to_string(c.dropped_hits));
}

Result<RecallResponse, RecallError> ai_safety_projection(RecallResponse response, std::string_view vault_path) {
  std::string root = to_forward_slashes(vault_path);
  ProjectionCounters counters;
  bool accepted = false;
  if (absolute_looking(root)) {
    // These bare roots have no segments, so is_clean_path would refuse them and they are accepted
    // here.
    if (root == "/" || (root.size() == 3 && ascii_letter(root[0]) && root[1] == ':' && root[2] == '/')) {
      accepted = true;
    } else {
      // One trailing slash is tolerated: "/v/" is accepted as "/v", but "/v//" is refused.
      std::string_view r = root;
      if (!r.empty() && r.back() == '/') r.remove_suffix(1);
      accepted = !r.empty() && r.back() != '/' && is_clean_path(r, true);
    }
  }
  if (!accepted) {
    counters.invalid_root = 1;
    log_ai_projection_drops(counters);
    return fail(rejected());
  }
  // "C:/" becomes "C:" here, so that project_hit_path finds the slash of "C:/a.md" right after the
  // root and returns "a.md".
  if (root != "/") {
    while (!root.empty() && root.back() == '/') root.pop_back();
  }
  // Runs at most once per hit, since the checks stop at a hit's first bad path; dropped_hits
  // therefore equals the sum of the three reasons.
  auto count = [&](DropReason r) {
    if (r == DropReason::OutsideVault) ++counters.outside_vault;
    else if (r == DropReason::EmptyPath) ++counters.empty_path;
    else ++counters.unsafe_segment;
    ++counters.dropped_hits;
  };
  for (auto& group : response.groups) {
    std::vector<RecallHit> kept;
    for (auto& hit : group.hits) {
      auto p = project_hit_path(root, hit.file_path);
      if (!p) {
        count(p.error());
        continue;
      }
      bool dropped = false;
      std::vector<std::string> refs;
      for (const auto& ref : hit.trust_evidence.lineage) {
        if (ref.kind != "file_path") continue;
        auto rp = project_hit_path(root, ref.ref);
        if (!rp) {
          count(rp.error());
          dropped = true;
          break;
        }
        refs.push_back(std::move(rp).value());
      }
      if (dropped) continue;
      hit.file_path = std::move(p).value();
      // Both lineage loops must select the same refs in the same order, because refs is matched by
      // position.
      size_t i = 0;
      for (auto& ref : hit.trust_evidence.lineage) {
        if (ref.kind == "file_path") ref.ref = std::move(refs[i++]);
      }
      kept.push_back(std::move(hit));
    }
    group.hits = std::move(kept);
  }
  // Rewording must precede the error added below, whose dropped_hits detail ai_recall_error would
  // strip.
  if (response.errors) {
    for (auto& e : *response.errors) e = ai_recall_error(e);
  }
  if (counters.dropped_hits > 0) {
    log_ai_projection_drops(counters);
    // Only a response emptied by drops fails; one that arrived without hits is returned as it is.
    bool any_left = false;
    for (const auto& g : response.groups) any_left = any_left || !g.hits.empty();
    if (!any_left) return fail(rejected());
    json::Value d = json::Value::object();
    d.add("dropped_hits", json::Value::uinteger(counters.dropped_hits));
    if (!response.errors) response.errors.emplace();
    response.errors->push_back(RecallError{"projection_rejected", "Recall result was rejected by safety projection.", std::move(d)});
  }
  return response;
}

}  // namespace sv::cfp
