// pv-test-peer: runs the loopback test relay and the test host behind it so that a person can
// point a viewer at them. Prints the relay address, its certificate fingerprint and a session
// code (and the connect arguments for code mode in one JSON line), then logs what the viewer
// sends until interrupted.
//
// With --ticket it also runs a stub conductor that hands every caller a viewer session for the
// relay with that ticket (its address printed as conductor_url=...). With --fps the video clip is
// sent over and over at that rate, each frame's send time printed as "sent=<index> <µs>" (the
// time stamp of the frame is its send time too, in microseconds since the epoch); a keyframe
// request from the viewer starts the clip again at its first frame.
//
// Commands on standard input, one a line, are carried out as they come:
//   cursor-shape <kind>          cursor-position <x> <y>       lock <0|1>
//   clipboard-text <text>        clipboard-image <png file>    cut-relay
//   file-bytes <host path>       (prints "host_file=<path> <base64>", or "<path> missing")
//   file-put <host path> <base64>  (puts a file into the host's tree, its folders made as needed)
//   clipboard-files <JSON array of {"name","path","size"}>: a file list on the host's clipboard
//   policy [<flag>=true|false ...]: the policy of the viewer sessions the conductor hands out from
//                                now on (with --ticket), e.g. "policy allow_clipboard=false"; none
//                                without flags

#include <CLI/CLI.hpp>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "conductor_answers.h"
#include "loopback_peers.h"
#include "stub_conductor.h"
#include "pv/base/log.h"
#include "pv/json/base64.h"
#include "pv/json/codec.h"
#include "pv/json/writer.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

std::string json_text(std::string_view s) {
  std::string out;
  pv::json::append_escaped(out, s);
  return out;
}

std::string digits_of(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

struct VideoUnit {
  std::vector<std::uint8_t> bytes;
  bool keyframe = false;
};

// An H.264 Annex B stream cut into access units at its access-unit delimiters (NAL type 9); a
// unit holding an IDR slice (NAL type 5) is a keyframe.
std::vector<VideoUnit> read_access_units(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto nal_at = [&](std::size_t i) {
    return i + 3 < data.size() && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 ? data[i + 3] & 0x1f : -1;
  };
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (nal_at(i) == 9) starts.push_back(i > 0 && data[i - 1] == 0 ? i - 1 : i);
  }
  std::vector<VideoUnit> units;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    VideoUnit unit{.bytes = {data.begin() + static_cast<std::ptrdiff_t>(starts[k]), data.begin() + static_cast<std::ptrdiff_t>(end)}};
    for (std::size_t i = starts[k]; i < end; ++i) unit.keyframe = unit.keyframe || nal_at(i) == 5;
    units.push_back(std::move(unit));
  }
  return units;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t wall_clock_us() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The policy flags of a "policy" command; nothing when one is not "<known flag>=true|false".
std::optional<pv::test::PolicyFlags> parse_policy(std::istringstream& in) {
  pv::test::PolicyFlags flags;
  const std::pair<const char*, std::optional<bool> pv::test::PolicyFlags::*> names[] = {
      {"remove_remote_wallpaper", &pv::test::PolicyFlags::remove_remote_wallpaper},
      {"show_remote_cursor", &pv::test::PolicyFlags::show_remote_cursor},
      {"allow_input_blocking", &pv::test::PolicyFlags::allow_input_blocking},
      {"allow_audio", &pv::test::PolicyFlags::allow_audio},
      {"allow_blackout", &pv::test::PolicyFlags::allow_blackout},
      {"allow_clipboard", &pv::test::PolicyFlags::allow_clipboard},
      {"allow_file_transfer", &pv::test::PolicyFlags::allow_file_transfer},
  };
  for (std::string word; in >> word;) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string value = word.substr(eq + 1);
    if (value != "true" && value != "false") return std::nullopt;
    bool known = false;
    for (const auto& [name, member] : names) {
      if (word.compare(0, eq, name) != 0 || std::string_view(name).size() != eq) continue;
      flags.*member = value == "true";
      known = true;
    }
    if (!known) return std::nullopt;
  }
  return flags;
}

