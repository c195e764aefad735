#pragma once
// Managed state: one value per type, registered while the application is
// assembled and looked up by type from commands and hooks.
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "desktop/framework/core/error.hpp"

namespace fw {

class StateRegistry {
 public:
  // Returns false (and keeps the first value) when a value of this type is already managed.
  template <class T>
  bool manage(T value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)));
    if (inserted) it->second = std::make_shared<T>(std::move(value));
    return inserted;
  }

  template <class T>
  Result<std::reference_wrapper<T>> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return fail(not_managed_text(typeid(T).name()));
    return std::ref(*static_cast<T*>(it->second.get()));
  }

  template <class T>
  T* try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  // Drops every value. Lookups made while they are destroyed find nothing rather than a
  // half-destroyed registry.
  void clear() {
    std::unordered_map<std::type_index, std::shared_ptr<void>> values;
    {
      std::lock_guard lock(mutex_);
      values.swap(values_);
    }
  }

  static std::string not_managed_text(const char* type_name);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace fw
