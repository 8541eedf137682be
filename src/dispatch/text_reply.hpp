// The reply of a command body whose work answers Result<T, std::string>: the
// value (null for void) or the error text as a JSON string. Header-only and
// stateless; any thread may call it.
#pragma once

#include <string>
#include <type_traits>

#include "dispatch/dispatch.hpp"
#include "platform/result.hpp"

namespace sv::dispatch {

template <class T>
Reply reply_of(const Result<T, std::string>& r) {
  if (!r) return Reply::error_text(r.error());
  if constexpr (std::is_void_v<T>) return Reply::null();
  else return Reply::of(*r);
}

}  // namespace sv::dispatch