// What the commands act on: the peers, and with --ticket the conductor and its ticket.
struct CommandTargets {
  pv::test::LoopbackPeers& peers;
  pv::test::StubConductor* conductor = nullptr;
  std::string ticket;
};

// One command line from standard input; false for a line it does not know.
bool run_command(const std::string& line, const CommandTargets& targets) {
  auto& peers = targets.peers;
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "cursor-shape") {
    unsigned kind = 0;
    if (!(in >> kind)) return false;
    peers.host().send(pv::test::cursor_shape_frame(static_cast<std::uint8_t>(kind)));
  } else if (verb == "cursor-position") {
    float x = 0;
    float y = 0;
    if (!(in >> x >> y)) return false;
    peers.host().send(pv::test::cursor_position_frame(x, y));
  } else if (verb == "lock") {
    int locked = 0;
    if (!(in >> locked)) return false;
    peers.host().send(pv::test::host_lock_state_frame(locked != 0));
  } else if (verb == "clipboard-text") {
    const auto space = line.find(' ');
    peers.host().send(pv::test::clipboard_text_frame(space == std::string::npos ? "" : line.substr(space + 1)));
  } else if (verb == "clipboard-image") {
    std::string path;
    if (!(in >> path)) return false;
    peers.host().send(pv::test::clipboard_image_frame(read_file(path)));
  } else if (verb == "file-bytes") {
    std::string path;
    if (!(in >> path)) return false;
    const auto content = peers.host().files().file(path);
    std::cout << "host_file=" << path << " " << (content ? pv::base64::encode(*content) : std::string("missing"))
              << "\n";
  } else if (verb == "file-put") {
    std::string path;
    std::string encoded;
    if (!(in >> path)) return false;
    in >> encoded;  // an empty file has no text here
    auto content = pv::base64::decode(encoded);
    if (!content) return false;
    peers.host().files().add_file(path, std::move(*content));
  } else if (verb == "cut-relay") {
    peers.relay().close_all(0, "relay restarting");
  } else if (verb == "clipboard-files") {
    const auto space = line.find(' ');
    if (space == std::string::npos) return false;
    const std::string list = line.substr(space + 1);
    auto files = pv::proto::parse_clipboard_file_list(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(list.data()), list.size()));
    if (!files) return false;
    peers.host().send(pv::test::clipboard_files_frame(*files));
  } else if (verb == "policy") {
    if (targets.conductor == nullptr) return false;
    auto flags = parse_policy(in);
    if (!flags) return false;
    auto answer = pv::test::viewer_session_for(peers.relay(), targets.ticket);
    if (*flags != pv::test::PolicyFlags{}) answer.effective_policy = *flags;
    targets.conductor->set_default_response(pv::test::viewer_session_ready(answer));
  } else {
    return false;
  }
  return true;
}

// Standard input without blocking: whole lines read so far (none at its end).
class CommandReader {
 public:
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    pollfd fd{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    while (open_ && ::poll(&fd, 1, 0) > 0) {
      char chunk[4096];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n <= 0) {
        open_ = false;
        break;
      }
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      out.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    return out;
  }

