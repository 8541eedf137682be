// Records the catalog commands read as arguments: the session kind, the catalog
// entry with its observation, and the two operation unions (tag "kind", written
// first, found anywhere when read). Unknown keys are skipped. The reader checks
// types only; the catalog checks the values. Plain data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "records/record.hpp"

namespace sv::facet_catalog_index {

// The enumerators stand in the same order as the words of Enum<CatalogAccess> below, "writer" then
// "reader", so both lists have to change together.
enum class CatalogAccess { Writer, Reader };

// All four keys must be present; the three texts may be null.
struct CatalogObservation {
  uint64_t byte_length = 0;
  std::optional<std::string> modified_ns;
  std::optional<std::string> file_identity;
  std::optional<std::string> change_token;
};

// The two byte lengths are separate values: observation.byte_length belongs to the observation,
// verified_byte_length to the verified fields. Reading copies both as given and does not compare
// them.
struct CatalogEntry {
  std::string key;
  std::string location;
  CatalogObservation observation;
  std::string verified_fingerprint;
  std::string asset_id;
  uint64_t verified_byte_length = 0;
  std::string verified_at;
  std::string hash_version;
};

// The key travels inside the entry, so the JSON nests it: {"kind":"upsert","entry":{"key":...}}.
// The other two operations carry their key next to "kind".
struct CatalogUpsertOp {
  CatalogEntry entry;
};
struct CatalogObserveOp {
  std::string key;
};
// Has the same member as CatalogObserveOp but must stay a type of its own: Record is specialised
// by type, and each operation union admits just one of the two.
struct CatalogTombstoneOp {
  std::string key;
};

// Variants in word order: "upsert", "observe".
using CheckpointOperation = std::variant<CatalogUpsertOp, CatalogObserveOp>;
// Variants in word order: "upsert", "tombstone".
using DeltaOperation = std::variant<CatalogUpsertOp, CatalogTombstoneOp>;

}  // namespace sv::facet_catalog_index

namespace sv {

using facet_catalog_index::CatalogAccess;
using facet_catalog_index::CatalogEntry;
using facet_catalog_index::CatalogObservation;
using facet_catalog_index::CatalogObserveOp;
using facet_catalog_index::CatalogTombstoneOp;
using facet_catalog_index::CatalogUpsertOp;
using facet_catalog_index::CheckpointOperation;
using facet_catalog_index::DeltaOperation;

template <>
struct records::Enum<CatalogAccess> {
  static constexpr std::string_view name = "CatalogAccess";
  static constexpr std::array<std::string_view, 2> words{"writer", "reader"};
};

// The quoted names are the JSON keys and the member pointers say where the values go. A member can
// be renamed freely, while changing a quoted name changes the format. `req` also covers the
// optional members: null is a value for them, a missing key is an error.
template <>
struct records::Record<CatalogObservation> {
  static constexpr std::string_view name = "CatalogObservation";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      req("byteLength", &CatalogObservation::byte_length), req("modifiedNs", &CatalogObservation::modified_ns),
      req("fileIdentity", &CatalogObservation::file_identity), req("changeToken", &CatalogObservation::change_token)};
};

// The observation member is a record itself and relies on the specialisation above. An explicit
// specialisation has to be declared before its first use, so keep this order.
template <>
struct records::Record<CatalogEntry> {
  static constexpr std::string_view name = "CatalogEntry";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      req("key", &CatalogEntry::key),
      req("location", &CatalogEntry::location),
      req("observation", &CatalogEntry::observation),
      req("verifiedFingerprint", &CatalogEntry::verified_fingerprint),
      req("assetId", &CatalogEntry::asset_id),
      req("verifiedByteLength", &CatalogEntry::verified_byte_length),
      req("verifiedAt", &CatalogEntry::verified_at),
      req("hashVersion", &CatalogEntry::hash_version)};
};

// "kind" is not listed as a field. write_tagged derives it from the variant's index, and
// read_alternative names it to read_object as the tag.
template <>
struct records::Record<CatalogUpsertOp> {
  static constexpr std::string_view name = "CatalogUpsertOp";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("entry", &CatalogUpsertOp::entry)};
};

template <>
struct records::Record<CatalogObserveOp> {
  static constexpr std::string_view name = "CatalogObserveOp";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("key", &CatalogObserveOp::key)};
};

