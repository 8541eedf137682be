// The strict readers of the two maintenance store files. Whatever they accept
// writes back to its one compact form w, and w (as a file: w and a line feed)
// reads back to the same record and writes to w again: write(read(x)) == x for
// every x in the written form. Validation and a self-merge never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings_maintenance/receipt_rules.hpp"
#include "settings_maintenance/records.hpp"

namespace {

using namespace sv::settings_maintenance;

void check_manifest(std::string_view text) {
  auto m = read_installation_manifest_json(text);
  if (!m) return;
  const std::string written = write_installation_manifest_json(*m);
  auto again = read_installation_manifest_json(written + "\n");
  if (!again || !(*again == *m) || write_installation_manifest_json(*again) != written) std::abort();
}

void check_envelope(std::string_view text) {
  auto e = read_receipt_envelope_json(text);
  if (!e) return;
  std::string written;
  write_receipt_envelope_json(*e, written);
  auto again = read_receipt_envelope_json(written + "\n");
  if (!again || !(*again == *e)) std::abort();
  std::string rewritten;
  write_receipt_envelope_json(*again, rewritten);
  if (rewritten != written) std::abort();
  if (validate_receipt_envelope(*e, e->installation_authority_id)) {
    const std::string epoch = e->receipts.empty() ? std::string() : e->receipts[0].runtime_epoch;
    (void)merge_committed_receipts(*e, *e, epoch);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_manifest(text);
  check_envelope(text);
  return 0;
}
