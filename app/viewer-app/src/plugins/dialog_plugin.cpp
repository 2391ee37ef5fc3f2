// The dialog module: save, open and message dialogs over the window, answered when the user is done.

#include <memory>

#include "plugin_support.h"
#include "plugins_internal.h"
#include "pv/viewer_app/plugins/scope.h"

namespace pv::viewer_app::plugins {
namespace {
using detail::Args;
using detail::Invocation;
using detail::PluginContext;

Result<std::vector<DialogFilter>> read_filters(const Args& args) {
  std::vector<DialogFilter> out;
  const json::Value* options = args.raw("options");
  const json::Value* filters = options != nullptr && options->is_object() ? options->find("filters") : nullptr;
  if (filters == nullptr || filters->is_null()) return out;
  auto bad = [&](std::string detail) { return fail(bridge::invalid_args_text("options", args.command(), detail)); };
  if (!filters->is_array()) return bad("field `filters`: expected a list");
  for (const json::Value& f : filters->as_array()) {
    const json::Value* name = f.is_object() ? f.find("name") : nullptr;
    const json::Value* exts = f.is_object() ? f.find("extensions") : nullptr;
    if (name == nullptr || !name->is_string() || exts == nullptr || !exts->is_array()) {
      return bad("field `filters`: each filter is {name, extensions}");
    }
    DialogFilter filter{name->as_string(), {}};
    for (const json::Value& e : exts->as_array()) {
      if (!e.is_string()) return bad("field `filters`: an extension is not a text");
      filter.extensions.push_back(e.as_string());
    }
    out.push_back(std::move(filter));
  }
  return out;
}

Result<FileDialogOptions> read_file_options(const Args& args) {
  FileDialogOptions o;
  auto title = args.option<std::string>("options", "title");
  auto path = args.option<std::string>("options", "defaultPath");
  auto multiple = args.option<bool>("options", "multiple");
  auto directory = args.option<bool>("options", "directory");
  auto filters = read_filters(args);
  if (!title) return fail(title.error());
  if (!path) return fail(path.error());
  if (!multiple) return fail(multiple.error());
  if (!directory) return fail(directory.error());
  if (!filters) return fail(filters.error());
  o.title = *title;
  o.default_path = *path;
  o.multiple = multiple->value_or(false);
  o.directory = directory->value_or(false);
  o.filters = std::move(*filters);
  return o;
}

class DialogPlugin final : public shell::Plugin {
 public:
  explicit DialogPlugin(std::shared_ptr<Dialogs> dialogs) : dialogs_(std::move(dialogs)) {}
  std::string_view name() const override { return "dialog"; }

  bool handle(std::string_view command, Invocation& inv, PluginContext& ctx) override {
    if (command != "save" && command != "open" && command != "message") return false;
    const Args args(command, inv, ctx);
    auto reply = std::make_shared<bridge::Reply>(std::move(inv.reply));
    if (!dialogs_) {
      reply->reject("dialogs are not available");
      return true;
    }
    if (command == "message") {
      auto text = args.required<std::string>("message");
      auto title = args.option<std::string>("options", "title");
      auto kind = args.option<std::string>("options", "kind");
      auto ok = args.option<std::string>("options", "okLabel");
      for (const Result<std::optional<std::string>>* r : {&title, &kind, &ok}) {
        if (!*r) {
          reply->reject(r->error().to_string());
          return true;
        }
      }
      if (!text) {
        reply->reject(text.error().to_string());
        return true;
      }
      MessageOptions m{*text, *title, MessageKind::info, *ok};
      if (*kind == "warning") {
        m.kind = MessageKind::warning;
      } else if (*kind == "error") {
        m.kind = MessageKind::error;
      } else if (*kind && **kind != "info") {
        reply->reject(bridge::invalid_args_text("options", command, "field `kind`: expected info, warning or error"));
        return true;
      }
      dialogs_->message(m, [reply] { reply->resolve(detail::null_json()); });
      return true;
    }
    auto options = read_file_options(args);
    if (!options) {
      reply->reject(options.error().to_string());
      return true;
    }
    if (command == "save") {
      dialogs_->save(*options, [reply](std::optional<std::string> path) {
        reply->resolve(path ? detail::to_json_text(*path) : detail::null_json());
      });
      return true;
    }
    const bool multiple = options->multiple;
    dialogs_->open(*options, [reply, multiple](std::optional<std::vector<std::string>> paths) {
      if (!paths || paths->empty()) return reply->resolve(detail::null_json());
      reply->resolve(multiple ? detail::to_json_text(*paths) : detail::to_json_text(paths->front()));
    });
    return true;
  }

 private:
  std::shared_ptr<Dialogs> dialogs_;
};

class OpenerPlugin final : public shell::Plugin {
 public:
  explicit OpenerPlugin(std::shared_ptr<Opener> opener) : opener_(std::move(opener)) {}
  std::string_view name() const override { return "opener"; }

  bool handle(std::string_view command, Invocation& inv, PluginContext& ctx) override {
    const Args args(command, inv, ctx);
    if (command == "open_url") {
      auto url = args.required<std::string>("url");
      if (detail::reject_bad_args(inv, url)) return true;
      std::vector<std::string> allow;
      std::vector<std::string> deny;
      for (auto [entries, out] : {std::pair{&ctx.scope.allow, &allow}, std::pair{&ctx.scope.deny, &deny}}) {
        for (const json::Value& e : *entries) {
          const json::Value* u = e.is_object() ? e.find("url") : nullptr;
          if (u != nullptr && u->is_string()) out->push_back(u->as_string());
        }
      }
      if (auto ok = UrlScope(std::move(allow), std::move(deny)).check(*url); !ok) {
        inv.reply.reject(ok.error().to_string());
        return true;
      }
      detail::answer_blocking(ctx, inv, [opener = opener_, url = *url]() -> Result<std::string> {
        auto r = opener->open_url(url);
        if (!r) return fail(std::move(r.error()));
        return detail::null_json();
      });
      return true;
    }
    if (command == "reveal_item_in_dir") {
      // The paths as a list; a single `path` is read as a list of one.
      std::vector<std::string> paths;
      if (args.raw("paths") != nullptr) {
        auto list = args.required<std::vector<std::string>>("paths");
        if (detail::reject_bad_args(inv, list)) return true;
        paths = std::move(*list);
      } else {
        auto one = args.required<std::string>("path");
        if (detail::reject_bad_args(inv, one)) return true;
        paths.push_back(std::move(*one));
      }
      if (paths.empty()) {
        inv.reply.reject(bridge::invalid_args_text("paths", command, "no path given"));
        return true;
      }
      detail::answer_blocking(ctx, inv, [opener = opener_, paths = std::move(paths)]() -> Result<std::string> {
        auto r = opener->reveal(paths);
        if (!r) return fail(std::move(r.error()));
        return detail::null_json();
      });
      return true;
    }
    return false;
  }

 private:
  std::shared_ptr<Opener> opener_;
};

}  // namespace

std::shared_ptr<shell::Plugin> make_dialog_plugin(std::shared_ptr<Dialogs> dialogs) {
  return std::make_shared<DialogPlugin>(std::move(dialogs));
}
std::shared_ptr<shell::Plugin> make_opener_plugin(std::shared_ptr<Opener> opener) {
  return std::make_shared<OpenerPlugin>(std::move(opener));
}

}  // namespace pv::viewer_app::plugins
