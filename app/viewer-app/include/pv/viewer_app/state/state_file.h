#pragma once
// state.json: the settings file in the application's configuration folder. Written two-space
// indented, replaced whole through state.json.tmp; read strictly.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pv/base/error.h"
#include "pv/viewer_app/state/credential_store.h"
#include "pv/viewer_app/state/persisted.h"

namespace pv::viewer_app {

class AppData;

// The application identifier: it names the configuration folder.
inline constexpr std::string_view app_identifier = "com.pellwick.viewer";
inline constexpr std::string_view state_file_name = "state.json";

// What the settings and token code needs from the running application. The application makes one
// at start (make_state_context); tests make theirs with a temporary folder and the fake store.
// Immutable once made, so any thread may use it.
struct StateContext {
  // The configuration folder, worked out anew for every load and every save.
  std::function<Result<std::filesystem::path>()> config_dir;
  // Where the sign-in token lives.
  std::shared_ptr<CredentialStore> credentials;
};

// The XDG configuration folder of `identifier`: $XDG_CONFIG_HOME/<identifier> when that variable
// holds an absolute path, else $HOME/.config/<identifier> (the user database's home folder when
// HOME is unset or empty). Fails when no home folder can be found.
Result<std::filesystem::path> app_config_dir(std::string_view identifier);

// The application's own context: the configuration folder of app_identifier and the Secret
// Service.
StateContext make_state_context();

// The settings path. Error context: "resolve app_config_dir".
Result<std::filesystem::path> state_file_path(const StateContext& context);

// The file's text for `persisted`, in the settings file's indented form, no final line break.
std::string state_file_text(const Persisted& persisted);

// Writes `persisted` to state.json, never with a sign-in token: creates the folder, writes and
// flushes state.json.tmp, renames it over state.json. Saves are serialised process-wide. The
// error's outermost context names the failed step ("mkdir {}", "serialise state", "write {}",
// "rename {}").
Result<void> save_state(const Persisted& persisted, const StateContext& context);

// Saves AppData's current settings. The copy is taken inside the serialised save, so the file
// always ends up with the settings as they were at the latest save. The error is the single text
// "failed to save state: {}" with the failed step's context in the placeholder.
Result<void> save_current_state(const StateContext& context, AppData& app);

// Reads state.json for the start-up load: empty settings when there is no file (silently) or when
// it cannot be read or parsed, or the folder cannot be found (with the WARN "couldn't load
// persisted state; starting fresh"). A bad file is left as it is until the next save.
Persisted load_persisted(const StateContext& context);

}  // namespace pv::viewer_app
