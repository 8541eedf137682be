// The catalogue's errors: bare codes, sent to the interface as their text with no
// detail (the system's own error text is dropped where the code is chosen).
#pragma once

#include <string_view>

#include "platform/result.hpp"

namespace sv::facet_catalog_index {

enum class CatalogCode {
  InvalidRequest,
  SessionNotFound,
  WriterBusy,
  StaleRuntimeEpoch,
  StaleCursor,
  DeltaMaintenanceRequired,
  Corrupt,
  Io,
  Cancelled,
  ClearFailed,
};

constexpr std::string_view code_text(CatalogCode c) {
  switch (c) {
    case CatalogCode::InvalidRequest: return "FACET_CATALOG_INVALID_REQUEST";
    case CatalogCode::SessionNotFound: return "FACET_CATALOG_SESSION_NOT_FOUND";
    case CatalogCode::WriterBusy: return "FACET_CATALOG_WRITER_BUSY";
    case CatalogCode::StaleRuntimeEpoch: return "FACET_CATALOG_STALE_RUNTIME_EPOCH";
    case CatalogCode::StaleCursor: return "FACET_CATALOG_STALE_CURSOR";
    case CatalogCode::DeltaMaintenanceRequired: return "FACET_CATALOG_DELTA_MAINTENANCE_REQUIRED";
    case CatalogCode::Corrupt: return "FACET_CATALOG_CORRUPT";
    case CatalogCode::Io: return "FACET_CATALOG_IO";
    case CatalogCode::Cancelled: return "FACET_CATALOG_CANCELLED";
    case CatalogCode::ClearFailed: return "FACET_CATALOG_CLEAR_FAILED";
  }
  return "FACET_CATALOG_IO";
}

template <class T>
using CatalogResult = Result<T, CatalogCode>;
using CatalogStatus = Result<void, CatalogCode>;

}  // namespace sv::facet_catalog_index