 private:
  bool open_ = true;
  std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Loopback test relay and host for Pellwick Viewer"};
  std::string bind = "127.0.0.1";
  std::uint16_t port = 0;
  std::string code = "123-456-789";
  std::optional<std::string> password;
  std::string direct = "accept";
  std::optional<std::string> refuse;
  app.add_option("--bind", bind, "address both endpoints bind to");
  app.add_option("--port", port, "relay UDP port (0: any)");
  app.add_option("--code", code, "the session code the relay accepts");
  app.add_option("--password", password, "the password the relay requires with the code");
  app.add_option("--direct", direct, "direct path: none, accept, dial or both")
      ->check(CLI::IsMember({"none", "accept", "dial", "both"}));
  app.add_option("--refuse", refuse, "refuse every join with this relay error text");
  std::optional<std::string> video;
  app.add_option("--video", video,
                 "H.264 Annex B file with access-unit delimiters, sent as the host's video every two seconds")
      ->check(CLI::ExistingFile);
  std::optional<std::string> ticket;
  app.add_option("--ticket", ticket,
                 "also accept a ticket join with this ticket, and run a stub conductor that issues it");
  unsigned fps = 0;
  app.add_option("--fps", fps, "send the video clip over and over at this many frames a second")
      ->check(CLI::Range(1u, 240u));
  CLI11_PARSE(app, argc, argv);

  pv::log::init_from_env();
  const std::string nine = digits_of(code);
  if (nine.size() != 9) {
    std::cerr << "the session code needs nine digits\n";
    return 2;
  }
  pv::test::PeersOptions options;
  options.bind_address = bind;
  options.relay_port = port;
  options.direct = direct == "none"   ? pv::test::DirectMode::none
                   : direct == "dial" ? pv::test::DirectMode::dial
                   : direct == "both" ? pv::test::DirectMode::both
                                      : pv::test::DirectMode::accept;
  options.host.greeting = {
      pv::test::host_info_frame({.os = "Linux", .version = "test", .build = 1, .edition = "pv-test-peer"}),
      pv::test::encoder_info_frame({.backend = "none", .hardware = false}),
      pv::test::control_state_frame({.has_control = true, .controller_name = std::nullopt, .multi_viewer = false}),
      pv::test::monitor_list_frame({.monitors = {{.id = "0",
                                                  .name = "Test display",
                                                  .width = 1280,
                                                  .height = 720,
                                                  .is_primary = true,
                                                  .is_selected = true,
                                                  .available_modes = {{.width = 1280, .height = 720}}}}}),
  };
  auto started = pv::test::LoopbackPeers::start(std::move(options));
  if (!started) {
    std::cerr << "pv-test-peer: " << started.error().to_string() << "\n";
    return 1;
  }
  auto& peers = **started;
  if (refuse) {
    peers.relay().script({pv::test::relay_error(*refuse)});
  } else if (ticket) {
    peers.relay().script({pv::test::require_code_or_ticket(nine, password, *ticket), pv::test::viewer_joined(),
                          pv::test::peer_candidate()});
  } else {
    peers.relay().script(
        {pv::test::require_join(nine, password), pv::test::viewer_joined(), pv::test::peer_candidate()});
  }
  peers.host().files().add_file("/home/test/readme.txt", pv::test::bytes_of("served by pv-test-peer\n"));
  // What a clipboard-files command can name for the viewer to download.
  peers.host().files().add_file("/home/test/copied.txt", pv::test::bytes_of("copied on the host\n"));
  // As a host does, the first window of a download goes out before any credit; the viewer's
  // credits, one for each chunk it has, keep it going.
  peers.host().files().set_initial_download_credit(8 * 1024 * 1024);

  std::unique_ptr<pv::test::StubConductor> conductor;
  if (ticket) {
    auto stub = pv::test::StubConductor::start();
    if (!stub) {
      std::cerr << "pv-test-peer: " << stub.error().to_string() << "\n";
      return 1;
    }
    conductor = std::move(*stub);
    conductor->set_default_response(
        pv::test::viewer_session_ready(pv::test::viewer_session_for(peers.relay(), *ticket)));
    std::cout << "conductor_url=" << conductor->base_url() << "\n";
  }

