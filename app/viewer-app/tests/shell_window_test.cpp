// The window shell with a real window: GTK and WebKitGTK on a virtual display with a private
// session bus (run through shell_run_desktop.sh --watcher), the core behind the bridge, a page of
// tests/shell_web, and the tray registered with a fake StatusNotifierWatcher.

#include <arpa/inet.h>
#include <cairo.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../src/shell/binary_call_protocol.h"
#include "pv/json/base64.h"
#include "pv/json/codec.h"
#include "pv/json/parse.h"
#include "pv/viewer_app/bridge/command_args.h"
#include "pv/viewer_app/core.h"
#include "pv/viewer_app/media/native_decode.h"
#include "pv/viewer_app/native_ws/native_ws.h"
#include "pv/viewer_app/shell/app_context.h"
#include "pv/viewer_app/shell/gtk_shell.h"
#include "pv/viewer_app/state/credential_store_fake.h"
#include "shell_release_watch.h"
#include "shell_test_support.h"

namespace pv::viewer_app::shell::generated {
const AssetTable& shell_test_assets();
}

namespace pv::viewer_app::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the GTK loop until `done` holds or `limit` passes. As under gtk_main(), the loop sleeps until
// something is due (a tick every 5 ms has `done` checked again).
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto deadline = Clock::now() + limit;
  const guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool held = true;
  while (!done()) {
    if (Clock::now() > deadline) {
      held = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return held;
}

// Answers calls from threads of its own, each when it falls due, as the core's commands answer
// from its pool. Its end waits for every answer still due, then answers it.
class LateAnswers {
 public:
  explicit LateAnswers(int threads) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  // Runs the answering threads on `cpu` only, and only when nothing else there wants to run.
  void run_last_on(int cpu) {
    for (auto& w : workers_) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      pthread_setaffinity_np(w.native_handle(), sizeof set, &set);
      sched_param param{};
      pthread_setschedparam(w.native_handle(), SCHED_IDLE, &param);
    }
  }
  ~LateAnswers() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    cv_.notify_all();
    for (auto& w : workers_) w.join();
  }
  LateAnswers(const LateAnswers&) = delete;
  LateAnswers& operator=(const LateAnswers&) = delete;

  void add(std::chrono::milliseconds after, bridge::Invocation inv, std::string json) {
    {
      std::lock_guard lock(mu_);
      due_.emplace(Clock::now() + after, std::make_pair(std::move(inv), std::move(json)));
    }
    cv_.notify_one();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        if (ending_) return;
        cv_.wait(lock);
        continue;
      }
      const auto at = due_.begin()->first;
      if (Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto [inv, json] = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      lock.unlock();
      inv.reply.resolve(std::move(json));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::pair<bridge::Invocation, std::string>> due_;
  bool ending_ = false;
  std::vector<std::thread> workers_;
};

// The base64 text of test chunk i (as the page should see it, escapes decoded), and its hash as
// the page computes it.
std::string chunk_text(std::uint64_t i) {
  std::vector<std::uint8_t> bytes(65536);
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>((i * 7 + k * 13) & 255);
  return pv::base64::encode(bytes);
}
std::uint32_t text_hash(std::string_view text) {
  std::uint32_t h = 0;
  for (const char c : text) h = h * 31 + static_cast<unsigned char>(c);
  return h;
}

class ShellWindowTest : public ::testing::Test {
 protected:
  // What the test's own commands do beyond the application's.
  struct Extras {
    std::vector<std::thread> senders;
    std::shared_ptr<bridge::DataChannel> held;
    std::vector<std::vector<std::uint8_t>> chunks;  // the upload chunks' bytes as the command read them
  };

  void SetUp() override {
    config_ = fs::temp_directory_path() / ("pv-shell-window-" + std::to_string(::getpid()));
    fs::create_directories(config_);
    context_ = make_app_context(generated::shell_test_assets());
  }

  void TearDown() override {
    for (auto& t : extras_.senders) t.join();
    extras_.held.reset();
    if (core_) core_->shutdown();
    shell_.reset();
    // Answers still due arrive after the shell has gone.
    late_.reset();
    core_.reset();
    if (watching_releases_) {
      EXPECT_EQ(testing::releases_off_main(), 0)
          << "script contexts, script values or WebKit replies released on a thread other than the main one";
    }
    fs::remove_all(config_);
  }

