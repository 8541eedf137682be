// Registry of the shared states, looked up by type. Filled single-threaded at
// start-up (a second registration of one type is refused); read-only afterwards,
// so lookups from any thread need no lock. Each state guards its own data.
#pragma once

#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "platform/result.hpp"

namespace sv::dispatch {

class StateRegistry {
 public:
  // Places `state` under management. Fails, naming the type, when one of the
  // same type is already managed.
  template <class T>
  Result<void, std::string> manage(std::shared_ptr<T> state, std::string_view type_name) {
    auto key = std::type_index(typeid(T));
    if (states_.count(key)) {
      return fail("state for type '" + std::string(type_name) + "' is already being managed");
    }
    states_.emplace(key, std::static_pointer_cast<void>(std::move(state)));
    order_.emplace_back(type_name);
    return {};
  }

  template <class T>
  std::shared_ptr<T> get() const {
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  bool has() const {
    return states_.count(std::type_index(typeid(T))) != 0;
  }

  // Type names in registration order.
  const std::vector<std::string>& order() const { return order_; }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::string> order_;
};

}  // namespace sv::dispatch
