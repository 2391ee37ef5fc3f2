// The dialog module: save, open and message dialogs over the window, answered when the user is done.

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "plugin_support.h"
#include "plugins_internal.h"
#include "pv/viewer_app/plugins/scope.h"

namespace pv::viewer_app::plugins {
namespace {
using detail::Args;
using detail::Call;
using detail::field_arg;
using detail::Invocation;
using detail::key_arg;
using detail::PluginContext;
using detail::read_arg;

// Reads options.filters into dialog filters. Missing options, options that are not an object, and
// a null or absent filters field all give an empty list; any malformed filter fails the whole call
// with an invalid-arguments message naming the options key and the command.
Result<std::vector<DialogFilter>> read_filters(const Args& args, PluginContext& /*ctx*/) {
  std::vector<DialogFilter> out;
  const json::Value* options = args.raw("options");
  const json::Value* filters = options != nullptr && options->is_object() ? options->find("filters") : nullptr;
  if (filters == nullptr || filters->is_null()) return out;
  auto bad = [&](std::string detail) { return fail(bridge::invalid_args_text("options", args.command(), detail)); };
  if (!filters->is_array()) return bad("field `filters`: expected a list");
  // Example: [{name: "Images", extensions: ["png", "jpg"]}] gives one filter with two extensions;
  // [{name: "Images"}] is refused.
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

// The paths as a list; a single `path` is read as a list of one.
Result<std::vector<std::string>> read_paths(const Args& args, PluginContext& /*ctx*/) {
  std::vector<std::string> paths;
  // Presence is checked with raw, so a paths key of the wrong type is reported as an error rather
  // than falling back to path.
  if (args.raw("paths") != nullptr) {
    auto list = args.required<std::vector<std::string>>("paths");
    if (!list) return fail(std::move(list.error()));
    paths = std::move(*list);
  } else {
    auto one = args.required<std::string>("path");
    if (!one) return fail(std::move(one.error()));
    paths.push_back(std::move(*one));
  }
  // Only an explicit empty paths list reaches this; the single-path branch always yields one
  // entry.
  if (paths.empty()) return fail(bridge::invalid_args_text("paths", args.command(), "no path given"));
  return paths;
}

// Arguments of save and open: the four optional fields come from the options object, the filters
// from read_filters.
struct FileDialogArgs {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::optional<bool> multiple;
  std::optional<bool> directory;
  std::vector<DialogFilter> filters;
  static constexpr auto keys = std::tuple{
      field_arg("options", "title", &FileDialogArgs::title),
      field_arg("options", "defaultPath", &FileDialogArgs::default_path),
      field_arg("options", "multiple", &FileDialogArgs::multiple),
      field_arg("options", "directory", &FileDialogArgs::directory),
      read_arg(&FileDialogArgs::filters, &read_filters),
  };
};
// The options come first: a bad option is reported before a missing message.
struct MessageArgs {
  std::optional<std::string> title;
  // Kept as text here; message() maps it to a MessageKind and refuses unknown values.
  std::optional<std::string> kind;
  std::optional<std::string> ok_label;
  std::string message;
  static constexpr auto keys = std::tuple{
      field_arg("options", "title", &MessageArgs::title),
      field_arg("options", "kind", &MessageArgs::kind),
      field_arg("options", "okLabel", &MessageArgs::ok_label),
      key_arg("message", &MessageArgs::message),
  };
};
using OpenUrlArgs = detail::OneKey<"url", std::string>;
struct RevealArgs {
  std::vector<std::string> paths;
  static constexpr auto keys = std::tuple{read_arg(&RevealArgs::paths, &read_paths)};
};

// Turns parsed arguments into dialog options; an absent multiple or directory flag means false.
FileDialogOptions file_options(FileDialogArgs a) {
  FileDialogOptions o;
  o.title = std::move(a.title);
  o.default_path = std::move(a.default_path);
  o.multiple = a.multiple.value_or(false);
  o.directory = a.directory.value_or(false);
  o.filters = std::move(a.filters);
  return o;
}

// Exposes save, open and message; each handler hands the reply to the dialog's callback, so the
// call is answered from there.
class DialogPlugin final : public detail::TablePlugin<DialogPlugin> {
 public:
  explicit DialogPlugin(std::shared_ptr<Dialogs> dialogs) : dialogs_(std::move(dialogs)) {}
  std::string_view name() const override { return "dialog"; }

  // Without dialogs every command of the module is refused before its arguments are read.
  bool handle(std::string_view command, Invocation& inv, PluginContext& ctx) override {
    // Only commands this table serves are refused here; any other name is left to
    // TablePlugin::handle.
    if (!dialogs_ && serves(command)) {
      inv.reply.reject("dialogs are not available");
      return true;
    }
    return TablePlugin::handle(command, inv, ctx);
  }

 private:
  // The reply is answered when the user is done with the dialog.
  static std::shared_ptr<bridge::Reply> keep_reply(Call& call) {
    // The reply is moved out of the invocation into shared ownership, so the dialog callback,
    // which may run after this call returns, can still answer it.
    return std::make_shared<bridge::Reply>(std::move(call.inv.reply));
  }

  void save(FileDialogArgs a, Call& call) {
    dialogs_->save(file_options(std::move(a)), [reply = keep_reply(call)](std::optional<std::string> path) {
      // A cancelled save resolves to null, a chosen path to its JSON text.
      reply->resolve(path ? detail::to_json_text(*path) : detail::null_json());
    });
  }

  void open(FileDialogArgs a, Call& call) {
    // Read before the arguments are moved into the options, since the callback needs it to shape
    // the answer.
    const bool multiple = a.multiple.value_or(false);
    dialogs_->open(file_options(std::move(a)),
                   [reply = keep_reply(call), multiple](std::optional<std::vector<std::string>> paths) {
                     // A cancelled or empty selection resolves to null. Otherwise multiple gives
                     // the whole list, else only the first path: ["/a", "/b"] becomes "/a".
                     if (!paths || paths->empty()) return reply->resolve(detail::null_json());
                     reply->resolve(multiple ? detail::to_json_text(*paths) : detail::to_json_text(paths->front()));
                   });
  }

  void message(MessageArgs a, Call& call) {
    // Kind defaults to info; an absent kind or "info" keeps it.
    MessageOptions m{std::move(a.message), std::move(a.title), MessageKind::info, std::move(a.ok_label)};
    if (a.kind == "warning") {
      m.kind = MessageKind::warning;
    } else if (a.kind == "error") {
      m.kind = MessageKind::error;
    } else if (a.kind && *a.kind != "info") {
      call.inv.reply.reject(
          bridge::invalid_args_text("options", call.command, "field `kind`: expected info, warning or error"));
      return;
    }
    // The message dialog's answer carries no choice: it always resolves to null.
    dialogs_->message(m, [reply = keep_reply(call)] { reply->resolve(detail::null_json()); });
  }

  std::shared_ptr<Dialogs> dialogs_;

 public:
  // The module's commands, after the handlers they name.
  static constexpr Row commands[] = {
      detail::row<&DialogPlugin::save>("save"),
      detail::row<&DialogPlugin::open>("open"),
      detail::row<&DialogPlugin::message>("message"),
  };
};

// Opens urls and reveals paths through the opener, each on the blocking pool after its arguments
// are checked.
class OpenerPlugin final : public detail::TablePlugin<OpenerPlugin> {
 public:
  explicit OpenerPlugin(std::shared_ptr<Opener> opener) : opener_(std::move(opener)) {}
  std::string_view name() const override { return "opener"; }

 private:
  // The url must pass the module's granted url scope.
  void open_url(OpenUrlArgs a, Call& call) {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    // Gathers the url field of each allow and deny entry of the granted scope; entries without a
    // text url are skipped.
    for (auto [entries, out] : {std::pair{&call.ctx.scope.allow, &allow}, std::pair{&call.ctx.scope.deny, &deny}}) {
      for (const json::Value& e : *entries) {
        const json::Value* u = e.is_object() ? e.find("url") : nullptr;
        if (u != nullptr && u->is_string()) out->push_back(u->as_string());
      }
    }
    // A url outside the scope is refused before any blocking work is queued.
    if (auto ok = UrlScope(std::move(allow), std::move(deny)).check(a.value); !ok) {
      call.inv.reply.reject(ok.error().to_string());
      return;
    }
    // The captured shared pointer keeps the opener alive for the task even if this plugin goes
    // away first.
    detail::answer_blocking(call.ctx, call.inv, [opener = opener_, url = std::move(a.value)]() -> Result<std::string> {
      auto r = opener->open_url(url);
      if (!r) return fail(std::move(r.error()));
      return detail::null_json();
    });
  }

  // Paths come from read_paths: a list or a single path, never empty.
  void reveal(RevealArgs a, Call& call) {
    detail::answer_blocking(call.ctx, call.inv,
                            [opener = opener_, paths = std::move(a.paths)]() -> Result<std::string> {
                              auto r = opener->reveal(paths);
                              if (!r) return fail(std::move(r.error()));
                              return detail::null_json();
                            });
  }

  std::shared_ptr<Opener> opener_;

 public:
  // The module's commands, after the handlers they name.
  static constexpr Row commands[] = {
      detail::row<&OpenerPlugin::open_url>("open_url"),
      detail::row<&OpenerPlugin::reveal>("reveal_item_in_dir"),
  };
};

}  // namespace

// Dialogs may be null; the plugin then refuses its commands rather than failing.
std::shared_ptr<shell::Plugin> make_dialog_plugin(std::shared_ptr<Dialogs> dialogs) {
  return std::make_shared<DialogPlugin>(std::move(dialogs));
}
std::shared_ptr<shell::Plugin> make_opener_plugin(std::shared_ptr<Opener> opener) {
  return std::make_shared<OpenerPlugin>(std::move(opener));
}

}  // namespace pv::viewer_app::plugins
