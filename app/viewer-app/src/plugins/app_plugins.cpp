// The small modules: process (exit, restart), app (names and version), resources (closing handles),
// event (emit, emit_to; listen and unlisten are the shell's own), and image, menu and tray, which
// this platform does not offer to the page.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "plugin_support.h"
#include "plugins_internal.h"

extern char** environ;

namespace pv::viewer_app::plugins {
namespace {
using detail::Invocation;
using detail::PluginContext;

using detail::Call;

using detail::NoArgs;
using ExitArgs = detail::OneKey<"code", std::optional<std::int32_t>>;
using EventArgs = detail::OneKey<"event", std::string>;
using CloseArgs = detail::OneKey<"rid", std::uint32_t>;

class ProcessPlugin final : public detail::TablePlugin<ProcessPlugin> {
 public:
  explicit ProcessPlugin(std::function<Result<void>()> relaunch) : relaunch_(std::move(relaunch)) {}
  std::string_view name() const override { return "process"; }

 private:
  void exit_process(ExitArgs a, Call& call) {
    call.inv.reply.resolve(detail::null_json());
    call.ctx.desktop.request_exit(a.value.value_or(0));
  }

  // The new instance starts before this one ends; a failed start leaves this one running.
  void restart(NoArgs /*none*/, Call& call) {
    if (!relaunch_) {
      call.inv.reply.reject("restart is not available");
      return;
    }
    if (auto r = relaunch_(); !r) {
      call.inv.reply.reject(r.error().to_string());
      return;
    }
    call.inv.reply.resolve(detail::null_json());
    call.ctx.desktop.request_exit(0);
  }

  std::function<Result<void>()> relaunch_;

 public:
  // The module's commands, after the handlers they name.
  static constexpr Row commands[] = {
      detail::row<&ProcessPlugin::exit_process>("exit"),
      detail::row<&ProcessPlugin::restart>("restart"),
  };
};

class AppPlugin final : public detail::TablePlugin<AppPlugin> {
 public:
  explicit AppPlugin(std::optional<std::string> bundle_type) : bundle_type_(std::move(bundle_type)) {}
  std::string_view name() const override { return "app"; }

 private:
  void version(NoArgs /*none*/, Call& call) { resolve_text(call, call.ctx.app.version); }
  void app_name(NoArgs /*none*/, Call& call) { resolve_text(call, call.ctx.app.name); }
  void identifier(NoArgs /*none*/, Call& call) { resolve_text(call, call.ctx.app.identifier); }
  void shell_version(NoArgs /*none*/, Call& call) { resolve_text(call, call.ctx.app.shell_version); }
  void bundle_type(NoArgs /*none*/, Call& call) {
    call.inv.reply.resolve(bundle_type_ ? detail::to_json_text(*bundle_type_) : detail::null_json());
  }
  // The application-level events these listen for (a mobile back button) never occur on a
  // desktop: the listener is accepted and never called.
  void listener(EventArgs /*event*/, Call& call) { call.inv.reply.resolve(detail::null_json()); }

  static void resolve_text(Call& call, const std::string& text) { call.inv.reply.resolve(detail::to_json_text(text)); }
  std::optional<std::string> bundle_type_;

 public:
  // The module's commands, after the handlers they name.
  using P = AppPlugin;
  static constexpr Row commands[] = {
      detail::row<&P::version>("version"),          detail::row<&P::app_name>("name"),
      detail::row<&P::identifier>("identifier"),    detail::row<&P::shell_version>("shell_version"),
      detail::row<&P::bundle_type>("bundle_type"),  detail::row<&P::listener>("register_listener"),
      detail::row<&P::listener>("remove_listener"),
  };
};

class ResourcesPlugin final : public detail::TablePlugin<ResourcesPlugin> {
 public:
  std::string_view name() const override { return "resources"; }

 private:
  // Closing flushes a file: the blocking pool does it.
  void close_resource(CloseArgs a, Call& call) {
    shell::ResourceTable* resources = &call.ctx.resources;
    detail::answer_blocking(call.ctx, call.inv, [resources, id = a.value]() -> Result<std::string> {
      if (!resources->close(id)) return fail("unknown resource id " + std::to_string(id));
      return detail::null_json();
    });
  }

