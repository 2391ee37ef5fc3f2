// The window shell's bridge in the real window (WebKitGTK), each against the bare WebKit mechanism
// it is built on, in the same web view and run:
// - command round trips per second: a page awaiting invoke() of an own command, one after another,
//   against the same page awaiting a bare script message with reply (a handler that answers null);
// - 100 KiB video-sized messages per second into the page on a per-call channel (queued on a
//   worker thread, as the video sink sends them), against evaluate_javascript of the same bytes,
//   one call per message, from the main thread.
// Needs a display and a session bus:
//   app/viewer-app/tests/shell_run_desktop.sh build/rel/bench/shell_bench
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pv/json/base64.h"
#include "pv/viewer_app/bridge/async_runtime.h"
#include "pv/viewer_app/bridge/managed_state.h"
#include "pv/viewer_app/shell/app_context.h"
#include "pv/viewer_app/shell/gtk_shell.h"
#include "ratio.h"

namespace pv::viewer_app::shell::generated {
// Supplies the asset table that the fixture's app context is built from, so the window loads the
// shell test page.
const AssetTable& shell_test_assets();
}

namespace {

using namespace pv::viewer_app;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each round-trip iteration runs one page script that awaits this many calls in sequence, so one
// timed iteration covers 1000 round trips.
constexpr int kRoundTrips = 1000;
// Messages per iteration in both message benchmarks; the page resolves only when exactly this many
// have reached window.take.
constexpr int kMessages = 200;
// Raw frame size before base64; bytes processed are counted from this and not from the longer JSON
// text.
constexpr std::size_t kFrameBytes = 100 * 1024;

// WebKit completions only run when the default GLib main context is iterated, so this polls it
// without blocking and sleeps 100 µs whenever nothing was dispatched; it returns false once the
// deadline passes with `done` still false.
bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

// A video message as the sink sends it: about 137 KiB of JSON for 100 KiB of frame.
std::string video_message(int n) {
  std::vector<std::uint8_t> frame(kFrameBytes);
  // The bytes depend on `n`, so each message differs; the value wraps to 8 bits, for example n =
  // 0, i = 9 gives 279, stored as 23.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 31 + n);
  std::string out = R"({"data_b64":")";
  // 102400 bytes encode to 4 × 34134 = 136536 base64 characters.
  pv::base64::encode_append(out, frame);
  out += R"(","keyframe":false,"pts_us":)" + std::to_string(n) + "}";
  return out;
}

// A function-local static, so the window is built on the first get() and shared by every benchmark
// in the run.
class PageFixture {
 public:
  static PageFixture& get() {
    static PageFixture fixture;
    return fixture;
  }

  struct Outcome {
    bool done = false;
    std::string text;
  };
  // Starts `body` as an async function in the page; the outcome fills in as the loop runs.
  std::shared_ptr<Outcome> js_start(const std::string& body) {
    // The caller and the completion callback share the outcome, so it stays alive even if the
    // caller drops its pointer before the script finishes.
    auto outcome = std::make_shared<Outcome>();
    webkit_web_view_call_async_javascript_function(
        view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // The heap copy of the shared pointer passed as user data is taken back here, so it is
          // freed exactly once when the callback returns.
          std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) {
            // On success the result is serialized as JSON with no indent, so a string result comes
            // back with its quotes; on failure the text starts with "exception: ", which every
            // caller checks for.
            char* text = jsc_value_to_json(value, 0);
            (*out)->text = text != nullptr ? text : "null";
            g_free(text);
            g_object_unref(value);
          } else {
            (*out)->text = std::string("exception: ") + (error != nullptr ? error->message : "?");
          }
          if (error != nullptr) g_error_free(error);
          (*out)->done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    return outcome;
  }
  // Blocks the calling thread by pumping the main loop until the script completes; a timeout is
  // reported as "exception: timeout" so it matches the same check as a script error.
  std::string js(const std::string& body) {
    auto outcome = js_start(body);
    if (!spin_until([&] { return outcome->done; })) return "exception: timeout";
    return outcome->text;
  }

