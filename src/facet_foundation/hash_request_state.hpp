// FacetHashRequestState: the running cancellable hash requests by request id, each
// with its owning authority session and a shared cancellation flag, plus a FIFO of
// at most 256 ids cancelled before they registered. One mutex guards both members
// and is held for map work only; flags are read without it. A holder that failed
// leaves the table usable. Any thread may call.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/mutex.hpp"
#include "platform/result.hpp"

namespace sv {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class FacetHashRequestState {
 public:
  static constexpr size_t kEarlyCancelLimit = 256;

  // The new entry's flag (already set when the id was cancelled early), or
  // "FACET_MEDIA_REQUEST_CONFLICT" when the id is running.
  Result<CancelFlag, std::string> register_request(const std::string& request_id, const std::string& session_id);
  void unregister_request(const std::string& request_id);
  // True when the id was running (its flag is now set); false after remembering
  // it as an early cancellation.
  bool cancel(const std::string& request_id);
  // Sets the flag of every running request of the session.
  void cancel_session(const std::string& session_id);
  bool is_early_cancelled(const std::string& request_id) const;

 private:
  struct Entry {
    std::string session_id;
    CancelFlag flag;
  };
  mutable platform::PoisonableMutex mu_;
  std::map<std::string, Entry> running_;
  std::deque<std::string> early_;
};

}  // namespace sv