  // Builds the shell and runs what its loop would do before handling events: the window, setup
  // (with or without the tray), the page loaded. `with_module` false: without the web-process
  // module, as when it cannot be loaded. With `before_setup`, the loop runs that long between the
  // window and setup (which the application's loop never does).
  void start(bool with_tray = true, bool with_module = true, std::chrono::milliseconds before_setup = 0ms) {
    ShellBuilder builder;
    if (with_module) builder.web_extensions(PV_WEB_EXTENSIONS_DIR);
    builder.setup([this, with_tray](GtkShell& shell) -> Result<void> {
      if (with_tray) install_tray(shell, shell.context(), shell);
      StateContext state{[dir = config_] { return Result<fs::path>(dir); }, std::make_shared<FakeCredentialStore>()};
      core_ = Core::start(state, shell.shared_router(), std::make_shared<bridge::ManagedState>());
      shell.router().set_core(&core_->managed(), &core_->runtime());
      shell.router().set_own_commands([this](bridge::Invocation inv) { return own_command(std::move(inv)); });
      shell.set_frame_server_port(core_->frame_server_port());
      return {};
    });
    auto built = builder.build(context_);
    ASSERT_TRUE(built) << built.error().to_string();
    shell_ = std::move(*built);
    ASSERT_TRUE(shell_->create_main_window());
    g_signal_connect(view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
                     }),
                     &loads_finished_);
    if (before_setup > 0ms) spin_until([] { return false; }, before_setup);
    loads_before_setup_ = loads_finished_;
    ASSERT_TRUE(setup_routine(*shell_));
    ASSERT_TRUE(wait_page_ready());
  }
  static Result<void> setup_routine(GtkShell& shell) { return shell.run_setup(); }

  bool own_command(bridge::Invocation inv) {
    const auto* body = std::get_if<json::Value>(&inv.body);
    if (inv.command == "test_emit") {
      const auto count = body->find("count")->as_u64();
      auto router = shell_->shared_router();
      extras_.senders.emplace_back([router, count] {
        for (std::uint64_t i = 0; i < count; ++i) (void)router->emit("test-burst", std::to_string(i));
      });
      inv.reply.resolve("null");
      return true;
    }
    if (inv.command == "test_emit_chunks") {
      // Download chunk events of 64 KiB each, an ordered event after every tenth; the fourth
      // chunk's text begins with a JSON escape, which keeps its batch out of the bytes-beside road.
      const auto count = body->find("count")->as_u64();
      auto router = shell_->shared_router();
      extras_.senders.emplace_back([router, count] {
        for (std::uint64_t i = 0; i < count; ++i) {
          std::string text = chunk_text(i);
          if (i == 3) text = R"(\u0041)" + text.substr(1);
          (void)router->emit("multi-file-transfer-chunk-event",
                             R"({"session_id":"s","transfer_id":1,"offset":)" + std::to_string(i) +
                                 R"(,"bytes_b64":")" + text + R"(","eof":false})");
          if (i % 10 == 0) (void)router->emit("test-burst", std::to_string(i));
        }
      });
      inv.reply.resolve("null");
      return true;
    }
    if (inv.command == "test_channel") {
      const auto count = body->find("count")->as_u64();
      auto channel = inv.channels(*body->find("onData"));
      if (!channel) {
        inv.reply.reject(channel.error().to_string());
        return true;
      }
      extras_.senders.emplace_back([c = std::move(*channel), count]() mutable {
        for (std::uint64_t i = 0; i < count; ++i) {
          if (!c->send(R"({"n":)" + std::to_string(i) + "}")) return;
        }
        c.reset();  // the end marker
      });
      inv.reply.resolve("null");
      return true;
    }
    if (inv.command == "test_reject_bytes") {
      // An error text that is not valid UTF-8 and holds a NUL.
      static constexpr char text[] = "bad \xff byte\0 and nul";
      inv.reply.reject(std::string(text, sizeof text - 1));
      return true;
    }
    if (inv.command == "test_answer_later") {
      const auto after = std::chrono::milliseconds(body->find("afterMs")->as_u64());
      const auto n = body->find("n")->as_u64();
      late_->add(after, std::move(inv), R"({"n":)" + std::to_string(n) + "}");
      return true;
    }
    if (inv.command == "test_hold_channel") {
      auto channel = inv.channels(*body->find("onData"));
      extras_.held = channel ? *channel : nullptr;
      inv.reply.resolve("null");
      return true;
    }
    if (inv.command == "multi_file_upload_chunk") {
      // What the command reads, through the reader every command uses, and how the bytes came.
      auto args = bridge::read_args<bridge::MultiFileUploadChunkArgs>(
          bridge::ArgReader(inv.command, inv.body, inv.channels));
      if (!args) {
        inv.reply.reject(args.error().to_string());
        return true;
      }
      std::string out = R"({"beside":)";
      out += std::holds_alternative<bridge::KeyedBytes>(inv.body) ? "true" : "false";
      out += R"(,"sessionId":)" + json::to_json(args->session_id) + R"(,"transferId":)" +
             std::to_string(args->transfer_id) + R"(,"offset":)" + std::to_string(args->offset) + R"(,"bytes":")" +
             (args->bytes.size() > 16 ? "many" : pv::base64::encode(args->bytes)) + R"("})";
      extras_.chunks.push_back(std::move(args->bytes));
      inv.reply.resolve(std::move(out));
      return true;
    }
    return core_->dispatch(std::move(inv));
  }

  WebKitWebView* view() const { return static_cast<WebKitWebView*>(shell_->web_view()); }
  GtkWindow* window() const { return static_cast<GtkWindow*>(shell_->gtk_window()); }

  // Runs `body` as an async function in the page and returns the compact JSON of its result, or
  // "exception: <text>".
  std::string js(const std::string& body, std::chrono::milliseconds limit = 20s) { return js_in(body, limit, nullptr); }

  // As js(), and the script context WebKit made the result's value in (a reference the caller
  // drops).
  std::string js_in(const std::string& body, std::chrono::milliseconds limit, JSCContext** context) {
    struct Outcome {
      bool done = false;
      std::string text;
      JSCContext* context = nullptr;
    };
    auto outcome = std::make_shared<Outcome>();
    webkit_web_view_call_async_javascript_function(
        view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<std::shared_ptr<Outcome>*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) {
            char* text = jsc_value_is_undefined(value) ? g_strdup("undefined") : jsc_value_to_json(value, 0);
            (*out)->text = text != nullptr ? text : "null";
            g_free(text);
            (*out)->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
            g_object_unref(value);
          } else {
            (*out)->text = std::string("exception: ") + (error != nullptr ? error->message : "?");
          }
          if (error != nullptr) g_error_free(error);
          (*out)->done = true;
          delete out;
        },
        new std::shared_ptr<Outcome>(outcome));
    if (!spin_until([&] { return outcome->done; }, limit)) return "timeout";
    if (outcome->context != nullptr) {
      if (context != nullptr) {
        *context = outcome->context;
      } else {
        g_object_unref(outcome->context);
      }
    }
    return outcome->text;
  }

  bool wait_page_ready() {
    return spin_until([&] {
      const char* title = webkit_web_view_get_title(view());
      return title != nullptr && std::string(title) == "shell test page ready";
    });
  }

  // Waits for the next finished load after `before` loads; a script run while the page is being
  // replaced may never answer, so nothing is evaluated meanwhile.
  bool wait_load(int before) { return spin_until([&] { return loads_finished_ > before; }); }

  int loads_finished_ = 0;
  bool watching_releases_ = false;
  std::unique_ptr<LateAnswers> late_ = std::make_unique<LateAnswers>(3);
  int loads_before_setup_ = 0;
  fs::path config_;
  AppContext context_;
  std::unique_ptr<GtkShell> shell_;
  std::unique_ptr<Core> core_;
  Extras extras_;
};

