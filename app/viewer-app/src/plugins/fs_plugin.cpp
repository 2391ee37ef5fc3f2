// The file-system module: every granted command over local paths checked against the fs scope.

#include <algorithm>
#include <cstdint>
#include <memory>

#include "plugin_support.h"
#include "plugins_internal.h"
#include "pv/conductor/conductor_client.h"
#include "pv/viewer_app/plugins/file_ops.h"
#include "pv/viewer_app/plugins/scope.h"

namespace pv::viewer_app::plugins {
namespace {
using detail::Args;
using detail::Invocation;
using detail::PluginContext;

struct FileResource final : shell::Resource {
  explicit FileResource(std::shared_ptr<OpenFile> f) : file(std::move(f)) {}
  void close() override { (void)file->close(); }
  std::shared_ptr<OpenFile> file;
};

struct LinesResource final : shell::Resource {
  explicit LinesResource(std::shared_ptr<LineReader> r) : reader(std::move(r)) {}
  std::shared_ptr<LineReader> reader;
};

// The scope of this call: the fs global scope's {"path": glob} entries and the settings' dot rule
// (dot names are matched by wildcards unless the settings say otherwise).
FsScope scope_of(const PluginContext& ctx) {
  auto patterns = [](const std::vector<json::Value>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      const json::Value* p = e.is_object() ? e.find("path") : nullptr;
      if (p != nullptr && p->is_string()) out.push_back(p->as_string());
    }
    return out;
  };
  GlobOptions options{false};
  if (ctx.plugin_settings.is_object()) {
    const json::Value* dot = ctx.plugin_settings.find("requireLiteralLeadingDot");
    if (dot != nullptr && dot->kind() == json::Value::Kind::boolean) options.require_literal_leading_dot = dot->as_bool();
  }
  return FsScope(patterns(ctx.scope.allow), patterns(ctx.scope.deny), options);
}

std::string file_info_json(const FileInfo& i) {
  std::string out;
  json::Writer w(out);
  auto time = [&](std::string_view key, const std::optional<std::int64_t>& t) {
    w.key(key);
    if (t) {
      w.i64(*t);
    } else {
      w.null();
    }
  };
  w.begin_object();
  w.key("isFile");
  w.boolean(i.is_file);
  w.key("isDirectory");
  w.boolean(i.is_directory);
  w.key("isSymlink");
  w.boolean(i.is_symlink);
  w.key("size");
  w.u64(i.size);
  time("mtime", i.mtime_ms);
  time("atime", i.atime_ms);
  time("birthtime", i.birthtime_ms);
  w.key("readonly");
  w.boolean(i.readonly);
  w.key("mode");
  w.u64(i.mode);
  w.key("dev");
  w.u64(i.dev);
  w.key("ino");
  w.u64(i.ino);
  w.key("nlink");
  w.u64(i.nlink);
  w.key("uid");
  w.u64(i.uid);
  w.key("gid");
  w.u64(i.gid);
  w.key("rdev");
  w.u64(i.rdev);
  w.key("blksize");
  w.u64(i.blksize);
  w.key("blocks");
  w.u64(i.blocks);
  w.end_object();
  return out;
}

std::string unknown_handle_text(std::uint64_t rid) { return "unknown file handle " + std::to_string(rid); }

class FsPlugin final : public shell::Plugin {
 public:
  std::string_view name() const override { return "fs"; }

