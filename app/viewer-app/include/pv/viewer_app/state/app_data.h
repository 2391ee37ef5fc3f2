#pragma once
// AppData: the process-wide account state (the sign-in token and the persisted settings) shared by
// every command task and every session driver, plus the start-up load that builds it.

#include <concepts>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pv/viewer_app/state/persisted.h"
#include "pv/viewer_app/state/state_file.h"

namespace pv::viewer_app {

// One instance per process, created by the start-up load and shared by reference counting. Its two
// fields have a mutex each; every lock is held only for a copy or a replacement, never across a
// blocking call and never together with the other one.
class AppData {
 public:
  AppData() = default;
  AppData(std::optional<std::string> token, Persisted persisted);
  AppData(const AppData&) = delete;
  AppData& operator=(const AppData&) = delete;

  // A copy of the in-memory sign-in token; absent when signed out. Never the empty text.
  [[nodiscard]] std::optional<std::string> token() const;
  // Replaces the in-memory token. An empty token counts as signed out and is held as none.
  void set_token(std::optional<std::string> token);

  // A copy of the settings.
  [[nodiscard]] Persisted persisted() const;
  // Changes the settings in place under their lock; `change` must not block.
  template <std::invocable<Persisted&> F>
  void update_persisted(F&& change) {
    std::lock_guard lock(persisted_mu_);
    std::forward<F>(change)(persisted_);
  }

 private:
  mutable std::mutex token_mu_;  // guards token_
  std::optional<std::string> token_;
  mutable std::mutex persisted_mu_;  // guards persisted_
  Persisted persisted_;
};

// Builds the one AppData at start, on the main thread before any command can run: loads
// state.json, moves a sign-in token found there into the credential store (the file is rewritten
// without it), then reads the token from the store. Never fails: every problem is logged and
// leaves the settings empty or the user signed out.
std::shared_ptr<AppData> load_app_data(const StateContext& context);

// A copy of the sign-in token for a conductor request; absent when signed out.
std::optional<std::string> current_auth_token(const AppData& app);

// The conductor origin built into this binary (the PV_BUILTIN_CONDUCTOR_URL build setting).
std::string_view builtin_conductor_url();

// The conductor address for the next request, worked out on every call: PV_CONDUCTOR_URL when it
// is valid UTF-8 holding something other than white space (used untrimmed, less every trailing
// "/"), else the stored address exactly as stored, else `builtin`. Never fails.
std::string resolve_conductor_url(const AppData& app, std::string_view builtin = builtin_conductor_url());

}  // namespace pv::viewer_app
