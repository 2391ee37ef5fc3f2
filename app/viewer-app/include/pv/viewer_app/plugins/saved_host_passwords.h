#pragma once
// The two own commands that keep the passwords of saved code hosts in the credential store, never
// in web storage:
//   saved_host_password_set {key, password: text | null} -> null  (null removes the entry)
//   saved_host_password_get {key} -> text | null                  (null: nothing stored)
// Each saved host has its own entry: service "pellwick-viewer", account "saved-host:" + key, where
// the key is the front end's saved-host key (non-empty; the store refuses what it cannot name).
// The store is called on the runtime's blocking pool.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pv/viewer_app/bridge/async_runtime.h"
#include "pv/viewer_app/bridge/command_args.h"
#include "pv/viewer_app/bridge/invocation.h"
#include "pv/viewer_app/state/credential_store.h"

namespace pv::viewer_app::plugins {

inline constexpr std::string_view saved_host_password_set_command = "saved_host_password_set";
inline constexpr std::string_view saved_host_password_get_command = "saved_host_password_get";
inline constexpr std::string_view saved_host_account_prefix = "saved-host:";

// The arguments of the two, read by their keys as the command table's are.
struct SavedHostPasswordSetArgs {
  static constexpr std::string_view command = saved_host_password_set_command;
  std::string key;
  std::optional<std::string> password;
  static constexpr auto keys = std::tuple{bridge::arg("key", &SavedHostPasswordSetArgs::key),
                                          bridge::arg("password", &SavedHostPasswordSetArgs::password)};
};
struct SavedHostPasswordGetArgs {
  static constexpr std::string_view command = saved_host_password_get_command;
  std::string key;
  static constexpr auto keys = std::tuple{bridge::arg("key", &SavedHostPasswordGetArgs::key)};
};

// "saved-host:" + key
std::string saved_host_account(std::string_view key);

class SavedHostPasswords {
 public:
  // The store and runtime outlive every call.
  SavedHostPasswords(std::shared_ptr<CredentialStore> store, bridge::AsyncRuntime& runtime)
      : store_(std::move(store)), runtime_(runtime) {}

  // Whether `command` is one of the two.
  static bool handles(std::string_view command);
  // Runs one of the two commands; the reply is answered from the blocking pool.
  void dispatch(bridge::Invocation invocation);

 private:
  std::shared_ptr<CredentialStore> store_;
  bridge::AsyncRuntime& runtime_;
};

}  // namespace pv::viewer_app::plugins
