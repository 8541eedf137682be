// The assistant's recall: the safety projection that makes every hit path
// Vault-relative (dropping hits whose paths cannot be made so) and the AI
// wording of recall errors. Pure computations on the response; no lock, no file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "cfp/records.hpp"
#include "platform/result.hpp"

namespace sv::cfp {

enum class DropReason { OutsideVault, EmptyPath, UnsafeSegment };

struct ProjectionCounters {
  uint64_t invalid_root = 0;
  uint64_t outside_vault = 0;
  uint64_t empty_path = 0;
  uint64_t unsafe_segment = 0;
  uint64_t dropped_hits = 0;
};

bool is_clean_path(std::string_view path, bool absolute);
Result<std::string, DropReason> project_hit_path(std::string_view root, std::string_view path);
RecallError ai_recall_error(const RecallError& e);
void log_ai_projection_drops(const ProjectionCounters& c);
Result<RecallResponse, RecallError> ai_safety_projection(RecallResponse response, std::string_view vault_path);

}  // namespace sv::cfp
