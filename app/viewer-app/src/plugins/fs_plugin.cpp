// The file-system module: every granted command over local paths checked against the fs scope.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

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

// Resource-table entry for an open file. The table's close() closes the descriptor and discards
// any error.
struct FileResource final : shell::Resource {
  explicit FileResource(std::shared_ptr<OpenFile> f) : file(std::move(f)) {}
  void close() override { (void)file->close(); }
  std::shared_ptr<OpenFile> file;
};

// Resource-table entry for a line reader; it defines no close of its own.
struct LinesResource final : shell::Resource {
  explicit LinesResource(std::shared_ptr<LineReader> r) : reader(std::move(r)) {}
  std::shared_ptr<LineReader> reader;
};

// The scope of this call: the fs global scope's {"path": glob} entries and the settings' dot rule
// (dot names are matched by wildcards unless the settings say otherwise).
FsScope scope_of(const PluginContext& ctx) {
  // Entries that are not objects, or that lack a string "path", are skipped without error.
  auto patterns = [](const std::vector<json::Value>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      const json::Value* p = e.is_object() ? e.find("path") : nullptr;
      if (p != nullptr && p->is_string()) out.push_back(p->as_string());
    }
    return out;
  };
  // Only a boolean "requireLiteralLeadingDot" in the settings changes the rule; any other value
  // type is ignored.
  GlobOptions options{false};
  if (ctx.plugin_settings.is_object()) {
    const json::Value* dot = ctx.plugin_settings.find("requireLiteralLeadingDot");
    if (dot != nullptr && dot->kind() == json::Value::Kind::boolean) options.require_literal_leading_dot = dot->as_bool();
  }
  // A new scope is built from the context on each call, so changed scope entries or settings apply
  // from the next command.
  return FsScope(patterns(ctx.scope.allow), patterns(ctx.scope.deny), options);
}

// Serialises FileInfo as a JSON object with fixed keys. Times are integer milliseconds, and an
// absent time, such as a missing birth time, is written as null.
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

// Error text for a "rid" that is not in the resource table.
std::string unknown_handle_text(std::uint64_t rid) { return "unknown file handle " + std::to_string(rid); }

using detail::body_arg;
using detail::Call;
using detail::field_arg;
using detail::key_arg;
using detail::resource_arg;

// The commands' argument records, each with its keys in the order they are read.
using PathArgs = detail::OneKey<"path", std::string>;
// "path" is a top-level key, while "recursive" and "mode" are read from a nested "options" object.
struct MkdirArgs {
  std::string path;
  std::optional<bool> recursive;
  std::optional<std::uint32_t> mode;
  static constexpr auto keys =
      std::tuple{key_arg("path", &MkdirArgs::path), field_arg("options", "recursive", &MkdirArgs::recursive),
                 field_arg("options", "mode", &MkdirArgs::mode)};
};
struct RemoveArgs {
  std::string path;
  std::optional<bool> recursive;
  static constexpr auto keys =
      std::tuple{key_arg("path", &RemoveArgs::path), field_arg("options", "recursive", &RemoveArgs::recursive)};
};
// The "rid" is looked up in the resource table and must name a LinesResource.
struct LinesNextArgs {
  std::shared_ptr<LinesResource> lines;
  static constexpr auto keys = std::tuple{resource_arg("rid", &LinesNextArgs::lines, &unknown_handle_text)};
};
// The "options" of write_file and write_text_file.
struct WriteFlags {
  std::optional<bool> append;
  std::optional<bool> create;
  std::optional<bool> create_new;
  std::optional<std::uint32_t> mode;

  // Absent flags default to append false, create true and createNew false. An absent mode lets
  // write_whole_file use 0666.
  [[nodiscard]] WriteOptions options() const {
    return WriteOptions{append.value_or(false), create.value_or(true), create_new.value_or(false), mode};
  }
};
// Shared keys, appended after each write command's own keys.
constexpr auto write_flag_keys = std::tuple{
    field_arg("options", "append", &WriteFlags::append), field_arg("options", "create", &WriteFlags::create),
    field_arg("options", "createNew", &WriteFlags::create_new), field_arg("options", "mode", &WriteFlags::mode)};