  const std::string display = nine.substr(0, 3) + "-" + nine.substr(3, 3) + "-" + nine.substr(6, 3);
  std::cout << "relay_addr=" << peers.relay().address_text() << "\n"
            << "fingerprint=" << peers.relay().fingerprint_hex() << "\n"
            << "session_code=" << display << "\n"
            << R"(connect_args={"mode":"code","relay_addr":)" << json_text(peers.relay().address_text())
            << R"(,"code":)" << json_text(display) << R"(,"password":)"
            << (password ? json_text(*password) : std::string("null")) << R"(,"relay_tls_fingerprint":)"
            << json_text(peers.relay().fingerprint_hex()) << "}\n"
            << std::flush;

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::size_t inputs_seen = 0;
  std::size_t files_seen = 0;
  const std::vector<VideoUnit> clip = video ? read_access_units(*video) : std::vector<VideoUnit>{};
  std::uint64_t pts_us = 0;
  CommandReader commands;
  // Paced video: frame k of the run is due at start + k / fps; a late frame goes at once, so the
  // rate holds on average. A run lasts while one pairing does and starts at the clip's first
  // frame, so nothing piles up while no viewer is there.
  const auto period = std::chrono::nanoseconds(fps ? 1'000'000'000 / fps : 0);
  auto paced_start = std::chrono::steady_clock::now();
  std::uint64_t paced_sent = 0;
  // The clip starts again at its first frame, a keyframe, where the viewer asked for one, as a
  // host's encoder answers a keyframe request with its next picture.
  std::uint64_t clip_start = 0;
  std::size_t paced_session = 0;
  auto next_poll = std::chrono::steady_clock::now();
  for (unsigned tick = 0; !g_stop;) {
    const auto now = std::chrono::steady_clock::now();
    if (fps && !clip.empty()) {
      const auto sessions = peers.host().sessions();
      const std::size_t live = !sessions.empty() && !sessions.back().ended ? sessions.back().index : 0;
      if (live != paced_session) {
        paced_session = live;
        paced_start = now;
        paced_sent = 0;
        clip_start = 0;
      }
      while (paced_session != 0 && paced_start + period * static_cast<std::int64_t>(paced_sent) <= now) {
        const std::size_t index = (paced_sent - clip_start) % clip.size();
        const std::uint64_t at = wall_clock_us();
        peers.host().send_video(clip[index].bytes, clip[index].keyframe, at);
        std::cout << "sent=" << index << " " << at << "\n";
        ++paced_sent;
      }
    }
    if (now < next_poll) {
      auto wake = next_poll;
      if (fps && !clip.empty() && paced_session != 0) wake = std::min(wake, paced_start + period * static_cast<std::int64_t>(paced_sent));
      std::this_thread::sleep_until(wake);
      continue;
    }
    next_poll = now + std::chrono::milliseconds(50);
    // Sent before pairing too: the host queues frames until a viewer is there.
    if (!fps && !clip.empty() && tick % 40 == 0) {
      for (const auto& unit : clip) {
        peers.host().send_video(unit.bytes, unit.keyframe, pts_us);
        pts_us += 100'000;
      }
    }
    ++tick;
    for (const auto& line : commands.lines()) {
      if (!run_command(line, CommandTargets{peers, conductor.get(), ticket.value_or("")}))
        std::cerr << "pv-test-peer: unknown command: " << line << "\n";
    }
    for (const auto& in : peers.host().inputs_from(inputs_seen)) {
      ++inputs_seen;
      if (const auto* control = std::get_if<pv::proto::input_event::HostControl>(&in.event.base());
          control && std::holds_alternative<pv::proto::host_control::ForceKeyframe>(control->cmd.base()) &&
          in.session == paced_session) {
        clip_start = paced_sent;
      }
      std::cout << R"({"session":)" << in.session << R"(,"path":")"
                << (in.path == pv::test::Path::direct ? "direct" : "relay") << R"(","input":)"
                << pv::json::to_json(in.event) << "}\n";
    }
    for (const auto& file : peers.host().file_messages_from(files_seen)) {
      ++files_seen;
      std::cout << R"({"session":)" << file.session << R"(,"file_message":)" << pv::json::to_json(file.message)
                << "}\n";
    }
    std::cout << std::flush;
  }
  return 0;
}