TEST_F(ShellWindowTest, TheWindowOpensAt1280By800AndCannotShrinkBelowItsMinimum) {
  ASSERT_NO_FATAL_FAILURE(start());
  int width = 0;
  int height = 0;
  ASSERT_TRUE(spin_until([&] {
    gtk_window_get_size(window(), &width, &height);
    return width == 1280 && height == 800;
  })) << width << "x" << height;
  EXPECT_STREQ(gtk_window_get_title(window()), "Pellwick Viewer");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window())));
  EXPECT_EQ(js("return [innerWidth, innerHeight, location.origin, isSecureContext]"),
            R"([1280,800,"pv://localhost",true])");

  gtk_window_resize(window(), 200, 100);
  GtkWidget* page = GTK_WIDGET(view());
  ASSERT_TRUE(spin_until([&] {
    gtk_window_get_size(window(), &width, &height);
    return width < 1280;
  })) << "the window did not take the smaller size";
  EXPECT_EQ(width, 480);
  EXPECT_EQ(height, 360);
  EXPECT_GE(gtk_widget_get_allocated_width(page), 480);
  EXPECT_GE(gtk_widget_get_allocated_height(page), 360);
}

TEST_F(ShellWindowTest, ThePageCallsOwnCommandsAndGetsTheirAnswers) {
  ASSERT_NO_FATAL_FAILURE(start());
  const auto info = json::parse(js("return await window.__PV_INTERNALS__.invoke('native_ws_info')"));
  ASSERT_TRUE(info);
  ASSERT_TRUE(info->is_object()) << testing::to_text(*info);
  EXPECT_GT(info->find("port")->as_u64(), 0u);
  EXPECT_EQ(info->find("token")->as_string().size(), 36u);
  EXPECT_EQ(js("return await window.__PV_INTERNALS__.invoke('multi_list')"), "[]");
  EXPECT_EQ(js("return (await window.__PV_INTERNALS__.invoke('auth_state')).logged_in"), "false");
}

TEST_F(ShellWindowTest, ARejectionCarriesThePlainErrorText) {
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string call;
    std::string text;
  };
  const Case cases[] = {
      {"invoke('set_keyboard_capture', {sessionId: 's', enabled: true})",
       "native keyboard capture is macOS-only (other platforms use the in-webview Keyboard Lock API)"},
      {"invoke('multi_close', {})",
       "invalid args `sessionId` for command `multi_close`: command multi_close missing required key sessionId"},
      {"invoke('plugin:window|minimize')", "Command plugin:window|minimize not allowed by ACL"},
      {"invoke('plugin:dialog|save')", "Command plugin:dialog|save not found"},
      {"invoke('no_such_command')", "Command no_such_command not found"},
  };
  for (const auto& c : cases) {
    std::string expected = R"({"err":)";
    json::append_escaped(expected, c.text);
    expected += R"(,"type":"string"})";
    EXPECT_EQ(js("return await pvTest.settle(window.__PV_INTERNALS__." + c.call + ")"), expected) << c.call;
  }
}

// An upload chunk's bytes cross as bytes beside the other arguments, through the web-process
// module's shared memory or, without it, as base64 inside the message; a caller that sends them as
// a JSON array of numbers is read the same.
TEST_F(ShellWindowTest, AnUploadChunksBytesCrossBesideItsArgumentsWithOrWithoutTheModule) {
  for (const bool with_module : {true, false}) {
    SCOPED_TRACE(with_module ? "with the module" : "without it");
    ASSERT_NO_FATAL_FAILURE(start(true, with_module));
    std::vector<std::uint8_t> expected(1 << 20);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>((i * 31 + 7) & 255);
    const std::string out = js(R"(
      const all = new Uint8Array(1048576 + 16);
      for (let i = 0; i < all.length; i++) all[i] = ((i - 8) * 31 + 7) & 255;
      const I = window.__PV_INTERNALS__;
      // A view into the middle of a larger buffer: only its own bytes go.
      const big = await I.invoke('multi_file_upload_chunk',
                                 {sessionId: 's-1', transferId: 3, offset: 65536, bytes: all.subarray(8, 8 + 1048576)});
      const empty = await I.invoke('multi_file_upload_chunk', {sessionId: 's-1', transferId: 3, offset: 0, bytes: new Uint8Array(0)});
      const array = await I.invoke('multi_file_upload_chunk', {sessionId: 's-1', transferId: 3, offset: 1, bytes: [0, 1, 255]});
      const wrong = await pvTest.settle(I.invoke('multi_file_upload_chunk', {sessionId: 7, transferId: 3, offset: 1, bytes: new Uint8Array(1)}));
      const row = (r) => [r.beside, r.sessionId, r.transferId, r.offset, r.bytes];
      return [row(big), row(empty), row(array), wrong.err];
    )");
    ASSERT_FALSE(extras_.chunks.empty());
    EXPECT_TRUE(extras_.chunks.front() == expected) << extras_.chunks.front().size() << " bytes";
    extras_.chunks.clear();
    EXPECT_EQ(out, R"([[true,"s-1",3,65536,"many"],[true,"s-1",3,0,""],[false,"s-1",3,1,"AAH/"],)"
                   R"("invalid args `sessionId` for command `multi_file_upload_chunk`: )"
                   R"(invalid type: integer `7`, expected a string"])");
    if (core_) core_->shutdown();
    shell_.reset();
    core_.reset();
  }
}