struct WriteFileArgs : WriteFlags {
  // The bytes arrive as the call's binary body, not as a JSON key.
  std::vector<std::uint8_t> bytes;
  std::string path;
  static constexpr auto keys = std::tuple_cat(
      std::tuple{body_arg(&WriteFileArgs::bytes), key_arg("path", &WriteFileArgs::path)}, write_flag_keys);
};
struct WriteTextFileArgs : WriteFlags {
  std::string path;
  std::string data;
  static constexpr auto keys =
      std::tuple_cat(std::tuple{key_arg("path", &WriteTextFileArgs::path), key_arg("data", &WriteTextFileArgs::data)},
                     write_flag_keys);
};
// copy_file names its paths "fromPath" and "toPath", while rename uses "oldPath" and "newPath".
struct CopyFileArgs {
  std::string from;
  std::string to;
  static constexpr auto keys =
      std::tuple{key_arg("fromPath", &CopyFileArgs::from), key_arg("toPath", &CopyFileArgs::to)};
};
struct RenameArgs {
  std::string from;
  std::string to;
  static constexpr auto keys = std::tuple{key_arg("oldPath", &RenameArgs::from), key_arg("newPath", &RenameArgs::to)};
};
struct OpenArgs {
  std::string path;
  // The access and creation flags, each absent unless the page gave it.
  std::optional<bool> read, write, append, truncate, create, create_new;
  std::optional<std::uint32_t> mode;
  static constexpr auto keys = std::tuple{key_arg("path", &OpenArgs::path),
                                          field_arg("options", "read", &OpenArgs::read),
                                          field_arg("options", "write", &OpenArgs::write),
                                          field_arg("options", "append", &OpenArgs::append),
                                          field_arg("options", "truncate", &OpenArgs::truncate),
                                          field_arg("options", "create", &OpenArgs::create),
                                          field_arg("options", "createNew", &OpenArgs::create_new),
                                          field_arg("options", "mode", &OpenArgs::mode)};
};
struct ReadArgs {
  std::shared_ptr<FileResource> file;
  // The page may ask for any 64-bit length; read clamps it before calling OpenFile::read.
  std::uint64_t len = 0;
  static constexpr auto keys =
      std::tuple{resource_arg("rid", &ReadArgs::file, &unknown_handle_text), key_arg("len", &ReadArgs::len)};
};
struct WriteArgs {
  std::shared_ptr<FileResource> file;
  std::vector<std::uint8_t> bytes;
  static constexpr auto keys =
      std::tuple{resource_arg("rid", &WriteArgs::file, &unknown_handle_text), body_arg(&WriteArgs::bytes)};
};
struct SeekArgs {
  std::shared_ptr<FileResource> file;
  std::int64_t offset = 0;
  // Only 0, 1 or 2 are accepted; seek rejects any other value.
  std::uint8_t whence = 0;
  static constexpr auto keys = std::tuple{resource_arg("rid", &SeekArgs::file, &unknown_handle_text),
                                          key_arg("offset", &SeekArgs::offset), key_arg("whence", &SeekArgs::whence)};
};

// Commands reach these handlers through the `commands` table, each handler taking its parsed
// argument record and the Call.
class FsPlugin final : public detail::TablePlugin<FsPlugin> {
 public:
  std::string_view name() const override { return "fs"; }

 private:
  // exists, stat and lstat.
  void inspect(PathArgs a, Call& call) {
    // The command name is copied because the lambda runs later on the blocking pool; it selects
    // exists, stat or lstat there.
    const std::string which(call.command);
    detail::answer_blocking(call.ctx, call.inv,
                            [scope = scope_of(call.ctx), p = std::move(a.value), which]() -> Result<std::string> {
                              // On success the check yields the path the operation must use.
                              auto checked = scope.check(p);
                              if (!checked) return fail(std::move(checked.error()));
                              if (which == "exists") {
                                auto e = path_exists(*checked);
                                if (!e) return fail(std::move(e.error()));
                                return std::string(*e ? "true" : "false");
                              }
                              // stat follows symlinks, while lstat describes the link itself.
                              auto info = which == "stat" ? stat_path(*checked) : lstat_path(*checked);
                              if (!info) return fail(std::move(info.error()));
                              return file_info_json(*info);
                            });
  }

  void mkdir(MkdirArgs a, Call& call) {
    // Recursive creation is off unless the page asks for it.
    MkdirOptions o{a.recursive.value_or(false), a.mode};
    with_path(call, a.path, [o](const std::filesystem::path& p) -> Result<std::string> {
      auto r = make_dir(p, o);
      if (!r) return fail(std::move(r.error()));
      return detail::null_json();
    });
  }

