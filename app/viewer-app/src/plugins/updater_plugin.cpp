// The updater module: check, download, download_and_install and install, with the offer kept as a
// resource the page holds by its id. Nothing is installed on Linux: a verified download ends with
// updates_by_package_manager_text.

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <tuple>

#include "plugin_support.h"
#include "plugins_internal.h"
#include "pv/viewer_app/plugins/updater.h"

namespace pv::viewer_app::plugins {
namespace {
using detail::Invocation;
using detail::PluginContext;

struct UpdateResource final : shell::Resource {
  UpdateResource(UpdateOffer o, std::string key) : offer(std::move(o)), pubkey(std::move(key)) {}
  const UpdateOffer offer;
  const std::string pubkey;
  std::mutex mu;          // guards verified
  bool verified = false;  // a download of this offer has passed the signature check
};

std::string offer_json(std::uint32_t rid, const UpdateOffer& o) {
  std::string out;
  json::Writer w(out);
  auto opt = [&](std::string_view key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) {
      w.string(*v);
    } else {
      w.null();
    }
  };
  w.begin_object();
  w.key("rid");
  w.u64(rid);
  w.key("currentVersion");
  w.string(o.current_version);
  w.key("version");
  w.string(o.version);
  opt("date", o.date);
  opt("body", o.body);
  w.key("rawJson");
  w.raw(o.raw_json);
  w.end_object();
  return out;
}

// Sends progress on the page's channel: "Started" once, "Progress" for at least 256 KiB at a time
// (and the rest before "Finished"), "Finished" at the end. A page that has gone stops nothing: the
// download goes on and its messages are dropped.
class ProgressChannel {
 public:
  explicit ProgressChannel(std::shared_ptr<bridge::DataChannel> channel) : channel_(std::move(channel)) {}
  void started(std::optional<std::uint64_t> length) {
    send(length ? R"({"event":"Started","data":{"contentLength":)" + std::to_string(*length) + "}}"
                : std::string(R"({"event":"Started","data":{"contentLength":null}})"));
  }
  void chunk(std::uint64_t n) {
    pending_ += n;
    if (pending_ >= 256 * 1024) flush();
  }
  void finished() {
    flush();
    send(R"({"event":"Finished"})");
  }

 private:
  void flush() {
    if (pending_ == 0) return;
    send(R"({"event":"Progress","data":{"chunkLength":)" + std::to_string(pending_) + "}}");
    pending_ = 0;
  }
  void send(std::string msg) {
    if (channel_) (void)channel_->send(std::move(msg));
  }
  std::shared_ptr<bridge::DataChannel> channel_;
  std::uint64_t pending_ = 0;
};

std::string unknown_update_text(std::uint64_t rid) { return "unknown update " + std::to_string(rid); }

using detail::NoArgs;
struct InstallArgs {
  std::shared_ptr<UpdateResource> update;
  static constexpr auto keys = std::tuple{detail::resource_arg("rid", &InstallArgs::update, &unknown_update_text)};
};
struct DownloadArgs {
  std::shared_ptr<UpdateResource> update;
  std::shared_ptr<bridge::DataChannel> channel;
  static constexpr auto keys = std::tuple{detail::resource_arg("rid", &DownloadArgs::update, &unknown_update_text),
                                          detail::key_arg("onEvent", &DownloadArgs::channel)};
};

class UpdaterPlugin final : public detail::TablePlugin<UpdaterPlugin> {
 public:
  explicit UpdaterPlugin(std::optional<std::string> bundle_type) : bundle_type_(std::move(bundle_type)) {}
  std::string_view name() const override { return "updater"; }

 private:
  void check(NoArgs /*none*/, detail::Call& call) {
    auto config = read_updater_config(call.ctx.plugin_settings);
    if (!config) {
      call.inv.reply.reject(config.error().to_string());
      return;
    }
    shell::ResourceTable* resources = &call.ctx.resources;
    HttpOptions http;
    http.stop = call.ctx.runtime.stop_token();
    detail::answer_blocking(call.ctx, call.inv,
                            [config = std::move(*config), version = call.ctx.app.version, resources, http,
                             bundle = bundle_type_.value_or("")]() -> Result<std::string> {
                              auto offer = check_for_update(config, version, bundle, http);
                              if (!offer) return fail(std::move(offer.error()));
                              if (!*offer) return detail::null_json();
                              const UpdateOffer copy = **offer;
                              const auto rid =
                                  resources->add(std::make_shared<UpdateResource>(std::move(**offer), config.pubkey));
                              return offer_json(rid, copy);
                            });
  }

  // Nothing is installed here: a verified update is left to the package manager, and one not yet
  // downloaded says so.
  void install(InstallArgs a, detail::Call& call) {
    std::lock_guard lock(a.update->mu);
    call.inv.reply.reject(a.update->verified ? std::string(updates_by_package_manager_text)
                                             : "update " + a.update->offer.version + " has not been downloaded");
  }

  // download and download_and_install.
  void download(DownloadArgs a, detail::Call& call) {
    const bool install = call.command == "download_and_install";
    HttpOptions http;
    http.stop = call.ctx.runtime.stop_token();
    detail::answer_blocking(
        call.ctx, call.inv,
        [update = std::move(a.update), channel = std::move(a.channel), install, http]() -> Result<std::string> {
          auto progress = std::make_shared<ProgressChannel>(channel);
          DownloadProgress p{[progress](std::optional<std::uint64_t> n) { progress->started(n); },
                             [progress](std::uint64_t n) { progress->chunk(n); }};
          auto bytes = download_update(update->offer, update->pubkey, p, http);
          if (!bytes) return fail(std::move(bytes.error()));
          {
            std::lock_guard lock(update->mu);
            update->verified = true;
          }
          progress->finished();
          if (install) return fail(std::string(updates_by_package_manager_text));
          return detail::null_json();
        });
  }

  std::optional<std::string> bundle_type_;

 public:
  // The module's commands, after the handlers they name.
  static constexpr Row commands[] = {
      detail::row<&UpdaterPlugin::check>("check"),
      detail::row<&UpdaterPlugin::download>("download"),
      detail::row<&UpdaterPlugin::download>("download_and_install"),
      detail::row<&UpdaterPlugin::install>("install"),
  };
};

}  // namespace

std::shared_ptr<shell::Plugin> make_updater_plugin() { return std::make_shared<UpdaterPlugin>(std::nullopt); }

std::vector<std::shared_ptr<shell::Plugin>> make_plugins(PluginServices services) {
  // The shell's own modules first, then the application's plugins in the order they are
  // registered at start-up: opener, dialog, fs, updater, process.
  return {
      make_event_plugin(),
      make_window_plugin(),
      make_webview_plugin(),
      make_path_plugin(std::move(services.paths)),
      make_app_plugin(services.bundle_type),
      make_resources_plugin(),
      make_unsupported_plugin("image"),
      make_unsupported_plugin("menu"),
      make_unsupported_plugin("tray"),
      make_opener_plugin(std::move(services.opener)),
      make_dialog_plugin(std::move(services.dialogs)),
      make_fs_plugin(),
      std::make_shared<UpdaterPlugin>(services.bundle_type),
      make_process_plugin(std::move(services.relaunch)),
  };
}

}  // namespace pv::viewer_app::plugins
