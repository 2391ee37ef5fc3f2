/*
 * Keeps the sign-in token and the persisted settings in memory, each behind its own mutex, loads
 * both at start and picks the conductor URL that applies. load_app_data reads the state file,
 * moves any token still stored in it into the credential store and rewrites the file without it,
 * then takes the token from the store unless the move failed. AppData is handed out as a
 * shared_ptr, and readers get copies. resolve_conductor_url tries the environment, then the saved
 * URL, then the built-in one.
 */
#include "pv/viewer_app/state/app_data.h"

#include <glib.h>

#include <cstdlib>
#include <utility>

#include "pv/base/log.h"

#ifndef PV_BUILTIN_CONDUCTOR_URL
#define PV_BUILTIN_CONDUCTOR_URL "https://conductor.pellwick.invalid"
#endif

namespace pv::viewer_app {
namespace {

// An empty token means signed out: the constructor and set_token both pass tokens through here, so
// token() never returns an empty string.
std::optional<std::string> signed_in_only(std::optional<std::string> token) {
  if (token && token->empty()) return std::nullopt;
  return token;
}

// Unicode White_Space.
bool is_white_space(gunichar c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The override counts only when it is text (valid UTF-8) with something besides white space.
bool counts_as_override(std::string_view value) {
  const char* end = value.data() + value.size();
  // Validation comes first because g_utf8_next_char and g_utf8_get_char expect valid UTF-8. An
  // empty value skips the loop and returns false, " \t " returns false, and "  x" returns true at
  // the x.
  if (!g_utf8_validate(value.data(), static_cast<gssize>(value.size()), nullptr)) return false;
  for (const char* p = value.data(); p < end; p = g_utf8_next_char(p)) {
    if (!is_white_space(g_utf8_get_char(p))) return true;
  }
  return false;
}

// Only trailing slashes go: "a/b//" becomes "a/b".
std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

AppData::AppData(std::optional<std::string> token, Persisted persisted)
    : token_(signed_in_only(std::move(token))), persisted_(std::move(persisted)) {}

std::optional<std::string> AppData::token() const {
  // A copy is returned under the lock, so a caller never sees the token while set_token is
  // replacing it.
  std::lock_guard lock(token_mu_);
  return token_;
}

void AppData::set_token(std::optional<std::string> token) {
  // Normalising before the lock keeps the critical section down to the move.
  std::optional<std::string> held = signed_in_only(std::move(token));
  std::lock_guard lock(token_mu_);
  token_ = std::move(held);
}

Persisted AppData::persisted() const {
  // Each call is a separate snapshot, so two calls may return different settings if a save lands
  // in between.
  std::lock_guard lock(persisted_mu_);
  return persisted_;
}

std::shared_ptr<AppData> load_app_data(const StateContext& context) {
  Persisted persisted = load_persisted(context);

  // A token an older build left in the file moves into the credential store. Either way it leaves
  // the file: when the store refuses it, it lives in memory for this run only.
  std::optional<std::string> kept_in_memory;
  if (persisted.auth_token) {
    std::string token = std::move(*persisted.auth_token);
    persisted.auth_token.reset();
    if (auto stored = store_auth_token(*context.credentials, token); stored) {
      log::info(log::target::state, "migrated auth token from state.json to OS keychain");
    } else {
      log::warn(log::target::state, "couldn't migrate auth token into keychain; keeping it in memory only",
                {log::field("error", stored.error())});
      kept_in_memory = std::move(token);
    }
    // The file is rewritten whether or not the store took the token. A failed rewrite is only
    // logged, and the token stays in the file until a later save, which always drops it.
    if (auto saved = save_state(persisted, context); !saved) {
      log::warn(log::target::state, "failed to rewrite state.json post-migration",
                {log::field("error", saved.error())});
    }
  }

  std::optional<std::string> token;
  if (kept_in_memory) {
    // The file's token stands in for the one the store should now hold.
    token = std::move(kept_in_memory);
  } else if (auto read = read_auth_token(*context.credentials); read) {
    token = std::move(*read);
  } else {
    log::warn(log::target::app, "couldn't read auth token from keychain; starting signed-out",
              {log::field("error", read.error())});
  }
  return std::make_shared<AppData>(std::move(token), std::move(persisted));
}

std::optional<std::string> current_auth_token(const AppData& app) { return app.token(); }

std::string_view builtin_conductor_url() { return PV_BUILTIN_CONDUCTOR_URL; }

std::string resolve_conductor_url(const AppData& app, std::string_view builtin) {
  // For example, PV_CONDUCTOR_URL="   " is all white space, so it is ignored and the saved URL or
  // the built-in one applies.
  if (const char* env = std::getenv("PV_CONDUCTOR_URL"); env != nullptr && counts_as_override(env)) {
    return without_trailing_slashes(env);
  }
  // The saved URL is returned as stored, with no trailing slashes removed here.
  if (auto stored = app.persisted().conductor_url) return std::move(*stored);
  return std::string(builtin);
}

}  // namespace pv::viewer_app