  void read_dir_entries(PathArgs a, Call& call) {
    with_path(call, a.value, [](const std::filesystem::path& p) -> Result<std::string> {
      auto entries = read_dir(p);
      if (!entries) return fail(std::move(entries.error()));
      std::string out;
      json::Writer w(out);
      w.begin_array();
      auto flag = [&w](std::string_view key, bool value) {
        w.key(key);
        w.boolean(value);
      };
      for (const auto& e : *entries) {
        w.begin_object();
        w.key("name");
        w.string(e.name);
        flag("isDirectory", e.is_directory);
        flag("isFile", e.is_file);
        flag("isSymlink", e.is_symlink);
        w.end_object();
      }
      w.end_array();
      return out;
    });
  }

  // read_file (the bytes) and read_text_file (the text, invalid UTF-8 replaced).
  void read_whole(PathArgs a, Call& call) {
    // One handler serves both commands; the command name decides between bytes and text.
    const bool text = call.command == "read_text_file";
    with_path(call, a.value, [text](const std::filesystem::path& p) -> Result<std::string> {
      auto bytes = read_whole_file(p);
      if (!bytes) return fail(std::move(bytes.error()));
      if (!text) return shell::bytes_answer(*bytes);
      return detail::to_json_text(
          conductor::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
    });
  }

  void open_lines(PathArgs a, Call& call) {
    // The table pointer is captured so the new handle can be registered from the blocking task;
    // the answer is its numeric id as text.
    shell::ResourceTable* resources = &call.ctx.resources;
    with_path(call, a.value, [resources](const std::filesystem::path& p) -> Result<std::string> {
      auto reader = LineReader::open(p);
      if (!reader) return fail(std::move(reader.error()));
      return std::to_string(resources->add(std::make_shared<LinesResource>(std::move(*reader))));
    });
  }

  void next_line(LinesNextArgs a, Call& call) {
    detail::answer_blocking(call.ctx, call.inv, [lines = std::move(a.lines)]() -> Result<std::string> {
      // Reads through the reader's own lock, so concurrent calls on one handle return lines in
      // order.
      auto line = lines->reader->next();
      if (!line) return fail(std::move(line.error()));
      // End of file is answered with JSON null.
      if (!*line) return detail::null_json();
      return detail::to_json_text(**line);
    });
  }

  void write_file(WriteFileArgs a, Call& call) {
    with_path(call, a.path,
              [o = a.options(), data = std::move(a.bytes)](const std::filesystem::path& p) -> Result<std::string> {
                auto r = write_whole_file(p, data, o);
                if (!r) return fail(std::move(r.error()));
                return detail::null_json();
              });
  }

  void write_text_file(WriteTextFileArgs a, Call& call) {
    with_path(call, a.path,
              [o = a.options(), text = std::move(a.data)](const std::filesystem::path& p) -> Result<std::string> {
                auto r =
                    write_whole_file(p, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), o);
                if (!r) return fail(std::move(r.error()));
                return detail::null_json();
              });
  }

