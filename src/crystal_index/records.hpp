// Result records of the crystal index and their compact JSON writers (members in
// the order the interface reads them; absent optionals are written as null).
// Plain data: no locking, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/reply_type.hpp"
#include "records/record.hpp"

namespace sv {

// One row of the crystal_index table in memory: upsert_crystal_entry stores it and
// read_crystal_entry_row builds it back. file_path changes form on the way. It is stored as the
// key relative to the Vault root and comes back joined under that root, so code comparing an entry
// with its stored copy must compare paths in the same form.
struct CrystalEntry {
  std::string file_path;
  std::string revision_marker;
  std::string crystal_type;
  std::string status;
  // Bound as a double into a REAL column and narrowed on reading; widening a float is exact, so an
  // ordinary value survives the round trip unchanged.
  float confidence = 0.5f;
  std::vector<std::string> domain;
  // Tokens, not paths. Duplicates and empty strings stay in this list and in its JSON column,
  // while crystal_edge gets one row per distinct non-empty token.
  std::vector<std::string> connections;
  std::string sarv_id;
  std::vector<std::string> lineage_parents;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::string lineage_source;
  std::string original_file;
  std::string origin_source;

  // Memberwise and exact: confidence is compared without a tolerance, and the order within the
  // three lists counts.
  bool operator==(const CrystalEntry&) const = default;
};

template <>
struct records::Record<CrystalEntry> {
  static constexpr std::string_view name = "CrystalEntry";
  static constexpr bool deny_unknown = false;
  // The pairs tie a written name to a member by hand, so a member added to the struct stays out of
  // the record until it gets a pair here. The order of the pairs is independent of the struct's
  // own order.
  static constexpr auto fields = std::tuple{
      req("file_path", &CrystalEntry::file_path),
      req("revision_marker", &CrystalEntry::revision_marker),
      req("crystal_type", &CrystalEntry::crystal_type),
      req("status", &CrystalEntry::status),
      req("confidence", &CrystalEntry::confidence),
      req("domain", &CrystalEntry::domain),
      req("connections", &CrystalEntry::connections),
      req("sarv_id", &CrystalEntry::sarv_id),
      req("lineage_parents", &CrystalEntry::lineage_parents),
      req("title", &CrystalEntry::title),
      req("created_at", &CrystalEntry::created_at),
      req("updated_at", &CrystalEntry::updated_at),
      req("lineage_source", &CrystalEntry::lineage_source),
      req("original_file", &CrystalEntry::original_file),
      req("origin_source", &CrystalEntry::origin_source)};
};

struct CrystalLink {
  std::string token;
  std::optional<std::string> file_path;
  std::optional<std::string> title;

  bool operator==(const CrystalLink&) const = default;
};

template <>
struct records::Record<CrystalLink> {
  static constexpr std::string_view name = "CrystalLink";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("token", &CrystalLink::token),
                                            opt("file_path", &CrystalLink::file_path),
                                            opt("title", &CrystalLink::title)};
};

// Neither list is optional, so an entry without links has empty lists rather than absent ones.
struct CrystalAdjacency {
  std::string file_path;
  std::string basename;
  std::vector<CrystalLink> forward;
  std::vector<CrystalLink> reverse;
};

template <>
struct records::Record<CrystalAdjacency> {
  static constexpr std::string_view name = "CrystalAdjacency";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      req("file_path", &CrystalAdjacency::file_path), req("basename", &CrystalAdjacency::basename),
      req("forward", &CrystalAdjacency::forward), req("reverse", &CrystalAdjacency::reverse)};
};

// The three counters are independent fields; nothing here makes indexed and skipped add up to
// total_files, so the code that fills them has to keep them consistent.
struct CrystalBuildStats {
  uint64_t indexed = 0;
  uint64_t skipped = 0;
  uint64_t total_files = 0;
};