// A download's chunk events reach the page whole and in their order, their bytes beside a small
// script when the web-process module is there and inside the script without it, or when a batch
// holds a text that is not plain base64.
TEST_F(ShellWindowTest, DownloadChunksArriveWholeAndInOrderWithOrWithoutTheModule) {
  constexpr int kChunks = 40;
  std::string expected = "[";
  for (int i = 0; i < kChunks; ++i) {
    std::string text = chunk_text(static_cast<std::uint64_t>(i));
    if (i == 3) text = "A" + text.substr(1);
    expected += (i ? "," : "") + std::string("[") + std::to_string(i) + "," + std::to_string(text.size()) + "," +
                std::to_string(text_hash(text)) + "]";
  }
  expected += "]";
  for (const bool with_module : {true, false}) {
    SCOPED_TRACE(with_module ? "with the module" : "without it");
    ASSERT_NO_FATAL_FAILURE(start(true, with_module));
    ASSERT_NE(js("return await pvTest.listen('multi-file-transfer-chunk-event')"), "timeout");
    ASSERT_NE(js("return await pvTest.listen('test-burst')"), "timeout");
    ASSERT_EQ(js("return await window.__PV_INTERNALS__.invoke('test_emit_chunks', {count: " +
                 std::to_string(kChunks) + "})"),
              "null");
    const std::string chunks = "pvTest.events.filter((e) => e.event === 'multi-file-transfer-chunk-event')";
    ASSERT_TRUE(spin_until(
        [&] { return js("return " + chunks + ".length + pvTest.events.length") == std::to_string(kChunks * 2 + 4); },
        60s))
        << js("return pvTest.events.map((e) => e.event === 'test-burst' ? 'b' + e.payload : e.payload.offset)");
    EXPECT_EQ(js("return " + chunks + ".map((e) => { const s = e.payload.bytes_b64; let h = 0;"
                 " for (let k = 0; k < s.length; k++) h = (Math.imul(h, 31) + s.charCodeAt(k)) >>> 0;"
                 " return [e.payload.offset, s.length, h]; })"),
              expected);
    EXPECT_EQ(js("return pvTest.events.filter((e) => e.event === 'test-burst').map((e) => e.payload)"),
              "[0,10,20,30]");
    if (core_) core_->shutdown();
    shell_.reset();
    core_.reset();
  }
}

// The module runs a bulk message it can read and refuses, so that the shell sends the batch whole,
// one it cannot: no shared memory, texts longer than the memory holds.
TEST_F(ShellWindowTest, TheModuleRefusesABulkMessageItCannotReadAndRunsOneItCan) {
  namespace protocol = pv::viewer_app::shell::binary_call;
  ASSERT_NO_FATAL_FAILURE(start(true, true));
  auto* view = static_cast<WebKitWebView*>(shell_->web_view());
  const auto send = [&](std::vector<std::uint64_t> lengths, bool with_memory) {
    GUnixFDList* descriptors = g_unix_fd_list_new();
    if (with_memory) {
      const int memory = memfd_create("test-bulk", MFD_CLOEXEC);
      EXPECT_EQ(write(memory, "QUJD", 4), 4);
      g_unix_fd_list_append(descriptors, memory, nullptr);
      close(memory);
    }
    GVariant* lengths_variant =
        g_variant_new_fixed_array(G_VARIANT_TYPE_UINT64, lengths.data(), lengths.size(), sizeof(std::uint64_t));
    GVariant* params = g_variant_new("(s@at)", "(function(b){window.__bulkRan=(window.__bulkRan||'')+b.join('')})",
                                     lengths_variant);
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(protocol::bulk_message_name, params, descriptors);
    g_object_unref(descriptors);
    std::optional<std::string> reply;
    webkit_web_view_send_message_to_page(
        view, message, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          WebKitUserMessage* answer =
              webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          *static_cast<std::optional<std::string>*>(data) =
              answer != nullptr ? webkit_user_message_get_name(answer) : "no reply";
          if (answer != nullptr) g_object_unref(answer);
        },
        &reply);
    EXPECT_TRUE(spin_until([&] { return reply.has_value(); }, 30s));
    return reply.value_or("timeout");
  };
  EXPECT_EQ(send({4}, false), protocol::bulk_refused_name);
  EXPECT_EQ(send({4, 4}, true), protocol::bulk_refused_name);
  EXPECT_EQ(js("return String(window.__bulkRan)"), R"("undefined")");
  EXPECT_EQ(send({2, 2}, true), protocol::bulk_done_name);
  EXPECT_EQ(js("return String(window.__bulkRan)"), R"("QUJD")");
}

TEST_F(ShellWindowTest, AnErrorTextThatIsNotValidUtf8ArrivesWithReplacementCharacters) {
  ASSERT_NO_FATAL_FAILURE(start());
  // By the script messages, and by the binary path (a call with bytes).
  const std::string replaced = "[\"string\",\"bad \xef\xbf\xbd byte\xef\xbf\xbd and nul\"]";
  EXPECT_EQ(js("return await window.__PV_INTERNALS__.invoke('test_reject_bytes').catch((e) => [typeof e, e])"),
            replaced);
  EXPECT_EQ(js("return await window.__PV_INTERNALS__.invoke('test_reject_bytes', new Uint8Array([1]))"
               ".catch((e) => [typeof e, e])"),
            replaced);
}

