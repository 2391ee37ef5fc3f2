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
#include "pv/viewer_app/core.h"
#include "pv/viewer_app/log_setup.h"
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
  auto core = va::Core::start(context, std::make_shared<pv::harness::HarnessEmitter>(out),
                              std::make_shared<bridge::ManagedState>());

  out.write_line(R"({"ready":true})");
  std::ios::sync_with_stdio(false);
  pv::harness::Session session(out, core->dispatcher());
  const auto ended = session.run(std::cin);

  if (!session.wait_idle(kFinishGrace)) {
    core->runtime().request_stop();
    if (!session.wait_idle(kStopGrace)) {
      pv::log::warn(pv::log::target::app, "harness: cancelling commands still under way at shutdown",
                    {pv::log::field("count", session.pending())});
    }
  }
  // Tasks that never resumed are destroyed with the runtime; their replies answer as cancelled.
  core->shutdown();
  if (ended.quit_id) out.write_line(pv::harness::ok_line(*ended.quit_id, "null"));
  return 0;
}
