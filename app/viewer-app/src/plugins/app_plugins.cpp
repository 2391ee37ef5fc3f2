// The small modules: process (exit, restart), app (names and version), resources (closing handles),
// event (emit, emit_to; listen and unlisten are the shell's own), and image, menu and tray, which
// this platform does not offer to the page.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "plugin_support.h"
#include "plugins_internal.h"

extern char** environ;

namespace pv::viewer_app::plugins {
namespace {
using detail::Args;
using detail::Invocation;
using detail::PluginContext;

class ProcessPlugin final : public shell::Plugin {
 public:
  explicit ProcessPlugin(std::function<Result<void>()> relaunch) : relaunch_(std::move(relaunch)) {}
  std::string_view name() const override { return "process"; }

  bool handle(std::string_view command, Invocation& inv, PluginContext& ctx) override {
    const Args args(command, inv, ctx);
    if (command == "exit") {
      auto code = args.optional<std::int32_t>("code");
      if (detail::reject_bad_args(inv, code)) return true;
      inv.reply.resolve(detail::null_json());
      ctx.desktop.request_exit(code->value_or(0));
      return true;
    }
    if (command == "restart") {
      // The new instance starts before this one ends; a failed start leaves this one running.
      if (!relaunch_) {
        inv.reply.reject("restart is not available");
        return true;
      }
      if (auto r = relaunch_(); !r) {
        inv.reply.reject(r.error().to_string());
        return true;
      }
      inv.reply.resolve(detail::null_json());
      ctx.desktop.request_exit(0);
      return true;
    }
    return false;
  }

 private:
  std::function<Result<void>()> relaunch_;
};

class AppPlugin final : public shell::Plugin {
 public:
  explicit AppPlugin(std::optional<std::string> bundle_type) : bundle_type_(std::move(bundle_type)) {}
  std::string_view name() const override { return "app"; }

  bool handle(std::string_view command, Invocation& inv, PluginContext& ctx) override {
    if (command == "version") return resolve_text(inv, ctx.app.version);
    if (command == "name") return resolve_text(inv, ctx.app.name);
    if (command == "identifier") return resolve_text(inv, ctx.app.identifier);
    if (command == "shell_version") return resolve_text(inv, ctx.app.shell_version);
    if (command == "bundle_type") {
      inv.reply.resolve(bundle_type_ ? detail::to_json_text(*bundle_type_) : detail::null_json());
      return true;
    }
    if (command == "register_listener" || command == "remove_listener") {
      // The application-level events these listen for (a mobile back button) never occur on a
      // desktop: the listener is accepted and never called.
      const Args args(command, inv, ctx);
      auto event = args.required<std::string>("event");
      if (detail::reject_bad_args(inv, event)) return true;
      inv.reply.resolve(detail::null_json());
      return true;
    }
    return false;
  }

 private:
  static bool resolve_text(Invocation& inv, const std::string& text) {
    inv.reply.resolve(detail::to_json_text(text));
    return true;
  }
  std::optional<std::string> bundle_type_;
};

class ResourcesPlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "resources"; }
  bool handle(std::string_view command, Invocation& inv, PluginContext& ctx) override {
    if (command != "close") return false;
    const Args args(command, inv, ctx);
    auto rid = args.required<std::uint32_t>("rid");
    if (detail::reject_bad_args(inv, rid)) return true;
    // Closing flushes a file: the blocking pool does it.
    shell::ResourceTable* resources = &ctx.resources;
    const std::uint32_t id = *rid;
    detail::answer_blocking(ctx, inv, [resources, id]() -> Result<std::string> {
      if (!resources->close(id)) return fail("unknown resource id " + std::to_string(id));
      return detail::null_json();
    });
    return true;
  }
};

class EventPlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "event"; }
  bool handle(std::string_view command, Invocation& inv, PluginContext& ctx) override {
    if (command != "emit" && command != "emit_to") return false;
    const Args args(command, inv, ctx);
    auto event = args.required<std::string>("event");
    if (detail::reject_bad_args(inv, event)) return true;
    if (auto ok = shell::check_event_name(*event); !ok) {
      inv.reply.reject(ok.error().to_string());
      return true;
    }
    const json::Value* payload = args.raw("payload");
    std::string payload_json = payload != nullptr ? detail::value_json(*payload) : detail::null_json();
    Result<void> sent;
    if (command == "emit") {
      sent = ctx.events.emit(*event, std::move(payload_json));
    } else {
      const json::Value* target = args.raw("target");
      if (target == nullptr) {
        inv.reply.reject(bridge::invalid_args_text("target", command, bridge::missing_key_detail(command, "target")));
        return true;
      }
      // A plain label stands for every window or web view of that label.
      auto to = target->is_string() ? Result<shell::EventTarget>(shell::EventTarget{
                                          shell::EventTarget::Kind::any_label, target->as_string()})
                                    : shell::read_event_target(*target);
      if (!to) {
        inv.reply.reject(bridge::invalid_args_text("target", command, to.error().to_string()));
        return true;
      }
      sent = ctx.events.emit_to(*to, *event, std::move(payload_json));
    }
    detail::answer(inv.reply, sent ? Result<std::string>(detail::null_json()) : fail(std::move(sent.error())));
    return true;
  }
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