TEST_F(ShellWindowTest, TenThousandEventsArriveInOrder) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NE(js("return await pvTest.listen('test-burst')"), "timeout");
  ASSERT_EQ(js("return await window.__PV_INTERNALS__.invoke('test_emit', {count: 10000})"), "null");
  ASSERT_TRUE(spin_until([&] { return js("return pvTest.events.length") == "10000"; }, 60s))
      << js("return pvTest.events.length");
  EXPECT_EQ(js("return pvTest.events.every((e, i) => e.event === 'test-burst' && e.payload === i)"), "true");
  EXPECT_EQ(js("const e = pvTest.events[9999]; return [e.event, e.id, e.payload]"), R"(["test-burst",1,9999])");
}

// Many calls answered from other threads while the page is busy and events and channel messages
// stream in, answers that come after WebKit has let its shared script context go for idleness, and
// answers that come after the shell has gone: every answer reaches its call, nothing crashes, and
// no script context, script value or WebKit reply is released on a thread other than the main one
// (TearDown checks, shell_release_watch.h). PV_STRESS_ROUNDS runs more rounds for a longer manual
// run.
TEST_F(ShellWindowTest, AnswersFromOtherThreadsAndLateOnesReachTheBusyPage) {
  testing::watch_releases();
  watching_releases_ = true;
  ASSERT_NO_FATAL_FAILURE(start());
  const char* rounds_text = std::getenv("PV_STRESS_ROUNDS");
  const int rounds = rounds_text != nullptr ? std::max(1, std::atoi(rounds_text)) : 1;
  // PV_STRESS_PIN=1 runs the answering threads on the main thread's processor, and only while the
  // main thread sleeps: an answer is then often sent before its thread has let go of the call,
  // and that thread's release of the call is then the last. For a manual run on a quiet machine
  // (on a busy one the answering threads starve).
  if (const char* pin = std::getenv("PV_STRESS_PIN"); pin != nullptr && std::string(pin) == "1") {
    const int cpu = sched_getcpu();
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    late_->run_last_on(cpu);
  }
  ASSERT_NE(js("return await pvTest.listen('test-burst')"), "timeout");
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The busy page: a loop of calls this test's threads answer after 0 to 2 ms, a loop of calls
    // the core's pool answers (the sign-in state), three loops of calls answered at once, a timer
    // that keeps the page's thread at work, and events and a channel streaming meanwhile.
    ASSERT_EQ(js("pvTest.events.length = 0; return await window.__PV_INTERNALS__.invoke('test_emit', {count: 2000})"),
              "null");
    const std::string burst = js(R"(
      const invoke = window.__PV_INTERNALS__.invoke;
      const spin = setInterval(() => { const end = performance.now() + 3; while (performance.now() < end); }, 5);
      const got = [];
      const ch = new pvTest.Channel((m) => got.push(m.n));
      const channelCall = invoke('test_channel', {count: 2000, onData: ch});
      let done = false;
      const later = async () => {
        let right = 0;
        for (let i = 0; i < 400; i++) {
          if ((await invoke('test_answer_later', {afterMs: i % 3, n: i})).n === i) right++;
        }
        return right;
      };
      const pooled = async () => {
        let right = 0;
        for (let i = 0; i < 400; i++) {
          if ((await invoke('auth_state')).logged_in === false) right++;
        }
        return right;
      };
      const chatter = async () => {
        let calls = 0;
        while (!done) {
          await invoke('plugin:event|unlisten', {event: 'test-burst', eventId: 4000000});
          calls++;
        }
        return calls > 0;
      };
      const chatting = Promise.all([chatter(), chatter(), chatter()]);
      const answered = await Promise.all([later(), pooled()]);
      done = true;
      const chatted = await chatting;
      await channelCall;
      while (!ch.ended) await new Promise((r) => setTimeout(r, 10));
      clearInterval(spin);
      return [answered, chatted, got.length, got.every((n, i) => n === i)];)",
                                 60s);
    EXPECT_EQ(burst, "[[400,400],[true,true,true],2000,true]");
    ASSERT_TRUE(spin_until([&] { return js("return pvTest.events.length") == "2000"; }, 60s))
        << js("return pvTest.events.length");

    // Answers that come after more than WebKit's idle time (10 s) with nothing else crossing the
    // bridge: WebKit lets its shared script context go meanwhile and makes a new one. A mark left
    // in the context shows whether it is still the same one (holding it would keep it).
    JSCContext* before = nullptr;
    ASSERT_EQ(js_in("return 1", 20s, &before), "1");
    JSCValue* mark = jsc_value_new_boolean(before, TRUE);
    jsc_context_set_value(before, "pvTestMark", mark);
    g_object_unref(mark);
    g_object_unref(before);
    const std::string late = js(R"(
      const invoke = window.__PV_INTERNALS__.invoke;
      const answers = await Promise.all([10500, 10600, 10700].map((afterMs, n) => invoke('test_answer_later', {afterMs, n})));
      const next = await invoke('test_answer_later', {afterMs: 0, n: 7});
      return [...answers.map((a) => a.n), next.n];)",
                                30s);
    JSCContext* after = nullptr;
    ASSERT_EQ(js_in("return 1", 20s, &after), "1");
    JSCValue* found = jsc_context_get_value(after, "pvTestMark");
    EXPECT_TRUE(jsc_value_is_undefined(found))
        << "WebKit kept its script context through the idle wait, so the late answers did not meet a new one";
    g_object_unref(found);
    g_object_unref(after);
    EXPECT_EQ(late, "[0,1,2,7]");

    // Answers that come after their page has been replaced by a new one, which calls on.
    ASSERT_EQ(js(R"(
        for (let n = 0; n < 20; n++) window.__PV_INTERNALS__.invoke('test_answer_later', {afterMs: 10 * n, n});
        return 1;)"),
              "1");
    const int loads = loads_finished_;
    webkit_web_view_reload(view());
    ASSERT_TRUE(wait_load(loads));
    ASSERT_TRUE(wait_page_ready());
    spin_until([] { return false; }, 300ms);
    EXPECT_EQ(js("return (await window.__PV_INTERNALS__.invoke('test_answer_later', {afterMs: 0, n: 8})).n"), "8");
    ASSERT_NE(js("return await pvTest.listen('test-burst')"), "timeout");
  }
  // Calls whose answers come once the shell has gone (TearDown ends the shell first).
  ASSERT_EQ(js(R"(
      for (let n = 0; n < 20; n++) window.__PV_INTERNALS__.invoke('test_answer_later', {afterMs: 100 + 10 * n, n});
      return 1;)"),
            "1");
}