 public:
  // The module's commands, after the handlers they name.
  static constexpr Row commands[] = {
      detail::row<&ResourcesPlugin::close_resource>("close"),
  };
};

class EventPlugin final : public detail::TablePlugin<EventPlugin> {
 public:
  std::string_view name() const override { return "event"; }

 private:
  // emit and emit_to; the payload is any JSON value, the target a label or a target record.
  void emit(EventArgs a, Call& call) {
    Invocation& inv = call.inv;
    const std::string_view command = call.command;
    if (auto ok = shell::check_event_name(a.value); !ok) {
      inv.reply.reject(ok.error().to_string());
      return;
    }
    const json::Value* payload = call.args.raw("payload");
    std::string payload_json = payload != nullptr ? detail::value_json(*payload) : detail::null_json();
    Result<void> sent;
    if (command == "emit") {
      sent = call.ctx.events.emit(a.value, std::move(payload_json));
    } else {
      const json::Value* target = call.args.raw("target");
      if (target == nullptr) {
        inv.reply.reject(bridge::invalid_args_text("target", command, bridge::missing_key_detail(command, "target")));
        return;
      }
      // A plain label stands for every window or web view of that label.
      auto to =
          target->is_string()
              ? Result<shell::EventTarget>(shell::EventTarget{shell::EventTarget::Kind::any_label, target->as_string()})
              : shell::read_event_target(*target);
      if (!to) {
        inv.reply.reject(bridge::invalid_args_text("target", command, to.error().to_string()));
        return;
      }
      sent = call.ctx.events.emit_to(*to, a.value, std::move(payload_json));
    }
    detail::answer(inv.reply, sent ? Result<std::string>(detail::null_json()) : fail(std::move(sent.error())));
  }

 public:
  // The module's commands, after the handlers they name.
  static constexpr Row commands[] = {
      detail::row<&EventPlugin::emit>("emit"),
      detail::row<&EventPlugin::emit>("emit_to"),
  };
};

// Commands of the granted modules that a desktop window shell on this platform does not carry out:
// each answers clearly rather than pretending.
class UnsupportedPlugin final : public shell::Plugin {
 public:
  explicit UnsupportedPlugin(std::string module) : module_(std::move(module)) {}
  std::string_view name() const override { return module_; }
  bool handle(std::string_view command, Invocation& inv, PluginContext&) override {
    inv.reply.reject(not_supported_text(module_, command));
    return true;
  }

 private:
  std::string module_;
};

}  // namespace

std::string not_supported_text(std::string_view module, std::string_view command) {
  return "plugin:" + std::string(module) + "|" + std::string(command) + " is not supported on this platform";
}

Result<void> relaunch_self() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> argv;
  for (std::size_t start = 0; start < raw.size();) {
    const std::size_t end = raw.find('\0', start);
    argv.push_back(raw.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (argv.empty()) return fail("restart: cannot read this process's command line");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::array<char, 4096> exe{};
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  if (n <= 0) return fail("restart: cannot find this executable");
  pid_t pid = 0;
  // The child gets its own session, so it outlives this process and is not its job's member.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  const int rc = posix_spawn(&pid, exe.data(), nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::string("restart: ") + std::strerror(rc));
  return {};
}

std::shared_ptr<shell::Plugin> make_process_plugin(std::function<Result<void>()> relaunch) {
  return std::make_shared<ProcessPlugin>(std::move(relaunch));
}
std::shared_ptr<shell::Plugin> make_app_plugin(std::optional<std::string> bundle_type) {
  return std::make_shared<AppPlugin>(std::move(bundle_type));
}
std::shared_ptr<shell::Plugin> make_resources_plugin() { return std::make_shared<ResourcesPlugin>(); }
std::shared_ptr<shell::Plugin> make_event_plugin() { return std::make_shared<EventPlugin>(); }
std::shared_ptr<shell::Plugin> make_unsupported_plugin(std::string module) {
  return std::make_shared<UnsupportedPlugin>(std::move(module));
}

}  // namespace pv::viewer_app::plugins