  WebKitWebView* view() const { return static_cast<WebKitWebView*>(shell_->web_view()); }
  shell::GtkShell& shell() { return *shell_; }
  [[nodiscard]] bool ready() const { return ready_; }
  // Exposed so the channel benchmark can join and clear the sender threads after each iteration.
  std::vector<std::thread>& senders() { return senders_; }

 private:
  // Any failure below returns early and leaves ready_ false, and page_ready then turns every
  // benchmark into a skip.
  PageFixture() : context_(shell::make_app_context(shell::generated::shell_test_assets())) {
    shell::ShellBuilder builder;
    builder.web_extensions(PV_WEB_EXTENSIONS_DIR);
    auto built = builder.build(context_);
    if (!built) {
      std::fprintf(stderr, "no window shell: %s\n", built.error().to_string().c_str());
      return;
    }
    shell_ = std::move(*built);
    shell_->router().set_core(&managed_, &runtime_);
    // The router hands commands to own_command, and a false return leaves the command to the
    // router.
    shell_->router().set_own_commands([this](bridge::Invocation inv) { return own_command(std::move(inv)); });
    shell_->set_frame_server_port(0);  // no frame server here
    if (!shell_->create_main_window()) return;

    // The baseline's handler, beside the bridge's in the same content manager.
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view());
    // Registered with a reply in the default script world, so page scripts reach it as
    // window.webkit.messageHandlers.bare.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::bare",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer) -> gboolean {
                       // Answers null, like bench_echo, so both round trips carry the same reply;
                       // returning TRUE tells WebKit the reply has been given.
                       JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
                       webkit_script_message_reply_return_value(reply, answer);
                       g_object_unref(answer);
                       return TRUE;
                     }),
                     nullptr);
    // js() returns JSON, so the expected title is compared with its quotes; the page has up to 60
    // s to load.
    ready_ = spin_until([&] { return js("return document.title") == R"("shell test page ready")"; }, 60s);
  }
  ~PageFixture() {
    // Sender threads are joined before the runtime is shut down.
    for (auto& t : senders_) t.join();
    runtime_.shutdown();
  }

  bool own_command(bridge::Invocation inv) {
    if (inv.command == "bench_echo") {
      // Resolves at once, so the round trip measures only the bridge's own path.
      inv.reply.resolve("null");
      return true;
    }
    if (inv.command == "bench_channel") {
      const auto* body = std::get_if<pv::json::Value>(&inv.body);
      // The page passes a channel under onData and a message count under count; the command
      // resolves before any message is sent.
      auto channel = inv.channels(*body->find("onData"));
      const auto count = body->find("count")->as_u64();
      if (!channel) {
        inv.reply.reject(channel.error().to_string());
        return true;
      }
      // Each sender thread owns its channel and sends `count` video messages in order, building
      // each message on that thread; send results are discarded.
      senders_.emplace_back([c = std::move(*channel), count] {
        for (std::uint64_t i = 0; i < count; ++i) (void)c->send(video_message(static_cast<int>(i)));
      });
      inv.reply.resolve("null");
      return true;
    }
    return false;
  }

  shell::AppContext context_;
  bridge::ManagedState managed_;
  bridge::AsyncRuntime runtime_{bridge::RuntimeOptions{1, 1}};
  std::unique_ptr<shell::GtkShell> shell_;
  std::vector<std::thread> senders_;
  bool ready_ = false;
};

bool page_ready(benchmark::State& state) {
  if (PageFixture::get().ready()) return true;
  state.SkipWithError("the page did not come up (needs a display: run under shell_run_desktop.sh)");
  return false;
}

// Round trips, timed inside the page.
void round_trips(benchmark::State& state, const std::string& one_call) {
  if (!page_ready(state)) return;
  auto& page = PageFixture::get();
  // `i` is the loop counter sent as the argument; the page returns elapsed milliseconds, so the
  // native call and main-loop pumping are left out of the measured time.
  const std::string script = "const I = window.__PV_INTERNALS__; const t0 = performance.now();"
                             "for (let i = 0; i < " + std::to_string(kRoundTrips) + "; i++) await " + one_call +
                             "; return performance.now() - t0;";
  for (auto _ : state) {
    const std::string ms = page.js(script);
    if (ms.starts_with("exception")) {
      state.SkipWithError(ms.c_str());
      return;
    }
    // For example, a result of "84.2" ms is recorded as 0.0842 s for the 1000 round trips.
    state.SetIterationTime(std::stod(ms) / 1000.0);
  }
  state.SetItemsProcessed(state.iterations() * kRoundTrips);
}

