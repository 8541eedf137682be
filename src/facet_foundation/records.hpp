// Result records of the Vault foundation commands and the marker document. Writers
// put every key in declared order, null for an absent value. Plain data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "facet_foundation/args.hpp"
#include "records/record.hpp"

namespace sv {

// version must be 1 and id must hold something other than white space, or read_sanctum_marker
// answers an error. The default of 1 lets a marker built in code carry the accepted version
// without setting it.
struct SanctumMarker {
  uint32_t version = 1;
  std::string id;
};

struct SanctumRebindTicket {
  uint64_t generation = 0;
  std::string vault_path;
};

struct SanctumRootsSnapshot {
  uint64_t generation = 0;
  std::string vault_path;
  std::vector<std::string> roots;
};

struct VaultIdentityResult {
  std::string vault_id;
};

struct FacetSha256Result {
  std::string sha256;
  uint64_t byte_length = 0;
};

struct FacetHashResult {
  std::string sha256;
  uint64_t byte_length = 0;
  FacetFileObservation observation_after;
};

// The order here has to stay in step with the words array of records::Enum<CommitDisposition>
// below, where Created pairs with "created" and IdempotentExisting with "idempotent_existing".
enum class CommitDisposition { Created, IdempotentExisting };

// disposition starts as Created, so code that finds the file already in place has to set
// IdempotentExisting itself.
struct FacetCommitResult {
  CommitDisposition disposition = CommitDisposition::Created;
  std::string final_vault_relative_path;
};

struct FacetVaultAuthorityOpenResult {
  std::string authority_session_id;
};

// An explicit specialization must be declared before the first use that would instantiate the
// template, so these descriptions sit in the header beside their structs, visible to each file
// that includes it.
template <>
struct records::Record<SanctumMarker> {
  static constexpr std::string_view name = "SanctumMarker";
  static constexpr bool deny_unknown = false;
  // These key strings are also written by hand in encode_sanctum_marker. Changing one here without
  // the other would make markers written by this program unreadable to it, since both keys are
  // required on reading.
  static constexpr auto fields = std::tuple{req("version", &SanctumMarker::version), req("id", &SanctumMarker::id)};
};

template <>
struct records::Record<SanctumRebindTicket> {
  static constexpr std::string_view name = "SanctumRebindTicket";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("generation", &SanctumRebindTicket::generation),
                                            req("vault_path", &SanctumRebindTicket::vault_path)};
};

template <>
struct records::Record<SanctumRootsSnapshot> {
  static constexpr std::string_view name = "SanctumRootsSnapshot";
  static constexpr bool deny_unknown = false;
  // The keys of this record and of SanctumRebindTicket keep the snake_case of the members, unlike
  // the command results below, whose multi-word keys are camelCase.
  static constexpr auto fields =
      std::tuple{req("generation", &SanctumRootsSnapshot::generation),
                 req("vault_path", &SanctumRootsSnapshot::vault_path), req("roots", &SanctumRootsSnapshot::roots)};
};

template <>
struct records::Record<VaultIdentityResult> {
  static constexpr std::string_view name = "VaultIdentityResult";
  static constexpr bool deny_unknown = false;
  // The key is a literal independent of the member name: vault_id is carried as "vaultId".
  // Renaming the member leaves the document unchanged, while editing the literal changes what
  // readers of the result see.
  static constexpr auto fields = std::tuple{req("vaultId", &VaultIdentityResult::vault_id)};
};

template <>
struct records::Record<FacetSha256Result> {
  static constexpr std::string_view name = "FacetSha256Result";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("sha256", &FacetSha256Result::sha256), req("byteLength", &FacetSha256Result::byte_length)};
};

template <>
struct records::Record<FacetHashResult> {
  static constexpr std::string_view name = "FacetHashResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("sha256", &FacetHashResult::sha256), req("byteLength", &FacetHashResult::byte_length),
                 req("observationAfter", &FacetHashResult::observation_after)};
};

template <>
struct records::Enum<CommitDisposition> {
  static constexpr std::string_view name = "CommitDisposition";
  // The array size is fixed at 2, so a new enumerator needs both a larger size and a word at the
  // matching position.
  static constexpr std::array<std::string_view, 2> words{"created", "idempotent_existing"};
};

template <>
struct records::Record<FacetCommitResult> {
  static constexpr std::string_view name = "FacetCommitResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("disposition", &FacetCommitResult::disposition),
                 req("finalVaultRelativePath", &FacetCommitResult::final_vault_relative_path)};
};

template <>
struct records::Record<FacetVaultAuthorityOpenResult> {
  static constexpr std::string_view name = "FacetVaultAuthorityOpenResult";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("authoritySessionId", &FacetVaultAuthorityOpenResult::authority_session_id)};
};

}  // namespace sv
