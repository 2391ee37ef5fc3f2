#pragma once
// The managed state of the application: one shared object per type (AppData, NativeWsState, the
// session registry), registered by setup before the first command and never replaced; a command
// names the types it needs and receives those objects.
//
// Filled on the main thread at setup, then only read, from any thread; a mutex keeps a late
// registration safe all the same.

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>

namespace pv::viewer_app {
class AppData;
}

namespace pv::viewer_app::bridge {

// The parameter name a command's managed state goes under, as error texts name it.
template <class T>
inline constexpr std::string_view managed_param_name = "state";
template <>
inline constexpr std::string_view managed_param_name<AppData> = "appData";

class ManagedState {
 public:
  // Registers `object` as the one T; false (and nothing changes) when a T is registered already.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mu_);
    return objects_.try_emplace(std::type_index(typeid(T)), std::move(object)).second;
  }

  // The registered T, or null.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mu_;                        // guards objects_
  std::map<std::type_index, std::any> objects_;  // each holds a std::shared_ptr of its key's type
};

}  // namespace pv::viewer_app::bridge
