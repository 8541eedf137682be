/*
 * Turns a capability error into a JSON value or straight into JSON text, adding the same members
 * in a different order, and builds errors that carry a fixed code and no details.
 */
#include "records/shared.hpp"

namespace sv {

json::Value CapabilityError::to_value() const {
  json::Value v = json::Value::object();
  if (details) v.add("details", *details);
  v.add("error_code", json::Value::string(error_code));
  v.add("message", json::Value::string(message));
  return v;
}

std::string CapabilityError::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("error_code");
  w.string(error_code);
  w.key("message");
  w.string(message);
  if (details) {
    w.key("details");
    w.value(*details);
  }
  w.end_object();
  return w.take();
}

// The message is taken by value and moved on, so a temporary is not copied.
CapabilityError adapter_error(std::string message) { return {"AdapterError", std::move(message), std::nullopt}; }
CapabilityError invalid_request_error(std::string message) {
  return {"InvalidRequest", std::move(message), std::nullopt};
}
CapabilityError sovereign_data_violation_error(std::string message) {
  return {"SovereignDataViolation", std::move(message), std::nullopt};
}

}  // namespace sv
