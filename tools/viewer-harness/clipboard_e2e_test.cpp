// The clipboard end to end: the viewer-harness binary with its desktop clipboard on a private X
// server (started here), the loopback peers and stub conductor in this process, and xclip as the
// other program on the desktop. xclip answers any requested format with what it holds, so reads
// of what the viewer offered check the offered formats (TARGETS) first.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "conductor_answers.h"
#include "harness_client.h"
#include "loopback_peers.h"
#include "pv/json/codec.h"
#include "pv/json/parse.h"
#include "pv/proto/file_stream.h"
#include "pv/proto/input_event.h"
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
// Until it exits once its input has ended. The exit under ASan, with its leak check, costs
// processor time much as the start-up does: on a saturated machine it has taken more than 20 s.
constexpr auto kExitWait = 60s;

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
                   {"PV_LOG", "info,viewer_app_lib=debug"},
                   // Plain log lines, so that a line is found with its fields.
                   {"NO_COLOR", "1"}};
    options.stderr_path = root_ / "harness.log";
    auto client = HarnessClient::start(std::move(options));
    ASSERT_TRUE(client) << client.error().to_string();
    h = std::move(*client);
    ASSERT_TRUE(h->wait_ready(kStartWait)) << h->transcript();
  }

  void TearDown() override {
    if (h) {
      if (HasFailure()) std::cerr << h->transcript() << "--- harness log ---\n" << h->stderr_tail() << "\n";
      EXPECT_EQ(h->close_and_wait(kExitWait), 0) << h->stderr_tail();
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

  // The kinds of the file-stream messages the host received in one pairing, apart from the Hello
  // and clipboard pictures.
  std::vector<std::string> file_kinds(std::size_t host_session) {
    std::vector<std::string> out;
    for (const auto& m : peers->host().file_messages()) {
      if (m.session != host_session) continue;
      const auto& v = m.message.base();
      if (std::holds_alternative<proto::file_stream_client::Request>(v)) out.emplace_back("Request");
      if (std::holds_alternative<proto::file_stream_client::UploadChunk>(v)) out.emplace_back("UploadChunk");
      if (std::holds_alternative<proto::file_stream_client::DownloadCredit>(v)) out.emplace_back("DownloadCredit");
    }
    return out;
  }

  static void expect_ok(const std::optional<Answer>& answer) {
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok) << answer->line;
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
  conductor->push_response(test::sign_in_answer());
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

// ---------------------------------------------------------------------------------------------
// The session policy, through the whole core: each flag false in turn, then all true, then all
// absent, one ticket session each in one harness. The core carries every flag to the page and
// enforces the clipboard, file-transfer, blackout and input-blocking flags itself.

// The policy flags as the description of the core's events names them (web/src/lib/native/
// contract.json): the front end's policy record and its fake bridges are checked against the same
// list, so a flag the core sends under another name fails here.
std::vector<std::string> described_policy_keys() {
  std::ifstream in(std::string(PV_SOURCE_DIR) + "/web/src/lib/native/contract.json");
  std::stringstream text;
  text << in.rdbuf();
  auto contract = json::parse(text.str());
  if (!contract) return {};
  const json::Value* flags = contract->find("effective_policy");
  if (flags == nullptr || !flags->is_array()) return {};
  std::vector<std::string> keys;
  for (const auto& flag : flags->as_array()) keys.push_back(flag.as_string());
  return keys;
}

struct PolicyCase {
  const char* name;
  test::PolicyFlags flags;
};

// The flags the conductor gave, as the lifecycle event must carry them, in the front end's names.
std::map<std::string, bool> given_flags(const test::PolicyFlags& f) {
  std::map<std::string, bool> out;
  auto put = [&](const char* key, const std::optional<bool>& v) {
    if (v) out[key] = *v;
  };
  put("remove_remote_wallpaper", f.remove_remote_wallpaper);
  put("show_remote_cursor", f.show_remote_cursor);
  put("allow_audio", f.allow_audio);
  put("allow_input_blocking", f.allow_input_blocking);
  put("allow_blackout", f.allow_blackout);
  put("allow_clipboard", f.allow_clipboard);
  put("allow_file_transfer", f.allow_file_transfer);
  return out;
}

TEST_F(ClipboardE2e, TheSessionPolicyReachesThePageAndTheCoreEnforcesIt) {
  conductor->push_response(test::sign_in_answer());
  auto login = h->call("login", R"({"email":"a@b.c","password":"pw"})");
  ASSERT_TRUE(login && login->ok) << (login ? login->line : "no answer");
  const std::string ticket_args =
      R"({"mode":"ticket","org_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","device_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})";
  const auto front_end_keys = described_policy_keys();
  ASSERT_EQ(front_end_keys.size(), 7u) << "the policy flags of contract.json were not found";

  const test::PolicyFlags all_true{true, true, true, true, true, true, true};
  const PolicyCase cases[] = {
      {"file transfer forbidden", test::PolicyFlags{.allow_file_transfer = false}},
      {"clipboard forbidden", test::PolicyFlags{.allow_clipboard = false}},
      {"input blocking forbidden", test::PolicyFlags{.allow_input_blocking = false}},
      {"blackout forbidden", test::PolicyFlags{.allow_blackout = false}},
      {"everything allowed", all_true},
      {"every flag absent", test::PolicyFlags{}},
  };
  std::uint64_t request_id = 100;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string sid = "p" + std::to_string(i);
    const std::string n = std::to_string(i);
    const bool clipboard = c.flags.allow_clipboard.value_or(true);
    const bool files = c.flags.allow_file_transfer.value_or(true);

    ASSERT_NO_FATAL_FAILURE(xclip_put("UTF8_STRING", "local " + n));
    auto answer = test::viewer_session_for(peers->relay(), "ticket-" + n);
    answer.effective_policy = c.flags;
    conductor->push_response(test::viewer_session_ready(answer));
    const std::size_t from = h->line_count();
    ASSERT_NO_FATAL_FAILURE(open_and_pair(sid, ticket_args));
    const std::size_t host_session = i + 1;  // the host counts its pairings from 1

    // Every flag the conductor gave reaches the page, by the names the page reads.
    const auto connected = h->matching(
        [&](const OutputLine& l) {
          return l.event() == "multi-session-lifecycle" && l.session_id() == sid &&
                 l.payload()->find("status")->as_string() == "connected";
        },
        from);
    ASSERT_EQ(connected.size(), 1u);
    const json::Value* policy = connected[0]->payload()->find("effective_policy");
    ASSERT_NE(policy, nullptr) << connected[0]->text;
    std::map<std::string, bool> sent;
    for (const auto& key : front_end_keys) {
      if (const json::Value* v = policy->find(key)) sent[key] = v->as_bool();
    }
    EXPECT_EQ(sent, given_flags(c.flags)) << connected[0]->text;
    EXPECT_EQ(policy->as_object().size(), sent.size()) << "no key the front end does not know: " << connected[0]->text;

    // What of the clipboard reached the host in this pairing. The local text goes at the watcher's
    // next tick, before the host's own text replaces it below.
    auto clipboard_inputs = [&] {
      std::vector<std::string> out;
      for (const auto& in : peers->host().inputs()) {
        if (in.session != host_session) continue;
        const auto& v = in.event.base();
        if (const auto* t = std::get_if<proto::input_event::ClipboardText>(&v)) out.push_back("text:" + t->text);
        if (std::holds_alternative<proto::input_event::SetClipboardFiles>(v)) out.emplace_back("files");
        if (std::holds_alternative<proto::input_event::ClipboardImage>(v)) out.emplace_back("image");
      }
      return out;
    };
    auto has_input = [&](const std::string& what) {
      const auto got = clipboard_inputs();
      return std::find(got.begin(), got.end(), what) != got.end();
    };
    if (clipboard) {
      EXPECT_TRUE(test::eventually([&] { return has_input("text:local " + n); }, kWait))
          << testing::PrintToString(clipboard_inputs());
    }

    // File transfer: the three routing commands, and what reached the host's file stream.
    const std::string req_id = std::to_string(++request_id);
    auto op = h->call("multi_file_op", R"({"sessionId":")" + sid + R"(","req":{"request_id":)" + req_id +
                                           R"(,"op":{"kind":"GetHomeDir"}}})");
    auto chunk = h->call("multi_file_upload_chunk",
                         R"({"sessionId":")" + sid + R"(","transferId":9,"offset":0,"bytes":[1,2,3]})");
    auto credit =
        h->call("multi_file_download_credit", R"({"sessionId":")" + sid + R"(","transferId":9,"bytes":65536})");
    for (const auto* a : {&op, &chunk, &credit}) {
      ASSERT_TRUE(*a);
      if (files) {
        EXPECT_TRUE((*a)->ok) << (*a)->line;
      } else {
        EXPECT_EQ((*a)->error, "file transfer not allowed by policy") << (*a)->line;
      }
    }
    if (files) {
      ASSERT_TRUE(h->wait_for(is_event("multi-file-op-event", sid), kWait)) << "the host answered";
    }

    // The host's clipboard: text and a file list, then a notice to know they have been handled.
    peers->host().send(test::clipboard_text_frame("host " + n));
    peers->host().send(test::clipboard_files_frame({proto::ClipboardFileEntry{"a.txt", "/home/h/a.txt", 3}}));
    peers->host().send(test::host_lock_state_frame(true));
    ASSERT_TRUE(h->wait_for(is_event("multi-host-locked-event", sid), kWait, from));
    EXPECT_EQ(h->matching(is_event("multi-clipboard-file-list-event", sid), from).size(), clipboard ? 1u : 0u);
    if (clipboard) {
      ASSERT_TRUE(test::eventually([&] { return xclip_get("UTF8_STRING") == "host " + n; }, kWait));
    } else {
      EXPECT_EQ(xclip_get("UTF8_STRING"), "local " + n) << "the host's text was applied";
    }

    // The page's own clipboard file list for the host.
    auto paste = h->call("multi_send_input",
                         R"({"sessionId":")" + sid + R"(","event":{"kind":"SetClipboardFiles","paths":["/p/a.txt"]}})");
    ASSERT_TRUE(paste);
    if (clipboard) {
      EXPECT_TRUE(paste->ok) << paste->line;
    } else {
      EXPECT_EQ(paste->error, "clipboard not allowed by policy");
    }
    // A forbidden session is watched for three of the watcher's ticks.
    if (clipboard) {
      EXPECT_TRUE(test::eventually([&] { return has_input("files"); }, kWait))
          << testing::PrintToString(clipboard_inputs());
    } else {
      EXPECT_FALSE(test::eventually([&] { return !clipboard_inputs().empty(); }, 1500ms))
          << "no clipboard content of any kind reached the host: " << testing::PrintToString(clipboard_inputs());
    }
    if (files) {
      EXPECT_TRUE(test::eventually([&] { return file_kinds(host_session).size() >= 3; }, kWait))
          << testing::PrintToString(file_kinds(host_session)) << " in pairing " << host_session << " of "
          << peers->host().sessions().size();
    }
    const auto kinds = file_kinds(host_session);
    if (files) {
      EXPECT_EQ(kinds, (std::vector<std::string>{"Request", "UploadChunk", "DownloadCredit"}));
    } else {
      EXPECT_TRUE(kinds.empty()) << "no file-operation frame reached the host: " << testing::PrintToString(kinds);
    }

    // Blackout and input blocking, by both roads the page has; an ungoverned command last marks
    // the end, since the host reads the input in the order it was queued.
    const bool blackout = c.flags.allow_blackout.value_or(true);
    const bool blocking = c.flags.allow_input_blocking.value_or(true);
    struct Control {
      const char* command;
      const char* cmd;
      bool allowed;
      const char* refusal;
    };
    const Control controls[] = {
        {"multi_host_control", R"({"kind":"set_blackout","enabled":true})", blackout, "blackout not allowed by policy"},
        {"multi_host_control", R"({"kind":"set_input_disabled","disabled":true})", blocking,
         "input blocking not allowed by policy"},
        {"multi_send_input", R"({"kind":"set_blackout","enabled":false})", blackout, "blackout not allowed by policy"},
        {"multi_send_input", R"({"kind":"set_input_disabled","disabled":false})", blocking,
         "input blocking not allowed by policy"},
        {"multi_host_control", R"({"kind":"force_keyframe"})", true, nullptr},
    };
    std::vector<std::string> passed;
    for (const auto& control : controls) {
      SCOPED_TRACE(std::string(control.command) + " " + control.cmd);
      const std::string args =
          std::string(control.command) == "multi_host_control"
              ? R"({"sessionId":")" + sid + R"(","cmd":)" + control.cmd + "}"
              : R"({"sessionId":")" + sid + R"(","event":{"kind":"HostControl","cmd":)" + control.cmd + "}}";
      auto answered = h->call(control.command, args);
      ASSERT_TRUE(answered);
      if (control.allowed) {
        EXPECT_TRUE(answered->ok) << answered->line;
        passed.emplace_back(control.cmd);
      } else {
        EXPECT_EQ(answered->error, control.refusal) << answered->line;
      }
    }
    auto host_controls = [&] {
      std::vector<std::string> out;
      for (const auto& in : peers->host().inputs()) {
        if (in.session != host_session) continue;
        if (const auto* hc = std::get_if<proto::input_event::HostControl>(&in.event.base())) {
          out.push_back(json::to_json(hc->cmd));
        }
      }
      return out;
    };
    ASSERT_TRUE(test::eventually([&] { return host_controls().size() >= passed.size(); }, kWait))
        << testing::PrintToString(host_controls());
    EXPECT_EQ(host_controls(), passed) << "the host saw exactly the commands the policy let through";

    // The host's file-stream records, sent unasked: on the page only when file transfer is allowed.
    const std::size_t before_records = h->line_count();
    peers->host().send_file_message(proto::FileStreamServer(proto::file_stream_server::Response{
        proto::FileOpResponse{777, proto::FileOpResult(proto::file_op_result::GetHomeDir{"/home/h"})}}));
    peers->host().send_file_message(proto::FileStreamServer(proto::file_stream_server::UploadAck{31, 4096}));
    peers->host().send_file_message(
        proto::FileStreamServer(proto::file_stream_server::DownloadChunk{32, 0, Bytes{{1, 2, 3}}, true}));
    peers->host().send_file_message(proto::FileStreamServer(proto::file_stream_server::Pressure{7}));
    const char* const record_events[] = {"multi-file-op-event", "multi-file-transfer-ack-event",
                                         "multi-file-transfer-chunk-event", "multi-file-transfer-pressure-event"};
    if (files) {
      for (const char* event : record_events) {
        EXPECT_TRUE(h->wait_for(is_event(event, sid), kWait, before_records)) << event;
      }
      const auto answers = h->matching(is_event("multi-file-op-event", sid), before_records);
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_NE(answers[0]->text.find(R"("resp":{"request_id":777,)"), std::string::npos) << answers[0]->text;
    } else {
      // Once the core has said it dropped all four, none of them is on the page.
      auto dropped = [&] {
        const std::string log = h->stderr_tail(std::size_t{4} << 20);
        std::size_t count = 0;
        for (const char* kind : {"FileOpResponse", "UploadAck", "DownloadChunk", "Pressure"}) {
          const std::string line =
              "host file-stream record dropped; file transfer not allowed by policy session_id=" + sid +
              " kind=" + kind;
          if (log.find(line) != std::string::npos) ++count;
        }
        return count;
      };
      EXPECT_TRUE(test::eventually([&] { return dropped() == 4; }, kWait)) << dropped() << " of 4 dropped";
      for (const char* event : record_events) {
        EXPECT_TRUE(h->matching(is_event(event, sid), before_records).empty()) << event;
      }
    }

    expect_ok(h->call("multi_close", R"({"sessionId":")" + sid + R"("})"));
    ASSERT_TRUE(test::eventually([&] { return peers->host().sessions().back().ended; }, kWait));
  }
}

}  // namespace
}  // namespace pv::harness
