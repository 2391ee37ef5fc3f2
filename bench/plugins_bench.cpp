// The file module through the bridge from a page: 64 MiB written to a file and read back in 1 MiB
// chunks by a page of the application's own origin in the real window (WebKitGTK), each chunk one
// "plugin:fs|write" (the bytes as the call's body) or "plugin:fs|read" (the bytes as the answer).
// The bytes take the bridge's binary path (the web-process module and shared memory).
// Baseline: plain write() and read() of the same 1 MiB chunks to a file in the same folder, in
// this process. The ratio is the share of the plain file speed that the page gets (transfers run
// through this path).
// Reference: the same plain writes and reads, but each read into a newly mapped buffer, as the
// page receives every read as a new ArrayBuffer; its ratio is the share of the baseline that is
// left once fresh memory has been paid for (on virtual machines that hand memory back to the host
// that cost is large). Needs a display and a session bus:
//   app/viewer-app/tests/shell_run_desktop.sh build/rel/bench/plugins_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pv/json/codec.h"
#include "pv/json/parse.h"
#include "pv/viewer_app/bridge/async_runtime.h"
#include "pv/viewer_app/bridge/managed_state.h"
#include "pv/viewer_app/plugins/plugins.h"
#include "pv/viewer_app/shell/app_context.h"
#include "pv/viewer_app/shell/gtk_shell.h"
#include "ratio.h"

namespace {

using namespace pv::viewer_app;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kChunk = 1 << 20;
constexpr int kChunks = 64;

bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The window with the application's page and the modules behind its bridge, made once.
class PageFixture {
 public:
  static PageFixture& get() {
    static PageFixture fixture;
    return fixture;
  }

