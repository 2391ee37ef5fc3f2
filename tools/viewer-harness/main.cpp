// viewer-harness: see harness.h for the line protocol.
//
// Start-up follows the application's setup minus the window: logging from the environment,
// AppData loaded from state.json in the configuration folder ($XDG_CONFIG_HOME) with the token
// migration, the frame server and its NativeWsState, then the dispatcher. The sign-in token is
// kept in an in-memory credential store unless PV_HARNESS_CREDENTIALS=secret-service asks for the
// desktop's Secret Service, so tests need no keyring.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "harness.h"
#include "pv/base/log.h"
#include "pv/json/uuid.h"
#include "pv/viewer_app/bridge/async_runtime.h"
#include "pv/viewer_app/bridge/dispatcher.h"
#include "pv/viewer_app/bridge/routing_commands.h"
#include "pv/viewer_app/log_setup.h"
#include "pv/viewer_app/native_ws/native_ws.h"
#include "pv/viewer_app/sessions/session_commands.h"
#include "pv/viewer_app/state/app_data.h"
#include "pv/viewer_app/state/credential_store_fake.h"

namespace {

namespace bridge = pv::viewer_app::bridge;
namespace va = pv::viewer_app;
using namespace std::chrono_literals;

// How long commands under way may take to finish on their own at shutdown, and then how long
// they get once told to stop (a conductor request gives up within about a second).
constexpr auto kFinishGrace = 2s;
constexpr auto kStopGrace = 5s;

std::shared_ptr<va::CredentialStore> credential_store() {
  const char* choice = std::getenv("PV_HARNESS_CREDENTIALS");
  if (choice != nullptr && std::strcmp(choice, "secret-service") == 0) return va::make_secret_service_store();
  if (choice != nullptr && *choice != '\0' && std::strcmp(choice, "memory") != 0) {
    pv::log::warn(pv::log::target::app, "harness: unknown PV_HARNESS_CREDENTIALS; using the in-memory store",
                  {pv::log::field("value", choice)});
  }
  return std::make_shared<va::FakeCredentialStore>();
}

}  // namespace

int main() {
  // A reader that went away must not kill the process in the middle of a shutdown.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto installed = va::install_logging(va::process_environment()); !installed) {
    std::fprintf(stderr, "fatal error: failed to set global default subscriber: %s\n",
                 installed.error().to_string().c_str());
    return 101;
  }

  pv::harness::LineOutput out(1);
  va::StateContext context{[] { return va::app_config_dir(va::app_identifier); }, credential_store()};
  auto managed = std::make_shared<bridge::ManagedState>();
  managed->manage(va::load_app_data(context));

  auto runtime = std::make_unique<bridge::AsyncRuntime>();
  managed->manage(va::start_native_ws(runtime->executor(), pv::Uuid::random_v4().to_string()));
  auto sessions = std::make_shared<va::sessions::SessionRegistry>();
  managed->manage(sessions);
  auto dispatcher = std::make_unique<bridge::CommandDispatcher>(
      bridge::AppHandle{std::make_shared<pv::harness::HarnessEmitter>(out), context}, managed, *runtime);
  va::sessions::install_session_commands(*dispatcher, va::sessions::application_session_services());
  bridge::install_routing_commands(*dispatcher);

  out.write_line(R"({"ready":true})");
  std::ios::sync_with_stdio(false);
  pv::harness::Session session(out, *dispatcher);
  const auto ended = session.run(std::cin);

  if (!session.wait_idle(kFinishGrace)) {
    runtime->request_stop();
    if (!session.wait_idle(kStopGrace)) {
      pv::log::warn(pv::log::target::app, "harness: cancelling commands still under way at shutdown",
                    {pv::log::field("count", session.pending())});
    }
  }
  runtime->shutdown();
  // Sessions still open hold handles of tasks on the runtime's strands: forget them first.
  sessions->clear();
  // Tasks that never resumed are destroyed with the runtime; their replies answer as cancelled.
  dispatcher.reset();
  runtime.reset();
  if (ended.quit_id) out.write_line(pv::harness::ok_line(*ended.quit_id, "null"));
  return 0;
}