void BM_BridgeRoundTrip(benchmark::State& state) { round_trips(state, "I.invoke('bench_echo', {i})"); }
// Manual time with fixed iterations; these options add the suffixes that the ratio names below
// must match exactly.
BENCHMARK(BM_BridgeRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BareScriptMessageRoundTrip(benchmark::State& state) {
  round_trips(state, "window.webkit.messageHandlers.bare.postMessage({i})");
}
BENCHMARK(BM_BareScriptMessageRoundTrip)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

PV_BENCH_RATIO("BM_BridgeRoundTrip/iterations:10/manual_time",
               "BM_BareScriptMessageRoundTrip/iterations:10/manual_time");

// The page's side of the message benchmarks: resolves once `kMessages` messages have arrived.
std::string await_messages(const std::string& setup) {
  // window.take counts the messages and sums their base64 lengths, and `setup` runs after take
  // exists; the script returns the summed length once the last message arrives.
  return "let got = 0; let bytes = 0; const done = new Promise((resolve) => {"
         "window.take = (m) => { bytes += m.data_b64.length; if (++got === " + std::to_string(kMessages) +
         ") resolve(); }; });" + setup + " await done; return bytes;";
}

void BM_ChannelMessages100KiB(benchmark::State& state) {
  if (!page_ready(state)) return;
  auto& page = PageFixture::get();
  // The channel is created in the page and handed to bench_channel, which starts the sender
  // thread.
  const std::string script = await_messages(
      "const ch = new pvTest.Channel((m) => window.take(m));"
      "await window.__PV_INTERNALS__.invoke('bench_channel', {count: " + std::to_string(kMessages) + ", onData: ch});");
  for (auto _ : state) {
    // Unlike the round trips, the time is taken natively, so it includes the page call and
    // main-loop pumping.
    const auto start = Clock::now();
    const std::string bytes = page.js(script);
    const auto took = std::chrono::duration<double>(Clock::now() - start).count();
    // Joined every iteration so no sender runs into the next iteration or the next benchmark, then
    // cleared so the next iteration starts from an empty list.
    for (auto& t : page.senders()) t.join();
    page.senders().clear();
    if (bytes.starts_with("exception")) {
      state.SkipWithError(bytes.c_str());
      return;
    }
    state.SetIterationTime(took);
  }
  // For example, each iteration counts 200 × 102400 = 20480000 frame bytes.
  state.SetBytesProcessed(state.iterations() * kMessages * static_cast<std::int64_t>(kFrameBytes));
}
BENCHMARK(BM_ChannelMessages100KiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_EvaluateJavascript100KiB(benchmark::State& state) {
  if (!page_ready(state)) return;
  auto& page = PageFixture::get();
  std::vector<std::string> calls;
  // Every call is built before timing, so base64 encoding is not measured here, whereas the
  // channel senders encode inside the timed span.
  for (int i = 0; i < kMessages; ++i) calls.push_back("window.take(" + video_message(i) + ")");
  const std::string script = await_messages("");
  for (auto _ : state) {
    const auto start = Clock::now();
    // Started without waiting; the evaluate calls are then issued from this same main thread, one
    // per message, with no completion callbacks.
    auto outcome = page.js_start(script);
    for (const auto& call : calls) {
      webkit_web_view_evaluate_javascript(page.view(), call.data(), static_cast<gssize>(call.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
    // The page script resolves only after all 200 messages have reached window.take.
    if (!spin_until([&] { return outcome->done; })) {
      state.SkipWithError("the page did not take every message");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * kMessages * static_cast<std::int64_t>(kFrameBytes));
}
BENCHMARK(BM_EvaluateJavascript100KiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

PV_BENCH_RATIO("BM_ChannelMessages100KiB/iterations:5/manual_time",
               "BM_EvaluateJavascript100KiB/iterations:5/manual_time");

}  // namespace