  bool handle(std::string_view command, Invocation& inv, PluginContext& ctx) override {
    const Args args(command, inv, ctx);
    const FsScope scope = scope_of(ctx);
    if (command == "exists" || command == "stat" || command == "lstat") {
      auto path = args.required<std::string>("path");
      if (detail::reject_bad_args(inv, path)) return true;
      const std::string which(command);
      detail::answer_blocking(ctx, inv, [scope, p = std::move(*path), which]() -> Result<std::string> {
        auto checked = scope.check(p);
        if (!checked) return fail(std::move(checked.error()));
        if (which == "exists") {
          auto e = path_exists(*checked);
          if (!e) return fail(std::move(e.error()));
          return std::string(*e ? "true" : "false");
        }
        auto info = which == "stat" ? stat_path(*checked) : lstat_path(*checked);
        if (!info) return fail(std::move(info.error()));
        return file_info_json(*info);
      });
      return true;
    }
    if (command == "mkdir") {
      auto path = args.required<std::string>("path");
      auto recursive = args.option<bool>("options", "recursive");
      auto mode = args.option<std::uint32_t>("options", "mode");
      if (detail::reject_bad_args(inv, path, recursive, mode)) return true;
      MkdirOptions o{recursive->value_or(false), *mode};
      return with_path(ctx, inv, scope, *path, [o](const std::filesystem::path& p) -> Result<std::string> {
        auto r = make_dir(p, o);
        if (!r) return fail(std::move(r.error()));
        return detail::null_json();
      });
    }
    if (command == "read_dir") {
      auto path = args.required<std::string>("path");
      if (detail::reject_bad_args(inv, path)) return true;
      return with_path(ctx, inv, scope, *path, [](const std::filesystem::path& p) -> Result<std::string> {
        auto entries = read_dir(p);
        if (!entries) return fail(std::move(entries.error()));
        std::string out;
        json::Writer w(out);
        w.begin_array();
        for (const auto& e : *entries) {
          w.begin_object();
          w.key("name");
          w.string(e.name);
          w.key("isDirectory");
          w.boolean(e.is_directory);
          w.key("isFile");
          w.boolean(e.is_file);
          w.key("isSymlink");
          w.boolean(e.is_symlink);
          w.end_object();
        }
        w.end_array();
        return out;
      });
    }
    if (command == "read_file" || command == "read_text_file") {
      auto path = args.required<std::string>("path");
      if (detail::reject_bad_args(inv, path)) return true;
      const bool text = command == "read_text_file";
      return with_path(ctx, inv, scope, *path, [text](const std::filesystem::path& p) -> Result<std::string> {
        auto bytes = read_whole_file(p);
        if (!bytes) return fail(std::move(bytes.error()));
        if (!text) return shell::bytes_answer(*bytes);
        return detail::to_json_text(
            conductor::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
      });
    }
    if (command == "read_text_file_lines") {
      auto path = args.required<std::string>("path");
      if (detail::reject_bad_args(inv, path)) return true;
      shell::ResourceTable* resources = &ctx.resources;
      return with_path(ctx, inv, scope, *path, [resources](const std::filesystem::path& p) -> Result<std::string> {
        auto reader = LineReader::open(p);
        if (!reader) return fail(std::move(reader.error()));
        return std::to_string(resources->add(std::make_shared<LinesResource>(std::move(*reader))));
      });
    }
    if (command == "read_text_file_lines_next") {
      auto rid = args.required<std::uint32_t>("rid");
      if (detail::reject_bad_args(inv, rid)) return true;
      auto lines = ctx.resources.get_as<LinesResource>(*rid);
      if (!lines) {
        inv.reply.reject(unknown_handle_text(*rid));
        return true;
      }
      detail::answer_blocking(ctx, inv, [lines]() -> Result<std::string> {
        auto line = lines->reader->next();
        if (!line) return fail(std::move(line.error()));
        if (!*line) return detail::null_json();
        return detail::to_json_text(**line);
      });
      return true;
    }
    if (command == "write_file") {
      auto bytes = detail::raw_body(inv, command);
      auto path = args.required<std::string>("path");
      if (detail::reject_bad_args(inv, bytes, path)) return true;
      auto o = write_options(args);
      if (!o) {
        inv.reply.reject(o.error().to_string());
        return true;
      }
      std::vector<std::uint8_t> data = std::move(std::get<bridge::RawBody>(inv.body).bytes);
      return with_path(ctx, inv, scope, *path,
                       [o = *o, data = std::move(data)](const std::filesystem::path& p) -> Result<std::string> {
                         auto r = write_whole_file(p, data, o);
                         if (!r) return fail(std::move(r.error()));
                         return detail::null_json();
                       });
    }
    if (command == "write_text_file") {
      auto path = args.required<std::string>("path");
      auto data = args.required<std::string>("data");
      if (detail::reject_bad_args(inv, path, data)) return true;
      auto o = write_options(args);
      if (!o) {
        inv.reply.reject(o.error().to_string());
        return true;
      }
      return with_path(ctx, inv, scope, *path,
                       [o = *o, text = std::move(*data)](const std::filesystem::path& p) -> Result<std::string> {
                         auto r = write_whole_file(
                             p, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), o);
                         if (!r) return fail(std::move(r.error()));
                         return detail::null_json();
                       });
    }
    if (command == "copy_file" || command == "rename") {
      const bool copy = command == "copy_file";
      auto from = args.required<std::string>(copy ? "fromPath" : "oldPath");
      auto to = args.required<std::string>(copy ? "toPath" : "newPath");
      if (detail::reject_bad_args(inv, from, to)) return true;
      detail::answer_blocking(ctx, inv, [scope, copy, from = *from, to = *to]() -> Result<std::string> {
        auto f = scope.check(from);
        if (!f) return fail(std::move(f.error()));
        auto t = scope.check(to);
        if (!t) return fail(std::move(t.error()));
        if (copy) {
          auto r = copy_regular_file(*f, *t);
          if (!r) return fail(std::move(r.error()));
        } else {
          auto r = rename_path(*f, *t);
          if (!r) return fail(std::move(r.error()));
        }
        return detail::null_json();
      });
      return true;
    }
    if (command == "remove") {
      auto path = args.required<std::string>("path");
      auto recursive = args.option<bool>("options", "recursive");
      if (detail::reject_bad_args(inv, path, recursive)) return true;
      const bool rec = recursive->value_or(false);
      return with_path(ctx, inv, scope, *path, [rec](const std::filesystem::path& p) -> Result<std::string> {
        auto r = remove_path(p, rec);
        if (!r) return fail(std::move(r.error()));
        return detail::null_json();
      });
    }
    if (command == "open") {
      auto path = args.required<std::string>("path");
      OpenOptions o;
      const std::pair<std::string_view, bool*> flags[] = {{"read", &o.read},         {"write", &o.write},
                                                          {"append", &o.append},     {"truncate", &o.truncate},
                                                          {"create", &o.create},     {"createNew", &o.create_new}};
      if (detail::reject_bad_args(inv, path)) return true;
      for (const auto& [key, target] : flags) {
        auto v = args.option<bool>("options", key);
        if (detail::reject_bad_args(inv, v)) return true;
        *target = v->value_or(false);
      }
      auto mode = args.option<std::uint32_t>("options", "mode");
      if (detail::reject_bad_args(inv, mode)) return true;
      o.mode = *mode;
      // With no access flag the file is opened for reading, as a plain open does.
      if (!o.read && !o.write && !o.append) o.read = true;
      shell::ResourceTable* resources = &ctx.resources;
      return with_path(ctx, inv, scope, *path, [o, resources](const std::filesystem::path& p) -> Result<std::string> {
        auto file = OpenFile::open(p, o);
        if (!file) return fail(std::move(file.error()));
        return std::to_string(resources->add(std::make_shared<FileResource>(std::move(*file))));
      });
    }
    if (command == "read" || command == "write" || command == "seek") {
      auto rid = args.required<std::uint32_t>("rid");
      if (detail::reject_bad_args(inv, rid)) return true;
      auto file = ctx.resources.get_as<FileResource>(*rid);
      if (!file) {
        inv.reply.reject(unknown_handle_text(*rid));
        return true;
      }
      if (command == "read") {
        auto len = args.required<std::uint64_t>("len");
        if (detail::reject_bad_args(inv, len)) return true;
        detail::answer_blocking(ctx, inv, [file, len = *len]() -> Result<std::string> {
          // read() refuses more than max_read before allocating anything.
          auto bytes = file->file->read(static_cast<std::size_t>(std::min<std::uint64_t>(len, OpenFile::max_read + 1)));
          if (!bytes) return fail(std::move(bytes.error()));
          return shell::bytes_answer(*bytes);
        });
        return true;
      }
      if (command == "write") {
        auto bytes = detail::raw_body(inv, command);
        if (detail::reject_bad_args(inv, bytes)) return true;
        std::vector<std::uint8_t> data = std::move(std::get<bridge::RawBody>(inv.body).bytes);
        detail::answer_blocking(ctx, inv, [file, data = std::move(data)]() -> Result<std::string> {
          auto n = file->file->write(data);
          if (!n) return fail(std::move(n.error()));
          return std::to_string(*n);
        });
        return true;
      }
      auto offset = args.required<std::int64_t>("offset");
      auto whence = args.required<std::uint8_t>("whence");
      if (detail::reject_bad_args(inv, offset, whence)) return true;
      if (*whence > 2) {
        inv.reply.reject(bridge::invalid_args_text("whence", command, "expected 0 (start), 1 (current) or 2 (end)"));
        return true;
      }
      detail::answer_blocking(ctx, inv, [file, offset = *offset, whence = *whence]() -> Result<std::string> {
        auto pos = file->file->seek(offset, static_cast<SeekFrom>(whence));
        if (!pos) return fail(std::move(pos.error()));
        return std::to_string(*pos);
      });
      return true;
    }
    return false;
  }