  // copy_file and rename: both paths checked against the scope.
  template <class A>
  void copy_or_rename(A a, Call& call) {
    // The same body serves both commands; A differs only in the key names the paths come from.
    const bool copy = call.command == "copy_file";
    detail::answer_blocking(
        call.ctx, call.inv,
        [scope = scope_of(call.ctx), copy, from = std::move(a.from), to = std::move(a.to)]() -> Result<std::string> {
          // Both paths are checked before anything is touched, so a denied destination leaves the
          // source unchanged.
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
  }

  void remove(RemoveArgs a, Call& call) {
    // Removal is non-recursive unless the page asks, so a non-empty folder fails.
    const bool rec = a.recursive.value_or(false);
    with_path(call, a.path, [rec](const std::filesystem::path& p) -> Result<std::string> {
      auto r = remove_path(p, rec);
      if (!r) return fail(std::move(r.error()));
      return detail::null_json();
    });
  }

  void open(OpenArgs a, Call& call) {
    OpenOptions o;
    o.read = a.read.value_or(false);
    o.write = a.write.value_or(false);
    o.append = a.append.value_or(false);
    o.truncate = a.truncate.value_or(false);
    o.create = a.create.value_or(false);
    o.create_new = a.create_new.value_or(false);
    o.mode = a.mode;
    // With no access flag the file is opened for reading, as a plain open does.
    if (!o.read && !o.write && !o.append) o.read = true;
    shell::ResourceTable* resources = &call.ctx.resources;
    with_path(call, a.path, [o, resources](const std::filesystem::path& p) -> Result<std::string> {
      auto file = OpenFile::open(p, o);
      if (!file) return fail(std::move(file.error()));
      return std::to_string(resources->add(std::make_shared<FileResource>(std::move(*file))));
    });
  }

  void read(ReadArgs a, Call& call) {
    // Clamping to max_read + 1 keeps any larger request above the limit, so read() still refuses
    // it. For example, a len of 2^40 becomes max_read + 1.
    detail::answer_blocking(call.ctx, call.inv, [file = std::move(a.file), len = a.len]() -> Result<std::string> {
      // read() refuses more than max_read before allocating anything.
      auto bytes = file->file->read(static_cast<std::size_t>(std::min<std::uint64_t>(len, OpenFile::max_read + 1)));
      if (!bytes) return fail(std::move(bytes.error()));
      return shell::bytes_answer(*bytes);
    });
  }

  void write(WriteArgs a, Call& call) {
    detail::answer_blocking(call.ctx, call.inv,
                            [file = std::move(a.file), data = std::move(a.bytes)]() -> Result<std::string> {
                              auto n = file->file->write(data);
                              if (!n) return fail(std::move(n.error()));
                              // Answers with the number of bytes written, which on success is
                              // always the whole body.
                              return std::to_string(*n);
                            });
  }

  void seek(SeekArgs a, Call& call) {
    // Out-of-range values are rejected right away, before any work is queued on the blocking pool.
    if (a.whence > 2) {
      call.inv.reply.reject(
          bridge::invalid_args_text("whence", call.command, "expected 0 (start), 1 (current) or 2 (end)"));
      return;
    }
    detail::answer_blocking(call.ctx, call.inv,
                            [file = std::move(a.file), offset = a.offset, whence = a.whence]() -> Result<std::string> {
                              auto pos = file->file->seek(offset, static_cast<SeekFrom>(whence));
                              if (!pos) return fail(std::move(pos.error()));
                              return std::to_string(*pos);
                            });
  }

  // Checks the path against the scope and runs `op` on it, both on the blocking pool.
  template <class Op>
  static void with_path(Call& call, std::string path, Op op) {
    detail::answer_blocking(
        call.ctx, call.inv,
        [scope = scope_of(call.ctx), path = std::move(path), op = std::move(op)]() mutable -> Result<std::string> {
          auto checked = scope.check(path);
          if (!checked) return fail(std::move(checked.error()));
          return op(*checked);
        });
  }

 public:
  // The module's commands, after the handlers they name.
  static constexpr Row commands[] = {
      detail::row<&FsPlugin::inspect>("exists"),
      detail::row<&FsPlugin::inspect>("stat"),
      detail::row<&FsPlugin::inspect>("lstat"),
      detail::row<&FsPlugin::mkdir>("mkdir"),
      detail::row<&FsPlugin::read_dir_entries>("read_dir"),
      detail::row<&FsPlugin::read_whole>("read_file"),
      detail::row<&FsPlugin::read_whole>("read_text_file"),
      detail::row<&FsPlugin::open_lines>("read_text_file_lines"),
      detail::row<&FsPlugin::next_line>("read_text_file_lines_next"),
      detail::row<&FsPlugin::write_file>("write_file"),
      detail::row<&FsPlugin::write_text_file>("write_text_file"),
      detail::row<&FsPlugin::copy_or_rename<CopyFileArgs>>("copy_file"),
      detail::row<&FsPlugin::copy_or_rename<RenameArgs>>("rename"),
      detail::row<&FsPlugin::remove>("remove"),
      detail::row<&FsPlugin::open>("open"),
      detail::row<&FsPlugin::read>("read"),
      detail::row<&FsPlugin::write>("write"),
      detail::row<&FsPlugin::seek>("seek"),
  };
};

}  // namespace

// Each call creates a new plugin; the scope is read from the context on every command, not stored
// here.
std::shared_ptr<shell::Plugin> make_fs_plugin() { return std::make_shared<FsPlugin>(); }

}  // namespace pv::viewer_app::plugins
