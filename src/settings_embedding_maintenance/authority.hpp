// The operations of the embedding maintenance authority: the runtime epoch,
// context generation and bind-phase state machine, the token checks, and the
// token-checked store operations. Writes hold the operation mutex from start to
// end; the two reads run without it and check the context again afterwards.
// Every failure is one of the three codes below. Any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embedding_local/args.hpp"
#include "embedding_local/embedding_state.hpp"
#include "embedding_local/records.hpp"
#include "platform/env.hpp"
#include "platform/result.hpp"
#include "settings_embedding_maintenance/args.hpp"
#include "settings_embedding_maintenance/authority_state.hpp"

namespace sv::settings_embedding_maintenance {

inline constexpr std::string_view kUnavailable = "embedding-maintenance-unavailable";
inline constexpr std::string_view kStale = "vault-context-stale";
inline constexpr std::string_view kOperationFailed = "embedding-maintenance-operation-failed";

using Token = EmbeddingMaintenanceAuthorityToken;
template <class T>
using CodeResult = Result<T, std::string>;
using Code = Result<void, std::string>;

// UUID text: 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in
// braces, or after "urn:uuid:"; either letter case.
bool parses_as_uuid(std::string_view s);
// Same components ("/" separates; repeated separators, a trailing separator and
// "." do not count; letter case matters).
bool paths_equal(std::string_view a, std::string_view b);
// `path` has `root`'s components as its leading ones and no ".." component.
bool path_under(std::string_view path, std::string_view root);
// Nothing when the token matches the authority, else kStale.
std::optional<std::string> vault_context_stale_code(const EmbeddingMaintenanceAuthority& authority, const Token& token);

Code maintenance_start_runtime(EmbeddingMaintenanceAuthorityState& s, const std::string& runtime_epoch);
Code maintenance_begin_rebind(EmbeddingMaintenanceAuthorityState& s, const std::string& runtime_epoch,
                              uint64_t context_generation);
Code maintenance_finish_rebind(EmbeddingMaintenanceAuthorityState& s, EmbeddingState& embedding, const Token& token,
                               const std::string& vault_path);
// Never fails; another epoch changes nothing.
void maintenance_mark_unavailable(EmbeddingMaintenanceAuthorityState& s, const std::string& runtime_epoch);

// The bound Vault path, when the token matches and the phase is ready.
CodeResult<std::string> check_maintenance_token(EmbeddingMaintenanceAuthorityState& s, const Token& token);
// Only the token match; the phase is not looked at.
Code maintenance_index_status(EmbeddingMaintenanceAuthorityState& s, const Token& token);

// The two halves of a guarded open (the gate of embedding_open_vault).
CodeResult<std::string> maintenance_open_check(EmbeddingMaintenanceAuthorityState& s, EmbeddingState& embedding,
                                               const Token& token);
Code maintenance_open_commit(EmbeddingMaintenanceAuthorityState& s, EmbeddingState& embedding, const Token& token,
                             const std::string& ticket, std::unique_ptr<embedding_local::EmbeddingStore> store);

Code maintenance_clear_stat(EmbeddingMaintenanceAuthorityState& s, EmbeddingState& embedding, const Token& token);
Code maintenance_record_stat_native(platform::Env& env, EmbeddingMaintenanceAuthorityState& s,
                                    EmbeddingState& embedding, const Token& token, const std::string& file_path,
                                    const std::string& content_hash);
CodeResult<EmbeddingOutcome> maintenance_upsert(EmbeddingMaintenanceAuthorityState& s, EmbeddingState& embedding,
                                                const Token& token, const VectorRecord& record, bool deleted);
CodeResult<EmbeddingOutcome> maintenance_upsert_chunked(EmbeddingMaintenanceAuthorityState& s,
                                                        EmbeddingState& embedding, const Token& token,
                                                        const ChunkedUpsertBase& base,
                                                        const std::vector<ChunkVector>& chunks);
CodeResult<bool> maintenance_check_skip(EmbeddingMaintenanceAuthorityState& s, EmbeddingState& embedding,
                                        const Token& token, const std::string& file_path,
                                        const std::string& content_hash);
CodeResult<EmbeddingPlanScan> maintenance_plan_scan(platform::Env& env, EmbeddingMaintenanceAuthorityState& s,
                                                    EmbeddingState& embedding, const Token& token,
                                                    const std::vector<std::string>& file_paths);

}  // namespace sv::settings_embedding_maintenance
