#pragma once

// Managed state: one instance per type for the whole run, shared by every thread.
// Each state guards its own fields; the registry only guards the map.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace tessaran::framework {

class StateRegistry {
 public:
  // Registers `value` as the state of type T. When a T is registered already, the
  // existing one stays and false is returned.
  template <class T>
  bool manage(T value) {
    return manage_shared<T>(std::make_shared<T>(std::move(value)));
  }

  // For states that cannot be moved (they hold their own mutexes): built in place.
  template <class T, class... Args>
  bool emplace(Args&&... args) {
    if (contains<T>()) return false;
    return manage_shared<T>(std::make_shared<T>(std::forward<Args>(args)...));
  }

  template <class T>
  bool manage_shared(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    return states_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The state of type T, or nullptr when none is registered. The pointer stays valid
  // for the registry's life.
  template <class T>
  T* try_get() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

  template <class T>
  bool contains() const {
    return try_get<T>() != nullptr;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace tessaran::framework