  // Runs `body` as an async function in the page; its result as compact JSON ("exception: ..."
  // when it threw).
  std::string js(const std::string& body) {
    struct Outcome {
      bool done = false;
      std::string text;
    };
    auto outcome = std::make_shared<Outcome>();
    auto* holder = new std::shared_ptr<Outcome>(outcome);
    webkit_web_view_call_async_javascript_function(
        static_cast<WebKitWebView*>(shell_->web_view()), body.c_str(), static_cast<gssize>(body.size()), nullptr,
        nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value != nullptr) {
            char* text = jsc_value_to_json(value, 0);
            (*out)->text = text != nullptr ? text : "null";
            g_free(text);
            g_object_unref(value);
          } else {
            (*out)->text = std::string("exception: ") + (error != nullptr ? error->message : "?");
            if (error != nullptr) g_error_free(error);
          }
          (*out)->done = true;
        },
        holder);
    if (!spin_until([&] { return outcome->done; })) return "exception: timeout";
    return outcome->text;
  }

  const fs::path& dir() const { return dir_; }
  [[nodiscard]] bool ready() const { return ready_; }

 private:
  PageFixture() {
    dir_ = fs::temp_directory_path() / ("pv-plugins-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    context_ = std::make_unique<shell::AppContext>(shell::build_app_context());
    shell::ShellBuilder builder;
    builder.web_extensions(PV_WEB_EXTENSIONS_DIR);
    PluginServices services;
    services.dialogs = std::make_shared<plugins::FakeDialogs>();
    services.opener = std::make_shared<plugins::FakeOpener>();
    for (auto& p : plugins::make_plugins(std::move(services))) builder.plugin(std::move(p));
    auto built = builder.build(*context_);
    if (!built) {
      std::fprintf(stderr, "no window shell: %s\n", built.error().to_string().c_str());
      return;
    }
    shell_ = std::move(*built);
    shell_->router().set_core(&managed_, &runtime_);
    shell_->set_frame_server_port(0);  // no frame server here
    if (!shell_->create_main_window()) return;
    ready_ = spin_until([&] { return js("return typeof window.__PV_INTERNALS__;") == R"("object")"; }, 60s);
  }
  ~PageFixture() {
    runtime_.shutdown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  using PluginServices = plugins::PluginServices;

  fs::path dir_;
  std::unique_ptr<shell::AppContext> context_;
  bridge::ManagedState managed_;
  bridge::AsyncRuntime runtime_;
  std::unique_ptr<shell::GtkShell> shell_;
  bool ready_ = false;
};

void BM_FsThroughBridge(benchmark::State& state) {
  auto& page = PageFixture::get();
  if (!page.ready()) {
    state.SkipWithError("the page did not come up (needs a display: run under shell_run_desktop.sh)");
    return;
  }
  const std::string path = (page.dir() / "bridge.bin").string();
  const std::string script = R"(
    const I = window.__PV_INTERNALS__;
    const path = )" + pv::json::to_json(path) + R"(;
    const chunk = new Uint8Array()" + std::to_string(kChunk) + R"();
    for (let i = 0; i < chunk.length; i++) chunk[i] = (i * 7) & 255;
    const t0 = performance.now();
    const w = await I.invoke('plugin:fs|open', {path, options: {write: true, create: true, truncate: true}});
    for (let i = 0; i < )" + std::to_string(kChunks) + R"(; i++) await I.invoke('plugin:fs|write', chunk, {headers: {rid: w}});
    await I.invoke('plugin:resources|close', {rid: w});
    const r = await I.invoke('plugin:fs|open', {path, options: {read: true}});
    let total = 0, bad = 0;
    for (;;) {
      const b = new Uint8Array(await I.invoke('plugin:fs|read', {rid: r, len: )" + std::to_string(kChunk) + R"(}));
      if (b.length === 0) break;
      if (b[12345] !== chunk[12345]) bad++;
      total += b.length;
    }
    await I.invoke('plugin:resources|close', {rid: r});
    return {ms: performance.now() - t0, total, bad};
  )";
  for (auto _ : state) {
    const std::string out = page.js(script);
    auto v = pv::json::parse(out);
    if (!v || !v->is_object() || v->find("total") == nullptr) {
      state.SkipWithError(("page failed: " + out).c_str());
      return;
    }
    const auto total = v->find("total")->as_u64();
    if (total != kChunk * kChunks || v->find("bad")->as_u64() != 0) {
      state.SkipWithError(("wrong bytes read back: " + out).c_str());
      return;
    }
    const double ms = v->find("ms")->kind() == pv::json::Value::Kind::floating ? v->find("ms")->as_f64()
                                                                                   : static_cast<double>(v->find("ms")->as_u64());
    state.SetIterationTime(ms / 1000.0);
  }
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(kChunk) * kChunks);
}
BENCHMARK(BM_FsThroughBridge)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FsPlain(benchmark::State& state) {
  auto& page = PageFixture::get();
  const std::string path = (page.dir() / "plain.bin").string();
  std::vector<std::uint8_t> chunk(kChunk);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>((i * 7) & 255);
  std::vector<std::uint8_t> in(kChunk);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (int i = 0; i < kChunks; ++i) benchmark::DoNotOptimize(::write(fd, chunk.data(), chunk.size()));
    ::close(fd);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t total = 0;
    while (true) {
      const ssize_t n = ::read(fd, in.data(), in.size());
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(total);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(kChunk) * kChunks);
}
BENCHMARK(BM_FsPlain)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FsPlainIntoFreshBuffers(benchmark::State& state) {
  auto& page = PageFixture::get();
  const std::string path = (page.dir() / "fresh.bin").string();
  std::vector<std::uint8_t> chunk(kChunk);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>((i * 7) & 255);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (int i = 0; i < kChunks; ++i) benchmark::DoNotOptimize(::write(fd, chunk.data(), chunk.size()));
    ::close(fd);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::size_t total = 0;
    while (true) {
      void* in = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (in == MAP_FAILED) break;
      const ssize_t n = ::read(fd, in, kChunk);
      ::munmap(in, kChunk);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    benchmark::DoNotOptimize(total);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<std::int64_t>(kChunk) * kChunks);
}
BENCHMARK(BM_FsPlainIntoFreshBuffers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

PV_BENCH_RATIO("BM_FsThroughBridge/iterations:5/manual_time", "BM_FsPlain/iterations:20/manual_time");
PV_BENCH_RATIO("BM_FsPlainIntoFreshBuffers/iterations:20/manual_time", "BM_FsPlain/iterations:20/manual_time");

}  // namespace