 private:
  static Result<WriteOptions> write_options(const Args& args) {
    WriteOptions o;
    auto append = args.option<bool>("options", "append");
    auto create = args.option<bool>("options", "create");
    auto create_new = args.option<bool>("options", "createNew");
    auto mode = args.option<std::uint32_t>("options", "mode");
    for (const Result<std::optional<bool>>* r : {&append, &create, &create_new}) {
      if (!*r) return fail(r->error());
    }
    if (!mode) return fail(mode.error());
    o.append = append->value_or(false);
    o.create = create->value_or(true);
    o.create_new = create_new->value_or(false);
    o.mode = *mode;
    return o;
  }

  // Checks the path against the scope and runs `op` on it, both on the blocking pool.
  template <class Op>
  static bool with_path(PluginContext& ctx, Invocation& inv, const FsScope& scope, std::string path, Op op) {
    detail::answer_blocking(ctx, inv, [scope, path = std::move(path), op = std::move(op)]() mutable -> Result<std::string> {
      auto checked = scope.check(path);
      if (!checked) return fail(std::move(checked.error()));
      return op(*checked);
    });
    return true;
  }
};

}  // namespace

std::shared_ptr<shell::Plugin> make_fs_plugin() { return std::make_shared<FsPlugin>(); }

}  // namespace pv::viewer_app::plugins
