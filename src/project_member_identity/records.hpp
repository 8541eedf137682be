// Answer records of the project-member commands, written with snake_case keys in
// declared order, every key always present (absent values as null). Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace sv::project_member_identity {

// One member file as observed: size and modification time. `file_identity` and
// `change_token` are always null here.
struct ProjectMemberObservation {
  uint64_t byte_length = 0;
  std::optional<std::string> modified_ns;  // decimal nanoseconds since 1970; null before it
  std::optional<std::string> file_identity;
  std::optional<std::string> change_token;
  bool operator==(const ProjectMemberObservation&) const = default;
};

struct ProjectMemberFingerprint {
  std::string content_hash;  // 64 lowercase hex digits
  ProjectMemberObservation observation;
};

// One element of the answer of project_member_resolve_hashes.
struct ProjectMemberHashResolution {
  std::string key;
  std::string status;                                   // "none", "unique" or "ambiguous"
  std::optional<std::string> path;                      // "unique" only: Vault-relative, "/" separators
  std::optional<ProjectMemberObservation> observation;  // "unique" only
};

}  // namespace sv::project_member_identity

namespace sv::records {

template <>
struct Record<project_member_identity::ProjectMemberObservation> {
  using T = project_member_identity::ProjectMemberObservation;
  static constexpr std::string_view name = "ProjectMemberObservation";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("byte_length", &T::byte_length), opt("modified_ns", &T::modified_ns),
                                            opt("file_identity", &T::file_identity),
                                            opt("change_token", &T::change_token)};
};

template <>
struct Record<project_member_identity::ProjectMemberFingerprint> {
  using T = project_member_identity::ProjectMemberFingerprint;
  static constexpr std::string_view name = "ProjectMemberFingerprint";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("content_hash", &T::content_hash), req("observation", &T::observation)};
};

template <>
struct Record<project_member_identity::ProjectMemberHashResolution> {
  using T = project_member_identity::ProjectMemberHashResolution;
  static constexpr std::string_view name = "ProjectMemberHashResolution";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("key", &T::key), req("status", &T::status), opt("path", &T::path),
                                            opt("observation", &T::observation)};
};

}  // namespace sv::records
