#pragma once

// Managed state: one instance per type for the whole run, shared by every thread.
// Each state guards its own fields; the registry only guards the map. The registry owns
// its states and destroys them in reverse order of registration, except the types named
// by end_last(), which go after all others in the order named.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaran::framework {

namespace detail {

// Every managed state of the process from its construction to the end of its destructor,
// by type name: what a test sees still alive after a run.
class LiveStates {
 public:
  static void add(const char* name) {
    std::lock_guard lock(mutex());
    names().push_back(name);
  }
  static void remove(const char* name) {
    std::lock_guard lock(mutex());
    auto& all = names();
    if (auto it = std::find(all.begin(), all.end(), name); it != all.end()) all.erase(it);
  }
  static std::vector<std::string> list() {
    std::lock_guard lock(mutex());
    return {names().begin(), names().end()};
  }

 private:
  // Never destroyed: a state may end at the process's exit.
  static std::mutex& mutex() {
    static auto* value = new std::mutex;
    return *value;
  }
  static std::vector<const char*>& names() {
    static auto* value = new std::vector<const char*>;
    return *value;
  }
};

// A state with its mark: the mark is made before the value and goes after it.
template <class T>
struct CountedState {
  struct Mark {
    Mark() { LiveStates::add(typeid(T).name()); }
    ~Mark() { LiveStates::remove(typeid(T).name()); }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;
  };
  template <class... Args>
  explicit CountedState(Args&&... args) : value(std::forward<Args>(args)...) {}
  Mark mark;
  T value;
};

}  // namespace detail

// The managed states still alive in this process, by type name.
inline std::vector<std::string> live_managed_states() { return detail::LiveStates::list(); }

class StateRegistry {
 public:
  // Registers `value` as the state of type T. When a T is registered already, the
  // existing one stays and false is returned.
  template <class T>
  bool manage(T value) {
    return manage_shared<T>(make_counted<T>(std::move(value)));
  }

  // For states that cannot be moved (they hold their own mutexes): built in place.
  template <class T, class... Args>
  bool emplace(Args&&... args) {
    if (contains<T>()) return false;
    return manage_shared<T>(make_counted<T>(std::forward<Args>(args)...));
  }

  template <class T>
  bool manage_shared(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    if (!states_.try_emplace(std::type_index(typeid(T)), value).second) return false;
    order_.push_back({std::type_index(typeid(T)), std::move(value)});
    return true;
  }

  // These types end after every other state, in this order (called before or after
  // they are registered).
  void end_last(std::vector<std::type_index> types) {
    std::unique_lock lock(mutex_);
    last_ = std::move(types);
  }

  StateRegistry() = default;
  StateRegistry(const StateRegistry&) = delete;
  StateRegistry& operator=(const StateRegistry&) = delete;
  // Each state's destructor stops what it started; none may reach the registry then.
  ~StateRegistry() {
    states_.clear();
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
      if (std::find(last_.begin(), last_.end(), it->type) == last_.end()) it->value.reset();
    }
    for (const auto& type : last_) {
      for (auto& entry : order_) {
        if (entry.type == type) entry.value.reset();
      }
    }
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
  template <class T, class... Args>
  static std::shared_ptr<T> make_counted(Args&&... args) {
    auto counted = std::make_shared<detail::CountedState<T>>(std::forward<Args>(args)...);
    return std::shared_ptr<T>(counted, &counted->value);
  }

  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<Entry> order_;  // in order of registration
  std::vector<std::type_index> last_;
};

}  // namespace tessaran::framework
