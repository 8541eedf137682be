#include "facet_catalog_index/records.hpp"

#include <set>

namespace sv::facet_catalog_index {

namespace {

bool in_len(std::string_view s, size_t lo, size_t hi) { return s.size() >= lo && s.size() <= hi; }

bool nullable_in_len(const std::optional<std::string>& s, size_t hi) { return !s || in_len(*s, 1, hi); }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "fac_asset_" and the canonical lowercase text of a version-4, variant-10 UUID.
bool is_asset_id(std::string_view s) {
  constexpr std::string_view prefix = "fac_asset_";
  if (s.size() != prefix.size() + 36 || s.substr(0, prefix.size()) != prefix) return false;
  std::string_view u = s.substr(prefix.size());
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (u[i] != '-') return false;
    } else if (!is_lower_hex(u[i])) {
      return false;
    }
  }
  return u[14] == '4' && (u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
}

bool is_fingerprint(std::string_view s) {
  constexpr std::string_view prefix = "sha256:";
  if (s.size() != prefix.size() + 64 || s.substr(0, prefix.size()) != prefix) return false;
  for (char c : s.substr(prefix.size())) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

}  // namespace

bool is_opaque_token(std::string_view s) {
  if (!in_len(s, 16, 160)) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

CatalogWriteMetrics& CatalogWriteMetrics::operator+=(const CatalogWriteMetrics& o) {
  checkpoint_count += o.checkpoint_count;
  content_segments_written += o.content_segments_written;
  serialized_operation_bytes += o.serialized_operation_bytes;
  index_bytes_written += o.index_bytes_written;
  full_catalog_rewrites += o.full_catalog_rewrites;
  tombstone_count += o.tombstone_count;
  return *this;
}

CatalogStatus validate_entry_location(std::string_view location) {
  if (!in_len(location, 1, kMaxLocationBytes)) return fail(CatalogCode::InvalidRequest);
  if (location.find('\\') != std::string_view::npos) return fail(CatalogCode::InvalidRequest);
  if (location.front() == '/') return fail(CatalogCode::InvalidRequest);
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (location.size() >= 2 && is_letter(location[0]) && location[1] == ':') return fail(CatalogCode::InvalidRequest);
  size_t start = 0;
  while (start <= location.size()) {
    size_t end = location.find('/', start);
    if (end == std::string_view::npos) end = location.size();
    if (location.substr(start, end - start) == "..") return fail(CatalogCode::InvalidRequest);
    start = end + 1;
  }
  return {};
}

CatalogStatus validate_catalog_entry(const CatalogEntry& e) {
  const CatalogObservation& o = e.observation;
  bool ok = in_len(e.key, 1, kMaxKeyBytes) && is_asset_id(e.asset_id) && nullable_in_len(o.file_identity, 512) &&
            nullable_in_len(o.change_token, 512) && nullable_in_len(o.modified_ns, 64) &&
            o.byte_length <= kMaxSafeInteger && in_len(e.verified_at, 1, 128) && e.hash_version == "sha256-v1" &&
            is_fingerprint(e.verified_fingerprint) && e.verified_byte_length == o.byte_length;
  if (!ok) return fail(CatalogCode::InvalidRequest);
  return validate_entry_location(e.location);
}

CatalogResult<DeltaListSummary> validate_delta_operations(const std::vector<DeltaOperation>& ops) {
  if (ops.empty() || ops.size() > kMaxOperations) return fail(CatalogCode::InvalidRequest);
  DeltaListSummary out;
  out.json_bytes = records::to_json(ops).size();
  if (out.json_bytes > kMaxPayloadBytes) return fail(CatalogCode::InvalidRequest);
  std::set<std::string_view> keys;
  for (const DeltaOperation& op : ops) {
    std::string_view key;
    if (const auto* t = std::get_if<CatalogTombstoneOp>(&op)) {
      if (!in_len(t->key, 1, kMaxKeyBytes)) return fail(CatalogCode::InvalidRequest);
      key = t->key;
      ++out.tombstones;
    } else {
      const auto& u = std::get<CatalogUpsertOp>(op);
      SV_TRY(validate_catalog_entry(u.entry));
      key = u.entry.key;
      ++out.upserts;
    }
    if (!keys.insert(key).second) return fail(CatalogCode::InvalidRequest);
  }
  return out;
}

CatalogStatus validate_delta_binding(const DeltaPersistentBinding& b) {
  if (b.schema_version != 1 || !is_opaque_token(b.authority_session_id) || !is_opaque_token(b.runtime_epoch) ||
      b.revision < 1 || b.revision > kMaxSafeInteger) {
    return fail(CatalogCode::Corrupt);
  }
  return {};
}

std::string write_segment_record(const SegmentRecord& record) { return records::to_json(record); }
std::string write_delta_binding_json(const DeltaPersistentBinding& binding) { return records::to_json(binding); }
std::string write_checkpoint_operation(const CheckpointOperation& op) { return records::to_json(op); }
std::string write_catalog_entry(const CatalogEntry& entry) { return records::to_json(entry); }

Result<SegmentRecord, std::string> read_catalog_segment_json(std::string_view line) {
  return records::read_text<SegmentRecord>(line);
}

Result<DeltaPersistentBinding, std::string> read_delta_binding_json(std::string_view text) {
  return records::read_text<DeltaPersistentBinding>(text);
}

bool operator==(const CatalogObservation& a, const CatalogObservation& b) {
  return a.byte_length == b.byte_length && a.modified_ns == b.modified_ns && a.file_identity == b.file_identity &&
         a.change_token == b.change_token;
}

bool operator==(const CatalogEntry& a, const CatalogEntry& b) {
  return a.key == b.key && a.location == b.location && a.observation == b.observation &&
         a.verified_fingerprint == b.verified_fingerprint && a.asset_id == b.asset_id &&
         a.verified_byte_length == b.verified_byte_length && a.verified_at == b.verified_at &&
         a.hash_version == b.hash_version;
}

bool same_record(const SegmentRecord& a, const SegmentRecord& b) {
  return write_segment_record(a) == write_segment_record(b);
}

}  // namespace sv::facet_catalog_index
