// The error codes of the project-member commands. Each reaches the interface as
// its bare upper snake-case text, with no detail (member_error_code).
#pragma once

#include <string_view>

#include "platform/result.hpp"

namespace sv::project_member_identity {

// These values carry no text of their own. A new one needs its own case in member_error_code, or
// it would reach the interface as PROJECT_MEMBER_IO_FAILED through the fallback return.
enum class MemberError {
  VaultInvalid,
  VaultUnauthorized,
  PathRejected,
  NotFound,
  NotFile,
  IoFailed,
  Cancelled,
  SourceChanged,
  RequestInvalid,
  RequestConflict,
  ExpectationsInvalid,
  ScanLimit,
  ProjectIdInvalid,
  LedgerTooLarge,
  LedgerWriteFailed,
  WorkerFailed,
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// missing case. The views refer to string literals and stay valid for the whole run.
constexpr std::string_view member_error_code(MemberError e) {
  switch (e) {
    case MemberError::VaultInvalid: return "PROJECT_MEMBER_VAULT_INVALID";
    case MemberError::VaultUnauthorized: return "PROJECT_MEMBER_VAULT_UNAUTHORIZED";
    case MemberError::PathRejected: return "PROJECT_MEMBER_PATH_REJECTED";
    case MemberError::NotFound: return "PROJECT_MEMBER_NOT_FOUND";
    case MemberError::NotFile: return "PROJECT_MEMBER_NOT_FILE";
    case MemberError::IoFailed: return "PROJECT_MEMBER_IO_FAILED";
    case MemberError::Cancelled: return "PROJECT_MEMBER_CANCELLED";
    case MemberError::SourceChanged: return "PROJECT_MEMBER_SOURCE_CHANGED";
    case MemberError::RequestInvalid: return "PROJECT_MEMBER_REQUEST_INVALID";
    case MemberError::RequestConflict: return "PROJECT_MEMBER_REQUEST_CONFLICT";
    case MemberError::ExpectationsInvalid: return "PROJECT_MEMBER_EXPECTATIONS_INVALID";
    case MemberError::ScanLimit: return "PROJECT_MEMBER_SCAN_LIMIT";
    case MemberError::ProjectIdInvalid: return "PROJECT_MEMBER_PROJECT_ID_INVALID";
    case MemberError::LedgerTooLarge: return "PROJECT_MEMBER_LEDGER_TOO_LARGE";
    case MemberError::LedgerWriteFailed: return "PROJECT_MEMBER_LEDGER_WRITE_FAILED";
    case MemberError::WorkerFailed: return "PROJECT_MEMBER_WORKER_FAILED";
  }
  // Reached when the value matches no case, such as an integer cast to the enum; without it
  // control would run off the end of the function.
  return "PROJECT_MEMBER_IO_FAILED";
}

// Since the error type is the same for any T, a caller can hand on a failure with fail(x.error())
// even when its own value type differs.
template <class T>
using MemberResult = Result<T, MemberError>;

}  // namespace sv::project_member_identity
