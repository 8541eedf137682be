/*
 * Commits a list of upserts and tombstones as one delta segment, without a writer session. The
 * request is checked first, then the folder's writer lock is taken, and the files follow in a
 * fixed order: binding, tail, segment and, for a new generation, CURRENT. The binding's revision
 * goes into the record, so the binding must be written before the record is built. state.mu is
 * held for the whole command.
 */
#include "facet_catalog_index/catalog.hpp"
#include "facet_catalog_index/internal.hpp"

namespace sv::facet_catalog_index {

using namespace detail;

CatalogResult<CatalogDeltaResult> commit_catalog_delta(platform::Env& env, const std::string& app_data_dir,
                                                       FacetCatalogIndexState& state,
                                                       const FacetVaultAuthorityState& authorities,
                                                       const std::string& authority_id,
                                                       const std::string& runtime_epoch,
                                                       const std::vector<DeltaOperation>& operations) {
  auto guard = state.mu.lock();
  auto root = resolve_catalog_authority(authorities, authority_id);
  if (!root) return fail(root.error());
  auto ids = authorities.sessions_for_root(*root);
  std::set<std::string> open_ids(ids.begin(), ids.end());
  // The committing session is added explicitly, so it counts as open even if the lookup by root
  // did not return it.
  open_ids.insert(authority_id);
  // The epoch and the operations are checked before catalog_folder, which creates directories, so
  // a malformed request leaves nothing on disk.
  if (!is_opaque_token(runtime_epoch)) return fail(CatalogCode::InvalidRequest);
  auto summary = validate_delta_operations(operations);
  if (!summary) return fail(summary.error());
  auto folder = catalog_folder(env, *root, app_data_dir);
  if (!folder) return fail(folder.error());
  // An open writer session in this state refuses the delta before the folder's lock is asked for.
  if (writer_session_for_folder(state, *folder)) return fail(CatalogCode::WriterBusy);
  auto lock = acquire_catalog_writer_lock(env, *folder);  // closed when the command ends
  if (!lock) return fail(lock.error());

  auto binding = write_delta_binding(env, *folder, authority_id, open_ids, runtime_epoch);
  if (!binding) return fail(binding.error());

  auto current = read_current_generation(env, *folder);
  if (!current) return fail(current.error());
  const bool new_generation = !current->has_value();
  const std::string generation_id = new_generation ? new_catalog_token() : **current;
  uint64_t n = 1;
  if (!new_generation) {
    auto t = read_tail(env, *folder, generation_id);
    if (!t) return fail(t.error());
    // The tail is the number of the next segment. Stopping here keeps n + 1, written below, within
    // kMaxSafeInteger.
    if (*t >= kMaxSafeInteger) return fail(CatalogCode::Corrupt);
    n = *t;
  }

  SegmentRecord record = SegmentDelta{1, binding->binding.schema_version, binding->binding.revision, authority_id,
                                      runtime_epoch, operations};
  auto line = encode_delta_record(record, summary->json_bytes);
  if (!line) return fail(line.error());
  auto dir = generation_dir(*folder, generation_id);
  if (!dir) return fail(dir.error());
  SV_TRY(create_generation_dir(env, *dir));
  // The tail moves before the segment exists: a tail of 7 becomes 8, then segment 7 is written. If
  // that write fails, number 7 is used up and the next delta takes 8, so it never writes over a
  // partial file.
  auto tail = write_tail(env, *folder, generation_id, n + 1);
  if (!tail) return fail(tail.error());
  auto path = segment_path(*folder, generation_id, n);
  if (!path) return fail(path.error());
  auto seg = write_catalog_file_durably(env, *path, *line, false);
  if (!seg) return fail(seg.error());
  uint64_t current_bytes = 0;
  // CURRENT comes last, so it names a new generation only once its first segment has been written.
  // An existing generation is already named and adds 0 bytes here.
  if (new_generation) {
    auto cur = publish_current_generation(env, *folder, generation_id);
    if (!cur) return fail(cur.error());
    current_bytes = *cur;
  }

  CatalogDeltaResult out;
  out.metrics.checkpoint_count = 1;
  out.metrics.content_segments_written = 1;
  out.metrics.serialized_operation_bytes = summary->json_bytes;
  // Counts the bytes of each file written by the command, while serialized_operation_bytes covers
  // the operations list alone.
  out.metrics.index_bytes_written = binding->bytes_written + *tail + *seg + current_bytes;
  out.metrics.tombstone_count = summary->tombstones;
  // 3 upserts and 2 tombstones give 5, the length of the list, since each operation is one or the
  // other.
  out.operation_count = summary->upserts + summary->tombstones;
  out.upsert_count = summary->upserts;
  out.tombstone_count = summary->tombstones;
  return out;
}

}  // namespace sv::facet_catalog_index
