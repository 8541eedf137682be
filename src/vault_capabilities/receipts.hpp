// The indeterminate-publication error: what a mutation answers when a step after
// its change became visible on disk fails, so that the caller reconciles the
// attached receipt instead of retrying blindly. Pure functions of their
// arguments; no state, no lock; any thread may call.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "json/json.hpp"
#include "records/record.hpp"
#include "vault_capabilities/path_contract.hpp"

namespace sv::vault_capabilities {

// AdapterError "Vault {word} reached its filesystem publication boundary, but
// final verification did not complete. Do not retry blindly; reconcile the
// supplied receipt." with details {cause: {error_code, message}, commit_state:
// "indeterminate", operation: word, receipt, retry_safe: false} (keys in byte
// order). The failure's own details are dropped.
CapabilityError indeterminate_publication_error(std::string_view word, json::Value receipt, CapabilityError failure);

// {"operation": word, "receipt_serialization": "unavailable"}.
json::Value unavailable_receipt(std::string_view word);

// A deep copy of the receipt as a JSON value: a json::Value as it is, a record
// through its writer; the stand-in of unavailable_receipt when it cannot be had.
inline json::Value receipt_value(std::string_view, const json::Value& receipt) { return receipt; }
template <class Receipt>
json::Value receipt_value(std::string_view word, const Receipt& receipt) {
  auto parsed = json::parse(records::to_json(receipt));
  if (!parsed) return unavailable_receipt(word);
  return std::move(parsed).value();
}

// The outcome of one step of final verification: unchanged on success, the
// indeterminate-publication error for `word` and the receipt on failure.
template <class T, class Receipt>
CapResult<T> wrap_publication_verification(std::string_view word, const Receipt& receipt, CapResult<T> step) {
  if (step) return step;
  return fail(indeterminate_publication_error(word, receipt_value(word, receipt), std::move(step).error()));
}
template <class Receipt>
CapStatus wrap_publication_verification(std::string_view word, const Receipt& receipt, CapStatus step) {
  if (step) return step;
  return fail(indeterminate_publication_error(word, receipt_value(word, receipt), std::move(step).error()));
}

template <class T, class Receipt>
CapResult<T> wrap_copy_verification(const Receipt& receipt, CapResult<T> step) {
  return wrap_publication_verification("copy", receipt, std::move(step));
}
template <class T, class Receipt>
CapResult<T> wrap_move_verification(const Receipt& receipt, CapResult<T> step) {
  return wrap_publication_verification("move", receipt, std::move(step));
}
template <class T, class Receipt>
CapResult<T> wrap_rename_verification(const Receipt& receipt, CapResult<T> step) {
  return wrap_publication_verification("rename", receipt, std::move(step));
}

}  // namespace sv::vault_capabilities
