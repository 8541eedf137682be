// FacetCatalogCompleteState: the running complete scans by writer session id,
// each with the state cell it shares with its cancellers. Lock order: the
// registry's mutex, then a cell's; a cell's mutex is always innermost (the scan
// takes it inside the FacetCatalogIndexState lock). Cancel never takes the
// FacetCatalogIndexState lock, so it answers while a scan runs. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace sv::facet_catalog_index {

enum class ScanState : uint8_t { Running = 0, CancelRequested = 1, TerminalAdmitted = 2, Finished = 3 };

struct CompleteScanControl {
  std::mutex mu;
  ScanState state = ScanState::Running;
};

struct FacetCatalogCompleteState {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<CompleteScanControl>> scans;
};

}  // namespace sv::facet_catalog_index

namespace sv {
using facet_catalog_index::FacetCatalogCompleteState;
}  // namespace sv