template <>
struct records::Record<CrystalBuildStats> {
  static constexpr std::string_view name = "CrystalBuildStats";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("indexed", &CrystalBuildStats::indexed),
                                            req("skipped", &CrystalBuildStats::skipped),
                                            req("total_files", &CrystalBuildStats::total_files)};
};

// The counts are 32-bit, unlike those of CrystalBuildStats; a 64-bit value assigned here wraps
// past 4294967295.
struct CrystalDomainSummary {
  uint32_t total = 0;
  uint32_t domains = 0;
  uint32_t today = 0;
};

template <>
struct records::Record<CrystalDomainSummary> {
  static constexpr std::string_view name = "CrystalDomainSummary";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("total", &CrystalDomainSummary::total),
                                            req("domains", &CrystalDomainSummary::domains),
                                            req("today", &CrystalDomainSummary::today)};
};

// Written as the two-element array [domain, count].
struct CrystalDomainCount {
  std::string domain;
  uint32_t count = 0;

  bool operator==(const CrystalDomainCount&) const = default;
};

template <>
struct records::Emit<CrystalDomainCount> {
  // With no member names in the output, position alone tells the two values apart: {"ai", 3}
  // becomes ["ai",3]. The order must stay in step with describe and mismatch below.
  static void write(json::Writer& w, const CrystalDomainCount& c) {
    w.begin_array();
    w.string(c.domain);
    w.u64(c.count);
    w.end_array();
  }
};

// The same pair as the interface's contract spells and checks it.
template <>
struct dispatch::TsType<CrystalDomainCount> {
  // The pair is spelled inline and needs no named declaration, so the declarations argument goes
  // unused.
  static std::string describe(dispatch::TsDeclarations&) { return "[string, number]"; }
};
template <>
struct dispatch::Shape<CrystalDomainCount> {
  // Returns an empty string when the value fits, else a description of the fault; `at` is the path
  // of the value and gains the element's index.
  static std::string mismatch(const json::Value& v, const std::string& at) {
    // The size test has to come before items()[0] and items()[1], which would reach past the end
    // of a shorter array.
    if (!v.is_array() || v.size() != 2) return dispatch::detail::shape_fault(at, "a [domain, count] pair", v);
    std::string fault = dispatch::Shape<std::string>::mismatch(v.items()[0], at + "[0]");
    // The first fault wins: for [5, "a"] the domain's fault is returned and the count isn't looked
    // at.
    return fault.empty() ? dispatch::Shape<uint32_t>::mismatch(v.items()[1], at + "[1]") : fault;
  }
};

struct CrystalIndexHealth {
  bool bootstrapped = true;
  std::string db_path;
  uint64_t count = 0;
  // Absent means no seal is recorded, which is also how read_integrity_seal reports a missing row.
  std::optional<std::string> integrity_seal;
  bool logic_version_stale = false;
};

template <>
struct records::Record<CrystalIndexHealth> {
  static constexpr std::string_view name = "CrystalIndexHealth";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      req("bootstrapped", &CrystalIndexHealth::bootstrapped), req("db_path", &CrystalIndexHealth::db_path),
      req("count", &CrystalIndexHealth::count), opt("integrity_seal", &CrystalIndexHealth::integrity_seal),
      req("logic_version_stale", &CrystalIndexHealth::logic_version_stale)};
};

// Two lists carry paths, while skipped and missing files are given as numbers, so their paths
// can't be recovered from this record.
struct CrystalPlanScan {
  std::vector<std::string> needs_work;
  std::vector<std::string> stale_paths;
  uint32_t stat_skipped = 0;
  uint32_t missing = 0;
};

template <>
struct records::Record<CrystalPlanScan> {
  static constexpr std::string_view name = "CrystalPlanScan";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      req("needs_work", &CrystalPlanScan::needs_work), req("stale_paths", &CrystalPlanScan::stale_paths),
      req("stat_skipped", &CrystalPlanScan::stat_skipped), req("missing", &CrystalPlanScan::missing)};
};

}  // namespace sv