TEST_F(ShellWindowTest, AChannelOfTenThousandMessagesArrivesInOrderAndEnds) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(js(R"(
      window.got = [];
      window.ch = new pvTest.Channel((m) => window.got.push(m.n));
      return await window.__PV_INTERNALS__.invoke('test_channel', {count: 10000, onData: window.ch});)"),
            "null");
  ASSERT_TRUE(spin_until([&] { return js("return window.ch.ended") == "true"; }, 60s)) << js("return got.length");
  EXPECT_EQ(js("return [got.length, got.every((n, i) => n === i), ch.held.size]"), "[10000,true,0]");
}

TEST_F(ShellWindowTest, AChannelSendFailsOnceItsPageHasReloaded) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(js(R"(
      window.got = [];
      window.ch = new pvTest.Channel((m) => window.got.push(m));
      return await window.__PV_INTERNALS__.invoke('test_hold_channel', {onData: window.ch});)"),
            "null");
  ASSERT_TRUE(extras_.held);
  ASSERT_TRUE(extras_.held->send(R"("before")"));
  ASSERT_TRUE(spin_until([&] { return js("return got") == R"(["before"])"; }));

  const int loads = loads_finished_;
  webkit_web_view_reload(view());
  ASSERT_TRUE(wait_load(loads));
  ASSERT_TRUE(wait_page_ready());
  EXPECT_EQ(js("return typeof window.ch"), R"("undefined")");
  auto sent = extras_.held->send(R"("after")");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().to_string(), channel_gone_text);
}

TEST_F(ShellWindowTest, OnlyTheApplicationsPagesReachTheBridge) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Our page's bridge script took the module's binary call away from the page's globals.
  EXPECT_EQ(js("return typeof window.__pvBinaryCall"), R"("undefined")");
  // Navigation away is refused: the page stays.
  webkit_web_view_load_uri(view(), "https://example.invalid/");
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(js("return location.href"), R"("pv://localhost/")");
  EXPECT_EQ(js("return window.open('https://example.invalid/') === null"), "true");

  // A page of no origin of ours gets no bridge script, and a message it posts is refused.
  const int loads = loads_finished_;
  webkit_web_view_load_uri(view(), "about:blank");
  ASSERT_TRUE(wait_load(loads));
  ASSERT_EQ(js("return location.href"), R"("about:blank")");
  EXPECT_EQ(js("return typeof window.__PV_INTERNALS__"), R"("undefined")");
  // Nor the web-process module's binary call.
  EXPECT_EQ(js("return typeof window.__pvBinaryCall"), R"("undefined")");
  // (The shell's reply text comes as the message's error.)
  EXPECT_EQ(js("return await window.webkit.messageHandlers.pv.postMessage({cmd: 'auth_state', args: '{}'})"
               ".then((r) => ['resolved', r], (e) => [e.name, e.message])"),
            R"(["Error","eCommand auth_state not allowed by ACL"])");
}

