/*
 * Checks catalogue values and turns records into text and back. The checks build on small
 * byte-level tests and return a bare code: InvalidRequest for entries and deltas, Corrupt for a
 * binding. Reading a segment line first tries a strict cursor that knows only the compact form of
 * three record kinds, and hands anything else to the general JSON reader, so the fast path may
 * refuse a line but must never read it differently. The functions keep no state between calls.
 */
#include "facet_catalog_index/records.hpp"

#include <set>

#include "platform/unicode.hpp"

namespace sv::facet_catalog_index {

namespace {

bool in_len(std::string_view s, size_t lo, size_t hi) { return s.size() >= lo && s.size() <= hi; }

// An absent value passes, but a present one must have at least one byte, so null and an empty
// string are not interchangeable.
bool nullable_in_len(const std::optional<std::string>& s, size_t hi) { return !s || in_len(*s, 1, hi); }

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "fac_asset_" and the canonical lowercase text of a version-4, variant-10 UUID.
bool is_asset_id(std::string_view s) {
  constexpr std::string_view prefix = "fac_asset_";
  // 10 prefix bytes and 36 for the UUID make 46. Checking the length first keeps the fixed indexes
  // below in range.
  if (s.size() != prefix.size() + 36 || s.substr(0, prefix.size()) != prefix) return false;
  std::string_view u = s.substr(prefix.size());
  for (size_t i = 0; i < u.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (u[i] != '-') return false;
    } else if (!is_lower_hex(u[i])) {
      return false;
    }
  }
  // Position 14 opens the third group and holds the version digit; position 19 opens the fourth,
  // where 8, 9, a and b are the digits of variant 10.
  return u[14] == '4' && (u[19] == '8' || u[19] == '9' || u[19] == 'a' || u[19] == 'b');
}

bool is_fingerprint(std::string_view s) {
  constexpr std::string_view prefix = "sha256:";
  // 7 prefix bytes and 64 hex digits make 71, the text of a 32-byte digest.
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
    // The ranges are spelled out so the result does not depend on the locale, as isalnum would.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Adds counters without an overflow check. The tombstone and rewrite counts are summed too, so a
// caller that means another value must set it after the last addition.
CatalogWriteMetrics& CatalogWriteMetrics::operator+=(const CatalogWriteMetrics& o) {
  checkpoint_count += o.checkpoint_count;
  content_segments_written += o.content_segments_written;
  serialized_operation_bytes += o.serialized_operation_bytes;
  index_bytes_written += o.index_bytes_written;
  full_catalog_rewrites += o.full_catalog_rewrites;
  tombstone_count += o.tombstone_count;
  return *this;
}

// Accepts only a relative path with forward slashes. The length check comes first because front()
// needs at least one byte.
CatalogStatus validate_entry_location(std::string_view location) {
  if (!in_len(location, 1, kMaxLocationBytes)) return fail(CatalogCode::InvalidRequest);
  if (location.find('\\') != std::string_view::npos) return fail(CatalogCode::InvalidRequest);
  if (location.front() == '/') return fail(CatalogCode::InvalidRequest);
  auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // Refuses a drive prefix such as "C:", with or without a slash after it.
  if (location.size() >= 2 && is_letter(location[0]) && location[1] == ':') return fail(CatalogCode::InvalidRequest);
  size_t start = 0;
  // Compares whole segments: "a/../b" is refused at its second segment, while "a/..b" passes. The
  // <= lets a trailing slash yield one last empty segment, which is valid for substr at the very
  // end.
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
  // Lengths are in bytes. verified_at is checked for length only, not for its form as a time.
  // Requiring the two byte lengths to be equal also holds the verified one within kMaxSafeInteger.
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
  // Serialises the whole list to measure it. The size is returned as well, so commit_catalog_delta
  // need not measure it again.
  out.json_bytes = records::to_json(ops).size();
  if (out.json_bytes > kMaxPayloadBytes) return fail(CatalogCode::InvalidRequest);
  // Holds views into ops, which outlives the set, so the keys are not copied.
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
    // A key may occur once whatever the kind of operation: an upsert and a tombstone for the same
    // key are refused, so a delta's result does not depend on the order of its operations.
    if (!keys.insert(key).second) return fail(CatalogCode::InvalidRequest);
  }
  return out;
}

CatalogStatus validate_delta_binding(const DeltaPersistentBinding& b) {
  // A default-built binding fails here, because its ids are empty and its revision is 0.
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
  // A delta line has no fast form, so it goes to the general reader, as does a line with other
  // spacing or key order.
  if (auto fast = read_canonical_segment_line(line)) return std::move(*fast);
  return records::read_text<SegmentRecord>(line);
}

namespace {

// A cursor over one line in the writer's exact compact form. Every step answers
// false on anything else, and the caller falls back to the general reader.
struct Canonical {
  // A failed step may leave the cursor part of the way in, so a cursor is dropped after a failure.
  // Only lit leaves it in place, which is what allows trying one literal after another.
  std::string_view s;
  size_t i = 0;

