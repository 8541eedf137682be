// Records the embedding store commands read as arguments: one vector of a file,
// the shared part and the chunks of a chunked write, and a per-modality search
// quota. snake_case keys; unknown keys are skipped; texts are kept as sent.
// Plain data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.hpp"

namespace sv {

// A sender of an unchunked file can leave out the chunk keys: the record then carries sequence 0
// and no time range, page or frame.
struct VectorRecord {
  std::string file_path;
  std::string content_hash;
  std::vector<float> vector;
  std::string model_id;
  std::string vault_namespace;
  std::string embedded_at;
  // The 0 only initialises a fresh object. The field list below marks token_count as required, so
  // a message without it does not fall back to 0.
  int64_t token_count = 0;
  std::string media_type;
  std::optional<std::string> mime_type;
  int64_t chunk_seq = 0;
  // Empty means the sender gave no position, which stays distinct from a real 0 such as a chunk
  // that starts at 0 ms.
  std::optional<uint64_t> chunk_start_ms;
  std::optional<uint64_t> chunk_end_ms;
  std::optional<uint32_t> chunk_page;
  std::optional<uint64_t> chunk_frame;
};

// The file-level half of VectorRecord, without the vector and the chunk position. It is sent once
// per write, so the chunks of one call cannot disagree on path, hash, model or namespace.
struct ChunkedUpsertBase {
  std::string file_path;
  std::string content_hash;
  std::string model_id;
  std::string vault_namespace;
  std::string embedded_at;
  int64_t token_count = 0;
  std::string media_type;
  std::optional<std::string> mime_type;
};

// One chunk of a chunked write; its sequence number is its position in the list.
struct ChunkVector {
  std::vector<float> vector;
  std::optional<uint64_t> chunk_start_ms;
  std::optional<uint64_t> chunk_end_ms;
  std::optional<uint32_t> chunk_page;
  std::optional<uint64_t> chunk_frame;
};

struct ModalityQuota {
  std::string media_type;
  records::Usize top_k;
};

template <>
struct records::Record<VectorRecord> {
  // Must be unique among the records: TsDeclarations claims interfaces by this name, and a second
  // record using it would find it claimed and never have its own members written.
  static constexpr std::string_view name = "VectorRecord";
  static constexpr bool deny_unknown = false;
  // Binds each wire key to its member. TsType prints the interface in this order, for example
  // vector: number[] for a required key and chunk_seq?: number for a defaulted one. Renaming a
  // member changes nothing for senders; changing a key string does.
  static constexpr auto fields = std::tuple{
      req("file_path", &VectorRecord::file_path),
      req("content_hash", &VectorRecord::content_hash),
      req("vector", &VectorRecord::vector),
      req("model_id", &VectorRecord::model_id),
      req("vault_namespace", &VectorRecord::vault_namespace),
      req("embedded_at", &VectorRecord::embedded_at),
      req("token_count", &VectorRecord::token_count),
      req("media_type", &VectorRecord::media_type),
      opt("mime_type", &VectorRecord::mime_type),
      dflt("chunk_seq", &VectorRecord::chunk_seq, +[] { return int64_t{0}; }),
      dflt("chunk_start_ms", &VectorRecord::chunk_start_ms, +[] { return std::optional<uint64_t>{}; }),
      dflt("chunk_end_ms", &VectorRecord::chunk_end_ms, +[] { return std::optional<uint64_t>{}; }),
      dflt("chunk_page", &VectorRecord::chunk_page, +[] { return std::optional<uint32_t>{}; }),
      dflt("chunk_frame", &VectorRecord::chunk_frame, +[] { return std::optional<uint64_t>{}; })};
};

template <>
struct records::Record<ChunkedUpsertBase> {
  static constexpr std::string_view name = "ChunkedUpsertBase";
  static constexpr bool deny_unknown = false;
  // These keys are spelled as in VectorRecord; change both lists together, or the two kinds of
  // write stop accepting the same file-level keys.
  static constexpr auto fields = std::tuple{
      req("file_path", &ChunkedUpsertBase::file_path),
      req("content_hash", &ChunkedUpsertBase::content_hash),
      req("model_id", &ChunkedUpsertBase::model_id),
      req("vault_namespace", &ChunkedUpsertBase::vault_namespace),
      req("embedded_at", &ChunkedUpsertBase::embedded_at),
      req("token_count", &ChunkedUpsertBase::token_count),
      req("media_type", &ChunkedUpsertBase::media_type),
      opt("mime_type", &ChunkedUpsertBase::mime_type)};
};

template <>
struct records::Record<ChunkVector> {
  static constexpr std::string_view name = "ChunkVector";
  // A chunk sent with a chunk_seq key is accepted, but the key has no field here and is skipped:
  // the list position decides.
  static constexpr bool deny_unknown = false;
  static constexpr auto fields = std::tuple{
      req("vector", &ChunkVector::vector),
      dflt("chunk_start_ms", &ChunkVector::chunk_start_ms, +[] { return std::optional<uint64_t>{}; }),
      dflt("chunk_end_ms", &ChunkVector::chunk_end_ms, +[] { return std::optional<uint64_t>{}; }),
      dflt("chunk_page", &ChunkVector::chunk_page, +[] { return std::optional<uint32_t>{}; }),
      dflt("chunk_frame", &ChunkVector::chunk_frame, +[] { return std::optional<uint64_t>{}; })};
};

template <>
struct records::Record<ModalityQuota> {
  static constexpr std::string_view name = "ModalityQuota";
  static constexpr bool deny_unknown = false;
  static constexpr auto fields =
      std::tuple{req("media_type", &ModalityQuota::media_type), req("top_k", &ModalityQuota::top_k)};
};

}  // namespace sv
