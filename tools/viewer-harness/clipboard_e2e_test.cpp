// The clipboard end to end: the viewer-harness binary with its desktop clipboard on a private X
// server (started here), the loopback peers and stub conductor in this process, and xclip as the
// other program on the desktop. xclip answers any requested format with what it holds, so reads
// of what the viewer offered check the offered formats (TARGETS) first.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "conductor_answers.h"
#include "harness_client.h"
#include "loopback_peers.h"
#include "pv/viewer_app/clipboard/png_convert.h"
#include "stub_conductor.h"
#include "xvfb_display.h"

namespace pv::harness {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::run_command;
using test::xclip_targets;

constexpr auto kWait = 20s;
// Until the harness says it is ready. Under ASan its start-up, before main, costs a few seconds
// of processor time (the loader applies millions of relocations to a binary of hundreds of
// megabytes and ASan registers its globals), which became 15 s and more on a saturated machine.
constexpr auto kStartWait = 60s;

class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto display = test::XvfbDisplay::start();
    ASSERT_TRUE(display) << display.error().to_string();
    display_ = std::move(*display);
  }
  void TearDown() override { display_.reset(); }

 private:
  std::unique_ptr<test::XvfbDisplay> display_;
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::uint8_t> picture(std::size_t w, std::size_t h, std::uint8_t alpha) {
  std::vector<std::uint8_t> rgba;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      rgba.insert(rgba.end(), {static_cast<std::uint8_t>(x * 9), static_cast<std::uint8_t>(y * 5),
                               static_cast<std::uint8_t>(x ^ y), alpha});
    }
  }
  return rgba;
}

std::string xclip_get(const std::string& target) {
  return run_command({"xclip", "-selection", "clipboard", "-o", "-t", target}, {}, true).out;
}

void xclip_put(const std::string& target, const std::string& data) {
  ASSERT_EQ(run_command({"xclip", "-selection", "clipboard", "-i", "-t", target}, data).exit_code, 0);
  ASSERT_TRUE(test::eventually([&] { return xclip_targets() == std::vector<std::string>{"TARGETS", target}; }, kWait));
}

class ClipboardE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pv-clip-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto stub = test::StubConductor::start();
    ASSERT_TRUE(stub) << stub.error().to_string();
    conductor = std::move(*stub);
    // Relay only: these tests are about what crosses, not which path it takes.
    test::PeersOptions peer_options;
    peer_options.direct = test::DirectMode::none;
    auto started = test::LoopbackPeers::start(std::move(peer_options));
    ASSERT_TRUE(started) << started.error().to_string();
    peers = std::move(*started);

    HarnessClient::Options options;
    options.binary = PV_HARNESS_BINARY;
    options.env = {{"HOME", root_.string()},
                   {"XDG_CONFIG_HOME", (root_ / "config").string()},
                   {"LOCALAPPDATA", std::nullopt},
                   {"PV_CONDUCTOR_URL", conductor->base_url()},
                   {"PV_HARNESS_CREDENTIALS", std::nullopt},
                   {"PV_HARNESS_CLIPBOARD", "desktop"},
                   // No accessibility bus here: GTK's bridge to it would only warn (and keep its
                   // start-up allocations for good).
                   {"NO_AT_BRIDGE", "1"},
                   {"PV_LOG", "info,viewer_app_lib=debug"}};
    options.stderr_path = root_ / "harness.log";
    auto client = HarnessClient::start(std::move(options));
    ASSERT_TRUE(client) << client.error().to_string();
    h = std::move(*client);
    ASSERT_TRUE(h->wait_ready(kStartWait)) << h->transcript();
  }

  void TearDown() override {
    if (h) {
      if (HasFailure()) std::cerr << h->transcript() << "--- harness log ---\n" << h->stderr_tail() << "\n";
      EXPECT_EQ(h->close_and_wait(30s), 0) << h->stderr_tail();
      h.reset();
    }
    peers.reset();
    conductor.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void open_and_pair(const std::string& session_id, const std::string& connect_args) {
    auto answer = h->call("multi_open", R"({"sessionId":")" + session_id + R"(","args":)" + connect_args +
                                            R"(,"onVideo":{"__channel":"v"}})");
    ASSERT_TRUE(answer && answer->ok) << (answer ? answer->line : "no answer");
    ASSERT_TRUE(h->wait_for(
        is_line(
            R"({"event":"multi-session-event","payload":{"status":"paired","message":null,"path":"relay","relay":)" +
            std::string(connect_args.find("ticket") != std::string::npos
                            ? R"({"display_name":"Loopback relay","region":"local"})"
                            : "null") +
            R"(,"session_id":")" + session_id + R"("}})"),
        kWait))
        << h->transcript();
  }

  [[nodiscard]] std::string code_args() const {
    return R"({"mode":"code","relay_addr":")" + peers->relay().address_text() +
           R"(","code":"123-456-789","relay_tls_fingerprint":")" + peers->relay().fingerprint_hex() + R"("})";
  }

  // The next clipboard text the host received, skipping other input; nothing within `limit`.
  std::optional<std::string> next_clipboard_text(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto got = peers->host().expect_input(left);
      if (!got) return std::nullopt;
      if (auto* text = std::get_if<proto::input_event::ClipboardText>(&got->event.base())) return text->text;
    }
    return std::nullopt;
  }

  std::vector<std::vector<std::uint8_t>> host_pictures() {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& m : peers->host().file_messages()) {
      if (auto* image = std::get_if<proto::file_stream_client::ClipboardImage>(&m.message.base())) {
        out.push_back(image->png.data);
      }
    }
    return out;
  }

  std::unique_ptr<test::StubConductor> conductor;
  std::unique_ptr<test::LoopbackPeers> peers;
  std::unique_ptr<HarnessClient> h;

 private:
  fs::path root_;
};