  bool lit(std::string_view t) {
    // substr shortens at the end of the line, so a truncated line just compares unequal. It needs
    // i <= s.size(), which each step here keeps.
    if (s.substr(i, t.size()) != t) return false;
    i += t.size();
    return true;
  }
  bool u64(uint64_t& out) {
    size_t start = i;
    uint64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      uint64_t d = static_cast<uint64_t>(s[i] - '0');
      // Tests before multiplying: with v = 1844674407370955161 a next digit of 5 gives UINT64_MAX
      // and passes, while 6 would wrap and is refused.
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
      ++i;
    }
    // Refuses an empty number and leading zeros: "0" passes, "07" does not. A sign fails here; a
    // fraction such as "1.5" reads as 1 and fails at the literal that follows.
    if (i == start || (s[start] == '0' && i - start > 1)) return false;
    out = v;
    return true;
  }
  bool u32(uint32_t& out) {
    uint64_t v = 0;
    if (!u64(v) || v > UINT32_MAX) return false;
    out = static_cast<uint32_t>(v);
    return true;
  }
  // A string with only the escapes the writer produces.
  bool str(std::string& out) {
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    out.clear();
    // Start of the plain bytes not yet copied. They are appended in one piece at the next escape
    // or at the closing quote.
    size_t run = i;
    bool ascii = true;
    for (;;) {
      if (i >= s.size()) return false;
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') break;
      // JSON does not allow raw control bytes inside a string; they must be escaped.
      if (c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      if (c != '\\') {
        ++i;
        continue;
      }
      out.append(s.substr(run, i - run));
      if (i + 1 >= s.size()) return false;
      switch (s[i + 1]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'b': out += '\b'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'u': {
          if (s.substr(i + 2, 2) != "00" || i + 5 >= s.size()) return false;
          auto hex = [](char h) { return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : -1; };
          int hi = hex(s[i + 4]);
          int lo = hex(s[i + 5]);
          if (hi < 0 || hi > 1 || lo < 0) return false;
          out += static_cast<char>(hi * 16 + lo);
          // Together with the 2 added after the switch this skips the 6 bytes of the escape.
          i += 4;
          break;
        }
        default: return false;
      }
      i += 2;
      run = i;
    }
    out.append(s.substr(run, i - run));
    ++i;
    // The UTF-8 check runs only if a byte above 0x7f was seen; the escapes accepted here add ASCII
    // only.
    return ascii || platform::is_valid_utf8(out);
  }
  bool nullable(std::optional<std::string>& out) {
    // Tried first because lit does not move on a mismatch, so a quoted string can still be read
    // from the same place.
    if (lit("null")) {
      out.reset();
      return true;
    }
    out.emplace();
    return str(*out);
  }
  bool entry(CatalogEntry& e) {
    CatalogObservation& o = e.observation;
    // Keys must come in exactly this order with no white space. The && chain stops at the first
    // mismatch and may leave e half filled, so the caller must discard it.
    return lit("{\"key\":") && str(e.key) && lit(",\"location\":") && str(e.location) &&
           lit(",\"observation\":{\"byteLength\":") && u64(o.byte_length) && lit(",\"modifiedNs\":") &&
           nullable(o.modified_ns) && lit(",\"fileIdentity\":") && nullable(o.file_identity) &&
           lit(",\"changeToken\":") && nullable(o.change_token) && lit("},\"verifiedFingerprint\":") &&
           str(e.verified_fingerprint) && lit(",\"assetId\":") && str(e.asset_id) &&
           lit(",\"verifiedByteLength\":") && u64(e.verified_byte_length) && lit(",\"verifiedAt\":") &&
           str(e.verified_at) && lit(",\"hashVersion\":") && str(e.hash_version) && lit("}");
  }
  // Only JSON white space may follow the record.
  bool end() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
    return i == s.size();
  }
};

}  // namespace

// The record kind is chosen by its opening literal. Once one matches no other kind can, so a later
// mismatch returns none at once. Values are not validated: any schema_version that fits 32 bits is
// accepted here.
std::optional<SegmentRecord> read_canonical_segment_line(std::string_view line) {
  Canonical c{line};
  if (c.lit("{\"kind\":\"upsert\",\"schema_version\":")) {
    SegmentUpsert u;
    if (c.u32(u.schema_version) && c.lit(",\"scan_id\":") && c.str(u.scan_id) && c.lit(",\"entry\":") &&
        c.entry(u.entry) && c.lit("}") && c.end())
      return SegmentRecord(std::move(u));
    return std::nullopt;
  }
  if (c.lit("{\"kind\":\"tombstone\",\"schema_version\":")) {
    SegmentTombstone t;
    if (c.u32(t.schema_version) && c.lit(",\"scan_id\":") && c.str(t.scan_id) && c.lit(",\"key\":") &&
        c.str(t.key) && c.lit("}") && c.end())
      return SegmentRecord(std::move(t));
    return std::nullopt;
  }
  if (c.lit("{\"kind\":\"complete_scan\",\"schema_version\":")) {
    SegmentCompleteScan k;
    if (c.u32(k.schema_version) && c.lit(",\"scan_id\":") && c.str(k.scan_id) && c.lit("}") && c.end())
      return SegmentRecord(std::move(k));
  }
  return std::nullopt;
}

// Checks form only; the ranges and token rules are left to validate_delta_binding.
Result<DeltaPersistentBinding, std::string> read_delta_binding_json(std::string_view text) {
  return records::read_text<DeltaPersistentBinding>(text);
}

// Optional fields are equal when both are absent or both hold the same text.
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

// Compares the compact text, which covers the kind and the fields at once without an operator for
// each record type; the cost is serialising both.
bool same_record(const SegmentRecord& a, const SegmentRecord& b) {
  return write_segment_record(a) == write_segment_record(b);
}

}  // namespace sv::facet_catalog_index
