// Records shared by several subsystems: the capability error of the Vault and
// audio commands, the index readiness word and its one-member record.
#pragma once

#include <optional>
#include <string>

#include "records/record.hpp"

namespace sv {

// {error_code, message, details}; `details` is left out when absent.
struct CapabilityError {
  std::string error_code;  // "AdapterError", "InvalidRequest" or "SovereignDataViolation"
  std::string message;
  std::optional<json::Value> details;

  // The reply value: members in ascending key order (details, error_code, message).
  json::Value to_value() const;
  // Declared order: error_code, message, details (when present).
  std::string to_json() const;
};

CapabilityError adapter_error(std::string message);
CapabilityError invalid_request_error(std::string message);
CapabilityError sovereign_data_violation_error(std::string message);

enum class IndexReadiness { Ready, NotOpen, Missing, Corrupt, PermissionDenied, Unavailable };

template <>
struct records::Enum<IndexReadiness> {
  static constexpr std::string_view name = "IndexReadiness";
  static constexpr std::array<std::string_view, 6> words{"ready",   "not-open",          "missing",
                                                          "corrupt", "permission-denied", "unavailable"};
};

struct IndexStatusMember {
  IndexReadiness status = IndexReadiness::Unavailable;
};

template <>
struct records::Record<IndexStatusMember> {
  static constexpr std::string_view name = "IndexStatusMember";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{req("status", &IndexStatusMember::status)};
};

// The float vector: a JSON array of numbers, each to the nearest f32.
inline records::ReadResult<std::vector<float>> read_float_vector(const json::Value& v) {
  return records::Reader<std::vector<float>>::read(v);
}

}  // namespace sv