// A loopback listener that counts the connections made to it.
class CountingListener {
 public:
  explicit CountingListener(const char* ip) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~CountingListener() {
    for (int c : accepted_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  CountingListener(const CountingListener&) = delete;
  CountingListener& operator=(const CountingListener&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Takes every connection waiting now; the number taken so far.
  std::size_t connections() {
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) accepted_.push_back(c);
    return accepted_.size();
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> accepted_;
};

TEST_F(ShellWindowTest, ThePagesPolicyRefusesInlineHandlersEvalAndOtherOrigins) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Another port on the frame server's own loopback address: a ws source with a wildcard port
  // would let http, https and ws reach it.
  CountingListener elsewhere("127.0.0.1");
  // Each attempt as an injected script would make it; the page reports what ran and what its
  // policy refused (violation reports are queued, so the page waits for them). Every connection
  // attempt is bounded: one let through would wait on the listener's silence.
  const std::string outcome = js(R"(
    const refused = [];
    document.addEventListener('securitypolicyviolation', (e) => refused.push(e.effectiveDirective));
    const attempt = (f) => { try { f(); return 'ran'; } catch (e) { return e.name; } };
    const evalRan = attempt(() => eval('1 + 1'));
    const functionRan = attempt(() => new Function('return 1')());
    window.pvHandled = false;
    const target = document.createElement('div');
    target.setAttribute('onclick', 'window.pvHandled = true');
    document.body.append(target);
    target.click();
    const injected = document.createElement('script');
    injected.textContent = 'window.pvInjectedRan = true';
    document.head.append(injected);
    const elsewhere = '127.0.0.1:)" +
                                 std::to_string(elsewhere.port()) + R"(';
    const settled = (start) => new Promise((resolve) => {
      const timer = setTimeout(() => resolve('pending'), 3000);
      try { start((how) => { clearTimeout(timer); resolve(how); }); }
      catch (e) { clearTimeout(timer); resolve(e.name); }
    });
    const fetched = await settled((done) => {
      fetch(`http://${elsewhere}/steal?x=1`, {method: 'POST', body: 'secret'})
          .then(() => done('ran'), (e) => done(e.name));
    });
    const streamed = await settled((done) => {
      const source = new EventSource(`http://${elsewhere}/events`);
      source.onopen = () => { source.close(); done('open'); };
      source.onerror = () => { source.close(); done('error'); };
    });
    const socketed = await settled((done) => {
      const socket = new WebSocket(`ws://${elsewhere}/`);
      socket.onopen = () => { socket.close(); done('open'); };
      socket.onerror = () => done('error');
    });
    await new Promise((r) => setTimeout(r, 200));
    return [evalRan, functionRan, window.pvHandled, window.pvInjectedRan === true,
            fetched, streamed, socketed,
            [...new Set(refused)].sort()];
  )",
                                 60s);
  EXPECT_EQ(outcome, R"(["EvalError","EvalError",false,false,"TypeError","SecurityError","SecurityError",)"
                     R"(["connect-src","script-src","script-src-attr","script-src-elem"]])");
  EXPECT_EQ(elsewhere.connections(), 0u) << "the page reached another loopback port";

  // The frame server's own WebSocket opens, and a picture queued for its session reaches the page.
  const auto frame_server = core_->managed().get<NativeWsState>();
  ASSERT_TRUE(frame_server);
  ASSERT_NE(frame_server->port, 0);
  ASSERT_EQ(js(R"(
    const info = await window.__PV_INTERNALS__.invoke('native_ws_info');
    window.pvFrames = [];
    const socket = new WebSocket(`ws://127.0.0.1:${info.port}/?session=policy&token=${info.token}`);
    socket.binaryType = 'arraybuffer';
    socket.onmessage = (e) => window.pvFrames.push(e.data.byteLength);
    return await new Promise((resolve) => {
      socket.onopen = () => resolve('open');
      socket.onerror = () => resolve('error');
    });
  )"),
            R"("open")");
  ASSERT_TRUE(spin_until([&] { return client_sender(*frame_server, "policy") != nullptr; }, 30s));
  auto slot = client_sender(*frame_server, "policy")->try_reserve();
  ASSERT_TRUE(slot);
  std::move(*slot).fill(make_native_ws_frame(3, {0xff, 0xd8, 0xff}));
  EXPECT_TRUE(spin_until([&] { return js("return window.pvFrames.length") == "1"; }, 30s));
  EXPECT_EQ(js("return window.pvFrames"), "[7]");

  // A page's own inline script runs when the table lists its hash.
  const int loads = loads_finished_;
  webkit_web_view_load_uri(view(), "pv://localhost/csp.html");
  ASSERT_TRUE(wait_load(loads));
  ASSERT_TRUE(wait_page_ready());
  EXPECT_EQ(js("return [location.pathname, window.pvListedInlineRan === true]"), R"(["/csp.html",true])");
}

// The policy names the frame server's port, known once setup has started it: a page asked for
// before then waits, and is served under the policy with the port.
TEST_F(ShellWindowTest, APageAskedForBeforeSetupWaitsForThePolicy) {
  ASSERT_NO_FATAL_FAILURE(start(true, true, 1500ms));
  EXPECT_EQ(loads_before_setup_, 0) << "the page was served before its policy was made";
  EXPECT_EQ(js(R"(
    const info = await window.__PV_INTERNALS__.invoke('native_ws_info');
    const socket = new WebSocket(`ws://127.0.0.1:${info.port}/?session=early&token=${info.token}`);
    return await new Promise((resolve) => {
      socket.onopen = () => { socket.close(); resolve('open'); };
      socket.onerror = () => resolve('error');
    });
  )"),
            R"("open")");
}

TEST_F(ShellWindowTest, AScreenshotMatchesTheReferenceBySizeAndPixels) {
  ASSERT_NO_FATAL_FAILURE(start());
  // One frame after the page has painted its colours.
  ASSERT_EQ(js("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return 1"), "1");
  cairo_surface_t* shot = nullptr;
  bool done = false;
  webkit_web_view_get_snapshot(
      view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<std::pair<cairo_surface_t**, bool*>*>(data);
        *out->first = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        *out->second = true;
        delete out;
      },
      new std::pair<cairo_surface_t**, bool*>(&shot, &done));
  ASSERT_TRUE(spin_until([&] { return done; }));
  ASSERT_NE(shot, nullptr);
  cairo_surface_flush(shot);
  ASSERT_EQ(cairo_image_surface_get_format(shot), CAIRO_FORMAT_ARGB32);
  EXPECT_EQ(cairo_image_surface_get_width(shot), 1280);
  EXPECT_EQ(cairo_image_surface_get_height(shot), 800);
  const auto pixel = [&](int x, int y) {
    const auto* row = cairo_image_surface_get_data(shot) + y * cairo_image_surface_get_stride(shot);
    std::uint32_t p = 0;
    std::memcpy(&p, row + x * 4, 4);
    return p & 0xffffffu;  // 0xRRGGBB
  };
  // The red box in the top left corner on the blue page.
  EXPECT_EQ(pixel(5, 5), 0xff0000u);
  EXPECT_EQ(pixel(199, 99), 0xff0000u);
  EXPECT_EQ(pixel(200, 100), 0x0080ffu);
  EXPECT_EQ(pixel(640, 400), 0x0080ffu);
  EXPECT_EQ(pixel(1279, 799), 0x0080ffu);
  cairo_surface_destroy(shot);
}

TEST_F(ShellWindowTest, ClosingTheWindowHidesItWhileTheTrayIsThere) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  ASSERT_TRUE(spin_until([&] { return shell_->tray_usable(); })) << "the tray did not register with the watcher";
  gtk_window_close(window());
  ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window())); }));
  EXPECT_FALSE(shell_->exit_requested());
  // The page and its state survive hiding.
  EXPECT_EQ(js("return document.title"), R"("shell test page ready")");
}

TEST_F(ShellWindowTest, WithoutATrayClosingTheWindowQuits) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  gtk_window_close(window());
  ASSERT_TRUE(spin_until([&] { return shell_->exit_requested(); }));
  EXPECT_EQ(shell_->exit_code(), 0);
}