template <>
struct records::Record<CatalogTombstoneOp> {
  static constexpr std::string_view name = "CatalogTombstoneOp";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("key", &CatalogTombstoneOp::key)};
};

namespace catalog_detail {

// Reads a union whose alternatives are listed in the order of `words`.
template <class U, size_t N, size_t I = 0>
records::ReadResult<U> read_alternative(std::string_view word, const std::array<std::string_view, N>& words,
                                    const json::Value& obj) {
  // Tries the words one by one at compile-time index I. With DeltaOperation and "tombstone", I = 0
  // compares against "upsert" and recurses, then I = 1 matches and a CatalogTombstoneOp is read.
  // The constexpr test ends the recursion at I == N, so variant_alternative_t is never formed with
  // an index past the last alternative.
  if constexpr (I < N) {
    if (word != words[I]) return read_alternative<U, N, I + 1>(word, words, obj);
    auto r = records::read_object<std::variant_alternative_t<I, U>>(obj, "kind");
    // The failed result is typed for the alternative, so its error is moved into a new failure of
    // the union's type.
    if (!r) return fail(std::move(r).error());
    // Built by index rather than by type, so the variant's index equals the word's position, which
    // write_tagged relies on in the other direction.
    return U(std::in_place_index<I>, std::move(r).value());
  } else {
    // Reached when the word equals none of the N words; the error gets the full list and the
    // object's position.
    return fail(records::unknown_variant(word, words.data(), N, obj.pos()));
  }
}

// Writes "kind" first, then the variant's members.
template <class U, size_t N>
void write_tagged(json::Writer& w, const U& u, const std::array<std::string_view, N>& words) {
  // A CatalogObserveOp with key "a" sits at index 1 of CheckpointOperation and comes out as
  // {"kind":"observe","key":"a"}. The lambda is instantiated once per alternative, and A selects
  // the field list to walk.
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        w.begin_object();
        w.key("kind");
        w.string(words[u.index()]);
        records::detail::for_each_field<A>([&](const auto& f, auto) {
          using M = typename std::remove_reference_t<decltype(f)>::Member;
          w.key(f.key);
          // Emit is chosen by the member's own type, so a text and a nested CatalogEntry go
          // through the same line.
          records::Emit<M>::write(w, alt.*(f.member));
        });
        w.end_object();
      },
      u);
}

}  // namespace catalog_detail

template <>
struct records::Reader<CheckpointOperation> {
  // Must match the variant's alternatives in number and order, because both directions pair them
  // by index. Swapping two words here would still compile but would read each operation as the
  // other.
  static constexpr std::array<std::string_view, 2> words{"upsert", "observe"};
  static std::string expected() { return "internally tagged enum CheckpointOperation"; }
  static ReadResult<CheckpointOperation> read(const json::Value& v) {
    return read_tagged<CheckpointOperation>(v, "CheckpointOperation", words, [](std::string_view w, const json::Value& o) {
      return catalog_detail::read_alternative<CheckpointOperation>(w, words, o);
    });
  }
};

// Differs from the checkpoint reader in its second word: "observe" has no alternative here and is
// refused as unknown, just as "tombstone" is for a checkpoint.
template <>
struct records::Reader<DeltaOperation> {
  static constexpr std::array<std::string_view, 2> words{"upsert", "tombstone"};
  static std::string expected() { return "internally tagged enum DeltaOperation"; }
  static ReadResult<DeltaOperation> read(const json::Value& v) {
    return read_tagged<DeltaOperation>(v, "DeltaOperation", words, [](std::string_view w, const json::Value& o) {
      return catalog_detail::read_alternative<DeltaOperation>(w, words, o);
    });
  }
};

// Takes the words from the Reader specialisation instead of repeating them, so what is written can
// be read back under the same names.
template <>
struct records::Emit<CheckpointOperation> {
  static void write(json::Writer& w, const CheckpointOperation& op) {
    catalog_detail::write_tagged(w, op, Reader<CheckpointOperation>::words);
  }
};

template <>
struct records::Emit<DeltaOperation> {
  static void write(json::Writer& w, const DeltaOperation& op) {
    catalog_detail::write_tagged(w, op, Reader<DeltaOperation>::words);
  }
};

}  // namespace sv
