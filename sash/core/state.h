#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace sash {

// Managed application state keyed by type. Each type is registered at most
// once: a second registration keeps the first value. Thread-safe.
class StateRegistry {
 public:
  // Registers `value` under T. Returns false (and drops `value`) when a T is
  // registered already.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(m_mutex);
    return m_values.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered T, or null when none is registered (yet).
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(m_mutex);
    auto it = m_values.find(std::type_index(typeid(T)));
    if (it == m_values.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // Drops every registered value (used once the application has ended, so
  // that state holding tasks or handles does not keep the application alive).
  void clear() {
    std::unordered_map<std::type_index, std::any> values;
    {
      std::unique_lock lock(m_mutex);
      values.swap(m_values);
    }
  }

 private:
  mutable std::shared_mutex m_mutex;
  std::unordered_map<std::type_index, std::any> m_values;  // guarded by m_mutex
};

}  // namespace sash