// D-Bus from the test: a call answered while the GTK loop spins.
GVariant* bus_call(const std::string& name, const std::string& path, const std::string& iface,
                   const std::string& method, GVariant* params) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return nullptr;
  struct Out {
    bool done = false;
    GVariant* value = nullptr;
  } out;
  g_dbus_connection_call(
      bus, name.c_str(), path.c_str(), iface.c_str(), method.c_str(), params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* o = static_cast<Out*>(data);
        o->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        o->done = true;
      },
      &out);
  spin_until([&] { return out.done; }, 10s);
  g_object_unref(bus);
  return out.value;
}

GVariant* bus_property(const std::string& name, const std::string& path, const std::string& iface,
                       const std::string& prop) {
  GVariant* reply = bus_call(name, path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", iface.c_str(), prop.c_str()));
  if (reply == nullptr) return nullptr;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  g_variant_unref(reply);
  return boxed;
}

std::string string_of(GVariant* v) {
  std::string out = v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
  if (v != nullptr) g_variant_unref(v);
  return out;
}

// The tray installed on a bus where no panel watches for tray items: it is not shown anywhere, so
// closing the window must quit rather than hide it beyond reach. (Run without the fake watcher.)
TEST_F(ShellWindowTest, WithoutAPanelTheTrayIsNotShownAndClosingTheWindowQuits) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  // Give a (missing) watcher every chance to be found.
  spin_until([] { return false; }, 1s);
  EXPECT_FALSE(shell_->tray_usable());
  gtk_window_close(window());
  ASSERT_TRUE(spin_until([&] { return shell_->exit_requested(); }));
  EXPECT_EQ(shell_->exit_code(), 0);
}

TEST_F(ShellWindowTest, TheTrayTogglesTheWindowAndItsMenuShowsHidesAndQuitsOverTheStatusNotifierProtocol) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  ASSERT_TRUE(spin_until([&] { return shell_->tray_usable(); }));

  GVariant* items = bus_property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                 "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems");
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(g_variant_n_children(items), 1u);
  const std::string item = g_variant_get_string(g_variant_get_child_value(items, 0), nullptr);
  g_variant_unref(items);
  const auto slash = item.find('/');
  const std::string owner = item.substr(0, slash);
  const std::string path = item.substr(slash);
  const std::string sni = "org.kde.StatusNotifierItem";
  EXPECT_EQ(string_of(bus_property(owner, path, sni, "Id")), "viewer-app-tray");
  EXPECT_EQ(string_of(bus_property(owner, path, sni, "Title")), "Pellwick Viewer");
  EXPECT_EQ(string_of(bus_property(owner, path, sni, "Status")), "Active");
  GVariant* tooltip = bus_property(owner, path, sni, "ToolTip");
  ASSERT_NE(tooltip, nullptr);
  ASSERT_TRUE(g_variant_is_of_type(tooltip, G_VARIANT_TYPE("(sa(iiay)ss)")));
  const char* tooltip_title = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &tooltip_title);
  EXPECT_STREQ(tooltip_title, "Pellwick Viewer");
  g_variant_unref(tooltip);
  GVariant* pixmaps = bus_property(owner, path, sni, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  EXPECT_EQ(g_variant_n_children(pixmaps), 1u) << "the window icon as the tray's picture";
  g_variant_unref(pixmaps);

  // A left click, as the panel reports it: the shown window hides, the hidden one comes back.
  GtkWidget* w = GTK_WIDGET(window());
  const auto activate = [&] {
    GVariant* r = bus_call(owner, path, sni, "Activate", g_variant_new("(ii)", 10, 10));
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
  };
  ASSERT_TRUE(gtk_widget_get_visible(w));
  activate();
  EXPECT_TRUE(spin_until([&] { return !gtk_widget_get_visible(w); })) << "Activate on a shown window";
  activate();
  EXPECT_TRUE(spin_until([&] { return gtk_widget_get_visible(w) != FALSE; })) << "Activate on a hidden window";
  // A right-button menu request never toggles.
  GVariant* menu_request = bus_call(owner, path, sni, "ContextMenu", g_variant_new("(ii)", 10, 10));
  ASSERT_NE(menu_request, nullptr);
  g_variant_unref(menu_request);
  spin_until([] { return false; }, 200ms);
  EXPECT_TRUE(gtk_widget_get_visible(w));
  GVariant* menu_path_v = bus_property(owner, path, sni, "Menu");
  ASSERT_NE(menu_path_v, nullptr);
  const std::string menu_path = g_variant_get_string(menu_path_v, nullptr);
  g_variant_unref(menu_path_v);

  // The menu's entries, by label, and their ids.
  GVariant* layout = bus_call(owner, menu_path, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  std::vector<std::pair<std::string, int>> entries;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const char* label = nullptr;
    gboolean visible = TRUE;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "visible", "b", &visible);
    if (visible) entries.emplace_back(label != nullptr ? label : "", id);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  std::vector<std::string> labels;
  for (const auto& e : entries) labels.push_back(e.first);
  ASSERT_EQ(labels, (std::vector<std::string>{"Show", "Hide", "Quit Pellwick Viewer"}));

  const auto click = [&](int id) {
    GVariant* r = bus_call(owner, menu_path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u));
    if (r != nullptr) g_variant_unref(r);
  };
  click(entries[1].second);
  EXPECT_TRUE(spin_until([&] { return !gtk_widget_get_visible(w); })) << "Hide";
  click(entries[0].second);
  EXPECT_TRUE(spin_until([&] { return gtk_widget_get_visible(w) != FALSE; })) << "Show";
  EXPECT_FALSE(shell_->exit_requested());
  click(entries[2].second);
  EXPECT_TRUE(spin_until([&] { return shell_->exit_requested(); })) << "Quit";
  EXPECT_EQ(shell_->exit_code(), 0);
}

}  // namespace
}  // namespace pv::viewer_app::shell
