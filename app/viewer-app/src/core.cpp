/*
 * Builds and owns the application core: loaded app data, the session registry, an async runtime, a
 * native WebSocket frame server, and a command dispatcher with its command sets installed. start
 * wires these up in order and registers the shared pieces with the managed state. dispatch sends
 * an invocation to an extra command first and to the dispatcher otherwise. shutdown tears
 * everything down once, and the destructor calls it too.
 */
#include "pv/viewer_app/core.h"

#include <utility>

#include "pv/json/uuid.h"
#include "pv/viewer_app/bridge/routing_commands.h"
#include "pv/viewer_app/bridge/session_events.h"
#include "pv/viewer_app/clipboard/clipboard_sync.h"
#include "pv/viewer_app/native_ws/native_ws.h"
#include "pv/viewer_app/sessions/session_commands.h"
#include "pv/viewer_app/sessions/session_services.h"
#include "pv/viewer_app/state/app_data.h"

namespace pv::viewer_app {

std::unique_ptr<Core> Core::start(StateContext context, std::shared_ptr<bridge::EventEmitter> events,
                                  std::shared_ptr<bridge::ManagedState> managed,
                                  std::shared_ptr<pv::clipboard::LocalClipboard> clipboard) {
  std::unique_ptr<Core> core(new Core());
  core->app_ = bridge::AppHandle{std::move(events), context};
  core->managed_ = std::move(managed);
  core->managed_->manage(load_app_data(context));
  core->sessions_ = std::make_shared<sessions::SessionRegistry>();
  core->managed_->manage(core->sessions_);
  // A fresh random token for each start goes to the frame server along with the runtime's
  // executor. The bound port is read before the server moves into managed state.
  const std::string token = Uuid::random_v4().to_string();
  core->runtime_ = std::make_unique<bridge::AsyncRuntime>();
  auto frame_server = start_native_ws(core->runtime_->executor(), token);
  core->frame_server_port_ = frame_server->port;
  core->managed_->manage(std::move(frame_server));
  // The dispatcher needs app_, managed_ and the runtime, so it is built after all three. The
  // clipboard commands are installed before services is moved into the session commands.
  core->dispatcher_ = std::make_unique<bridge::CommandDispatcher>(core->app_, core->managed_, *core->runtime_);
  auto services = sessions::application_session_services();
  viewer_app::clipboard::install_clipboard(*core->dispatcher_, *core->runtime_, services, std::move(clipboard));
  sessions::install_session_commands(*core->dispatcher_, std::move(services));
  bridge::install_routing_commands(*core->dispatcher_);
  return core;
}

Core::~Core() { shutdown(); }

void Core::add_command(std::string name, ExtraCommand handler) { extra_[std::move(name)] = std::move(handler); }

// Returns false once shutdown has reset the dispatcher. An extra command whose name matches a
// dispatcher command wins, and reports true.
bool Core::dispatch(bridge::Invocation invocation) {
  if (dispatcher_ == nullptr) return false;
  if (auto it = extra_.find(invocation.command); it != extra_.end()) {
    it->second(std::move(invocation));
    return true;
  }
  return dispatcher_->dispatch_command(std::move(invocation));
}

void Core::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // The runtime is stopped before the objects its tasks may touch are dropped, and it is reset
  // last.
  if (runtime_) runtime_->shutdown();
  // The host clipboard jobs hold the runtime; no session is left to call them.
  bridge::install_host_clipboard_jobs({});
  // Sessions still open hold handles of tasks on the runtime's strands: forget them first.
  if (sessions_) sessions_->clear();
  extra_.clear();
  dispatcher_.reset();
  runtime_.reset();
}

}  // namespace pv::viewer_app
