#pragma once
// The application core as every transport starts it (the window shell's setup, viewer-harness):
// the managed state (AppData from state.json and the credential store, the session registry, the
// frame server's NativeWsState), the asynchronous runtime, and the command dispatcher with every
// command installed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pv/clipboard/local_clipboard.h"
#include "pv/viewer_app/bridge/async_runtime.h"
#include "pv/viewer_app/bridge/dispatcher.h"
#include "pv/viewer_app/bridge/event_emitter.h"
#include "pv/viewer_app/bridge/managed_state.h"
#include "pv/viewer_app/sessions/session_registry.h"
#include "pv/viewer_app/state/state_file.h"

namespace pv::viewer_app {

// Owned by the transport's main thread; commands reach it through dispatch() on that thread.
class Core {
 public:
  // In this order: AppData (state.json with the token migration, then the stored token),
  // registered; an empty SessionRegistry, registered; the frame server's access token (a random
  // version-4 UUID); the frame server started on the runtime (created here) and its NativeWsState
  // registered; then the dispatcher with the session and routing commands, and the clipboard's
  // commands, host jobs and session watcher over `clipboard` (null: no desktop clipboard; the
  // window shell passes the GTK clipboard of its main loop). Never fails: each problem is logged
  // and replaced by a safe default.
  static std::unique_ptr<Core> start(StateContext context, std::shared_ptr<bridge::EventEmitter> events,
                                     std::shared_ptr<bridge::ManagedState> managed,
                                     std::shared_ptr<pv::clipboard::LocalClipboard> clipboard = nullptr);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  [[nodiscard]] bridge::CommandDispatcher& dispatcher() { return *dispatcher_; }
  [[nodiscard]] bridge::ManagedState& managed() { return *managed_; }
  [[nodiscard]] bridge::AsyncRuntime& runtime() { return *runtime_; }
  [[nodiscard]] const bridge::AppHandle& app_handle() const { return app_; }
  // The port the frame server listens on (0: it is not running); fixed once start() returned.
  [[nodiscard]] std::uint16_t frame_server_port() const { return frame_server_port_; }

  // An own command beyond the dispatcher's table (registered at setup, before the first call).
  using ExtraCommand = std::function<void(bridge::Invocation)>;
  void add_command(std::string name, ExtraCommand handler);

  // Main thread: one call of an own command. False when no command has that name (the reply is
  // then released unanswered, for the transport to reject).
  bool dispatch(bridge::Invocation invocation);

  // Stops the runtime (tasks still suspended are destroyed, their replies answer as cancelled),
  // forgets the open sessions and releases the dispatcher. Main thread, once; the destructor does
  // it when it was not called.
  void shutdown();

 private:
  Core() = default;

  bridge::AppHandle app_;
  std::shared_ptr<bridge::ManagedState> managed_;
  std::unique_ptr<bridge::AsyncRuntime> runtime_;
  std::shared_ptr<sessions::SessionRegistry> sessions_;
  std::unique_ptr<bridge::CommandDispatcher> dispatcher_;
  std::map<std::string, ExtraCommand, std::less<>> extra_;  // main thread
  std::uint16_t frame_server_port_ = 0;
  bool shut_down_ = false;
};

}  // namespace pv::viewer_app
