#pragma once

#include <map>
#include <memory>
#include <typeindex>

namespace korvel_shell {

// Managed values found by their type. Each type is registered once; the
// values are shared with every handler that asks for them.
class StateRegistry {
 public:
  // False (and the first value kept) when T is already registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return values_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }

  // The value registered for T, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace korvel_shell
