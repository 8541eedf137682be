// The bare code texts the media service answers with. Every failure of the
// service is exactly one of these; details of the system, decoder or encoder
// error are dropped.
#pragma once

#include <string>

#include "platform/result.hpp"

namespace sv::facet_media {

// The error side is plain text, so callers can pass a failure on unchanged between results with
// different value types. MediaResult<void> is for steps that only succeed or fail.
template <class T>
using MediaResult = Result<T, std::string>;

// Copies the text into the error wrapper without naming a value type, so the same "return
// code(kCancelled);" works in functions returning different MediaResult types.
inline Unexpected<std::string> code(const char* c) { return Unexpected<std::string>{std::string(c)}; }

// The same text is spelled out in resolve_vault_relative_path, so both places must change
// together.
inline constexpr const char* kAuthorityInvalid = "FACET_VAULT_AUTHORITY_INVALID";
inline constexpr const char* kAuthorityRevoked = "FACET_VAULT_AUTHORITY_REVOKED";
inline constexpr const char* kAssetInvalid = "FACET_MEDIA_ASSET_INVALID";
inline constexpr const char* kAvifDispatchRequired = "FACET_MEDIA_AVIF_DISPATCH_REQUIRED";
// Answered when eviction cannot free enough bytes or entry slots, for example because the
// remaining entries are protected or cannot be deleted.
inline constexpr const char* kCacheBudget = "FACET_MEDIA_CACHE_BUDGET";
// Unlike the budget code, this comes from the scan, when it finds more than kCacheEntryLimit entry
// files on disk.
inline constexpr const char* kCacheInventoryLimit = "FACET_MEDIA_CACHE_INVENTORY_LIMIT";
// Covers failures to prepare folders, walk the cache, flush or rename.
inline constexpr const char* kCacheUnavailable = "FACET_MEDIA_CACHE_UNAVAILABLE";
inline constexpr const char* kCancelFailed = "FACET_MEDIA_CANCEL_FAILED";
// Long cache loops poll a cancel flag and answer with this; files deleted by then are not
// restored.
inline constexpr const char* kCancelled = "FACET_MEDIA_CANCELLED";
inline constexpr const char* kDecodeFailed = "FACET_MEDIA_DECODE_FAILED";
inline constexpr const char* kEntryBudget = "FACET_MEDIA_ENTRY_BUDGET";
inline constexpr const char* kEpochInvalid = "FACET_MEDIA_EPOCH_INVALID";
inline constexpr const char* kHandleInvalid = "FACET_MEDIA_HANDLE_INVALID";
inline constexpr const char* kHandleLimit = "FACET_MEDIA_HANDLE_LIMIT";
inline constexpr const char* kHashFailed = "FACET_MEDIA_HASH_FAILED";
inline constexpr const char* kInvalidFingerprint = "FACET_MEDIA_INVALID_FINGERPRINT";
inline constexpr const char* kInvalidRequest = "FACET_MEDIA_INVALID_REQUEST";
// Also written as a literal in map_vault_path_rejection, where it is the fallback for unmatched
// text.
inline constexpr const char* kIoFailed = "FACET_MEDIA_IO_FAILED";
inline constexpr const char* kJobDraining = "FACET_MEDIA_JOB_DRAINING";
inline constexpr const char* kLeaseLimit = "FACET_MEDIA_LEASE_LIMIT";
inline constexpr const char* kMimeInvalid = "FACET_MEDIA_MIME_INVALID";
inline constexpr const char* kNativeTimeout = "FACET_MEDIA_NATIVE_TIMEOUT";
inline constexpr const char* kNotFile = "FACET_MEDIA_NOT_FILE";
// map_vault_path_rejection returns this text for links, parent steps, absolute paths and results
// outside the root.
inline constexpr const char* kPathRejected = "FACET_MEDIA_PATH_REJECTED";
inline constexpr const char* kProbeFailed = "FACET_MEDIA_PROBE_FAILED";
inline constexpr const char* kProtocolReadFailed = "FACET_MEDIA_PROTOCOL_READ_FAILED";
inline constexpr const char* kQueueLimit = "FACET_MEDIA_QUEUE_LIMIT";
inline constexpr const char* kRequestConflict = "FACET_MEDIA_REQUEST_CONFLICT";
inline constexpr const char* kRequestNotFound = "FACET_MEDIA_REQUEST_NOT_FOUND";
inline constexpr const char* kSourceBudget = "FACET_MEDIA_SOURCE_BUDGET";
inline constexpr const char* kSourceChanged = "FACET_MEDIA_SOURCE_CHANGED";
inline constexpr const char* kTargetInvalid = "FACET_MEDIA_TARGET_INVALID";
inline constexpr const char* kVideoThumbnailUnsupported = "FACET_MEDIA_WINDOWS_VIDEO_THUMBNAIL_UNSUPPORTED";

}  // namespace sv::facet_media
