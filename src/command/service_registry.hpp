#pragma once
// Managed state: every long-lived service registered once by the start-up
// sequence, keyed by its type. Commands take their services from here, never
// from their arguments.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace pmx::command {

class ServiceRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> service) {
    std::unique_lock lock(mutex_);
    services_[std::type_index(typeid(T))] = std::move(service);
  }

  // Null when the type was never registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = services_.find(std::type_index(typeid(T)));
    if (it == services_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> services_;
};

}  // namespace pmx::command
