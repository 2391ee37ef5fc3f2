#pragma once
// The account commands (auth_state, set_conductor_url, signup, login, logout, sync_auth_token) as
// task commands over AppData, and the adapter that lets the conductor operations work on AppData.
// Every body that touches the credential store, the settings file or the conductor runs on the
// runtime's blocking pool; conductor requests give up when the runtime stops.

#include <memory>
#include <optional>
#include <string>

#include "pv/conductor/account_store.h"
#include "pv/viewer_app/state/app_data.h"
#include "pv/viewer_app/state/state_file.h"

namespace pv::viewer_app::bridge {

class CommandDispatcher;

// conductor::AccountStore over the application's AppData and settings context. Holds no lock of
// its own; AppData guards itself, so any thread may use it.
class AppAccountStore final : public conductor::AccountStore {
 public:
  AppAccountStore(StateContext context, std::shared_ptr<AppData> app)
      : context_(std::move(context)), app_(std::move(app)) {}

  [[nodiscard]] std::optional<std::string> current_auth_token() const override;
  [[nodiscard]] std::string resolve_conductor_url() const override;
  Result<void> set_auth_token(std::optional<std::string> token, std::optional<std::string> email) override;

 private:
  const StateContext context_;
  const std::shared_ptr<AppData> app_;
};

void install_account_commands(CommandDispatcher& dispatcher);

// The commands whose subsystems are still to come: they read and check their arguments exactly as
// the table says, then reject with not_available_text.
void install_unavailable_commands(CommandDispatcher& dispatcher);

}  // namespace pv::viewer_app::bridge
