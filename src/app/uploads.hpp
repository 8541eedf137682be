// Raw bytes a page sends ahead of a call, as request bodies on the interface's
// scheme, so that large payloads (a recording's WAV) never become JavaScript
// strings. The bridge of the top-level app page splits the bytes into parts and
// posts each part to "app://main/.upload" with the window's ticket (known only
// to the bridge's script world), the upload id, the part's place and the total
// size; then it sends the call naming the upload, and the call takes the
// assembled bytes. Everything here is checked before a body is read: a request
// from another origin or frame, of another method, over the size limits, or with
// malformed headers is refused. Main thread only (the shell's scheme handler and
// its message handler).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace sv::app {

inline constexpr const char* kUploadPath = "/.upload";
// Parts the bridge sends; a larger part is refused.
inline constexpr uint64_t kUploadPartBytes = uint64_t{16} << 20;
inline constexpr uint64_t kUploadPartLimit = uint64_t{32} << 20;

// What the scheme handler knows of a request before its body.
struct UploadRequest {
  std::string window;  // label of the app window whose view sent it; empty if none
  std::string method;
  std::optional<std::string> origin;  // the Origin header, when sent
  std::optional<std::string> referer;
  std::optional<std::string> ticket;  // X-Sarvoketra-Ticket
  std::optional<std::string> id;      // X-Sarvoketra-Upload
  std::optional<std::string> part;    // X-Sarvoketra-Part: "<index>/<count>"
  std::optional<std::string> total;   // X-Sarvoketra-Size: bytes of the whole upload
  std::optional<std::string> length;  // Content-Length, when sent
};

struct UploadRefusal {
  int status;  // 400, 403, 405 or 413
  std::string message;
};

// A part admitted: where its body goes.
struct UploadSlot {
  std::string window;
  std::string id;
  uint32_t index = 0;
  uint32_t count = 0;
  uint64_t total = 0;
};

struct UploadTaken {
  std::string bytes;
  uint32_t parts = 0;
};

class UploadStore {
 public:
  // `limit`: the most bytes one upload, and all pending uploads together, may hold.
  explicit UploadStore(uint64_t limit) : limit_(limit) {}

  // Issues the ticket of a window's bridge (a fresh one each time).
  std::string issue_ticket(const std::string& window);
  // The checks before the body is read.
  Result<UploadSlot, UploadRefusal> admit(const UploadRequest& r) const;
  // Keeps a part's body (read with at most kUploadPartLimit + 1 bytes).
  Result<void, UploadRefusal> put(const UploadSlot& slot, std::string body);
  // The whole upload for a call from `window`; it is gone afterwards, whole or not.
  Result<UploadTaken, std::string> take(const std::string& window, const std::string& id);
  // A closed window's tickets and uploads.
  void forget_window(const std::string& window);

  uint64_t pending_bytes() const { return pending_; }

 private:
  struct Upload {
    uint32_t count = 0;
    uint64_t total = 0;
    uint64_t held = 0;
    std::map<uint32_t, std::string> parts;
  };
  uint64_t limit_;
  uint64_t pending_ = 0;
  std::map<std::string, std::string> tickets_;  // window label -> ticket
  std::map<std::pair<std::string, std::string>, Upload> uploads_;
};

}  // namespace sv::app