TEST_F(ClipboardE2e, LocalTextAndPicturesReachTheHost) {
  ASSERT_NO_FATAL_FAILURE(xclip_put("UTF8_STRING", "copied here ✓"));
  ASSERT_NO_FATAL_FAILURE(open_and_pair("s1", code_args()));
  EXPECT_EQ(next_clipboard_text(kWait), "copied here ✓");

  const auto rgba = picture(24, 10, 200);
  auto png = viewer_app::clipboard::encode_rgba_png(24, 10, rgba);
  ASSERT_TRUE(png);
  ASSERT_NO_FATAL_FAILURE(xclip_put("image/png", std::string(png->begin(), png->end())));
  ASSERT_TRUE(test::eventually([&] { return !host_pictures().empty(); }, kWait));
  auto sent = viewer_app::clipboard::decode_png_rgba(host_pictures().front());
  ASSERT_TRUE(sent) << sent.error().to_string();
  EXPECT_EQ(sent->width, 24u);
  EXPECT_EQ(sent->height, 10u);
  EXPECT_EQ(sent->rgba, rgba);
}

TEST_F(ClipboardE2e, TheHostsTextAndPicturesLandOnTheDesktopClipboard) {
  ASSERT_NO_FATAL_FAILURE(open_and_pair("s1", code_args()));
  peers->host().send(test::clipboard_text_frame("from the host ✓"));
  ASSERT_TRUE(test::eventually([] { return has(xclip_targets(), "UTF8_STRING"); }, kWait));
  EXPECT_EQ(xclip_get("UTF8_STRING"), "from the host ✓");

  auto png = viewer_app::clipboard::encode_rgba_png(16, 12, picture(16, 12, 40));
  ASSERT_TRUE(png);
  peers->host().send(test::clipboard_image_frame(*png));
  ASSERT_TRUE(test::eventually([] { return has(xclip_targets(), "image/png"); }, kWait));
  const std::string pasted = xclip_get("image/png");
  auto decoded = viewer_app::clipboard::decode_png_rgba(std::vector<std::uint8_t>(pasted.begin(), pasted.end()));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->width, 16u);
  EXPECT_EQ(decoded->height, 12u);
  EXPECT_EQ(decoded->rgba, picture(16, 12, 255)) << "the host's picture lands fully opaque";
}

TEST_F(ClipboardE2e, NothingMovesForASessionWhosePolicyForbidsTheClipboard) {
  const std::string user =
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a@b.c","email_verified":true,"is_admin":false,"default_org_id":null})";
  conductor->push_response(test::ScriptedResponse::json(
      200, R"({"token":"tok-1","expires_at":"2030-01-01T00:00:00Z","user":)" + user + "}"));
  auto login = h->call("login", R"({"email":"a@b.c","password":"pw"})");
  ASSERT_TRUE(login && login->ok) << (login ? login->line : "no answer");
  auto answer = test::viewer_session_for(peers->relay(), "ticket-clip");
  answer.effective_policy = test::PolicyFlags{.allow_clipboard = false};
  conductor->push_response(test::viewer_session_ready(answer));

  ASSERT_NO_FATAL_FAILURE(xclip_put("UTF8_STRING", "local secret"));
  ASSERT_NO_FATAL_FAILURE(open_and_pair(
      "t1",
      R"({"mode":"ticket","org_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","device_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})"));

  // The host's clipboard is not applied: once the notice sent after it has arrived, the desktop
  // clipboard is still xclip's.
  peers->host().send(test::clipboard_text_frame("host text"));
  auto png = viewer_app::clipboard::encode_rgba_png(2, 2, picture(2, 2, 255));
  ASSERT_TRUE(png);
  peers->host().send(test::clipboard_image_frame(*png));
  peers->host().send(test::host_lock_state_frame(true));
  ASSERT_TRUE(h->wait_for(is_event("multi-host-locked-event", "t1"), kWait));
  EXPECT_EQ(xclip_targets(), (std::vector<std::string>{"TARGETS", "UTF8_STRING"}));
  EXPECT_EQ(xclip_get("UTF8_STRING"), "local secret");

  // The local clipboard is not sent: three of the watcher's ticks pass without a clipboard message.
  EXPECT_EQ(next_clipboard_text(1500ms), std::nullopt);
  EXPECT_TRUE(host_pictures().empty());
  EXPECT_NE(h->stderr_tail(65536).find("host clipboard dropped; clipboard not allowed by policy"), std::string::npos);
}

}  // namespace
}  // namespace pv::harness
