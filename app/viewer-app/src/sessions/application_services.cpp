#include <memory>

#include "pv/viewer_app/sessions/session_services.h"

namespace pv::viewer_app::sessions {

namespace asio = boost::asio;

SessionServices application_session_services() {
  SessionServices services;
  services.attempt = [](viewer_core::EventSinkPtr events, viewer_core::VideoSinkPtr video, SessionInputReceiver& input,
                        SessionFileReceiver& files, conductor::JoinData join, asio::ip::udp::endpoint relay_addr,
                        std::optional<viewer_core::RelayFingerprint> fingerprint) {
    return viewer_core::run_viewer_session(std::move(events), std::move(video), input, files, std::move(join),
                                           relay_addr, fingerprint);
  };
  services.clock = steady_session_clock();
  services.lookup = system_host_lookup;
  // The local clipboard watcher belongs to the clipboard subsystem, which has not landed: until it
  // does, sessions run without one.
  services.clipboard = std::make_shared<IdleClipboardWatcher>();
  return services;
}

}  // namespace pv::viewer_app::sessions
