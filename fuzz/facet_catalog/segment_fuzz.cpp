// The segment reader: bytes of one segment file to its records, with every
// check of a stored segment. Accepted bytes write back to a segment that reads
// as the same records and writes back byte for byte (the canonical form is a
// fixed point); reading never changes the file, accepted or refused. The fast
// reader of canonical lines never disagrees with the general reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "facet_catalog_index/store.hpp"
#include "support.hpp"

using namespace sv::facet_catalog_index;

namespace {

std::string write_back(const std::vector<SegmentRecord>& records) {
  if (records.size() == 1 && std::holds_alternative<SegmentDelta>(records[0])) {
    auto bytes = validate_delta_operations(std::get<SegmentDelta>(records[0]).operations);
    if (!bytes) std::abort();
    auto line = encode_delta_record(records[0], bytes->json_bytes);
    if (!line) std::abort();
    return *line;
  }
  auto out = encode_segment_records(records);
  if (!out) std::abort();
  return *out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The fast reader of the catalogue's own lines agrees with the general one.
  if (auto fast = read_canonical_segment_line(bytes)) {
    auto general = sv::records::read_text<SegmentRecord>(bytes);
    if (!general || !same_record(*fast, *general)) std::abort();
  }
  auto read = parse_catalog_segment(bytes);
  if (read) {
    const std::string written = write_back(*read);
    auto again = parse_catalog_segment(written);
    if (!again || again->size() != read->size()) std::abort();
    for (size_t i = 0; i < read->size(); ++i) {
      if (!same_record((*read)[i], (*again)[i])) std::abort();
    }
    if (write_back(*again) != written) std::abort();
  }
  if (size == 0) return 0;  // an empty file is not worth a file write per run
  const std::string path = fuzzing::catalogue_folder() + "/generations/" + std::string(32, 'g') + "/segment-1.ndjson";
  fuzzing::read_changes_nothing(path, bytes, [&] {
    auto file = read_catalog_segment(fuzzing::env(), path);
    if (file.ok() != read.ok()) std::abort();
  });
  return 0;
}
