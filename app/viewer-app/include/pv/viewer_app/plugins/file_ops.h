#pragma once
// The file-system module's operations on local paths, after the scope check. Each is a blocking
// call (run it on the runtime's blocking pool); each error text names the operation and the path
// ("read_file /home/ann/x.bin: No such file or directory").

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pv/base/error.h"

namespace pv::viewer_app::plugins {

// What stat and lstat report. Times are milliseconds since the Unix epoch.
struct FileInfo {
  bool is_file = false;
  bool is_directory = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
  std::optional<std::int64_t> mtime_ms;
  std::optional<std::int64_t> atime_ms;
  std::optional<std::int64_t> birthtime_ms;  // when the file system records it
  bool readonly = false;                     // no write permission for anyone
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint32_t mode = 0;
  std::uint64_t nlink = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t rdev = 0;
  std::uint64_t blksize = 0;
  std::uint64_t blocks = 0;
};

struct DirEntryInfo {
  std::string name;
  bool is_directory = false;
  bool is_file = false;
  bool is_symlink = false;
};

struct MkdirOptions {
  bool recursive = false;               // create missing parents; an existing folder is no error
  std::optional<std::uint32_t> mode;    // permission bits (before the umask); default 0777
};

struct WriteOptions {
  bool append = false;      // add at the end instead of replacing
  bool create = true;       // create the file when missing
  bool create_new = false;  // fail when the file exists
  std::optional<std::uint32_t> mode;  // permission bits of a new file (before the umask); default 0666
};

struct OpenOptions {
  bool read = false;
  bool write = false;
  bool append = false;
  bool truncate = false;
  bool create = false;
  bool create_new = false;
  std::optional<std::uint32_t> mode;
};

enum class SeekFrom : std::uint8_t { start = 0, current = 1, end = 2 };

Result<bool> path_exists(const std::filesystem::path& path);
Result<FileInfo> stat_path(const std::filesystem::path& path);   // follows links
Result<FileInfo> lstat_path(const std::filesystem::path& path);  // the link itself
Result<void> make_dir(const std::filesystem::path& path, const MkdirOptions& options);
// The folder's entries except "." and "..", in the order the system lists them.
Result<std::vector<DirEntryInfo>> read_dir(const std::filesystem::path& path);
Result<std::vector<std::uint8_t>> read_whole_file(const std::filesystem::path& path);
Result<void> write_whole_file(const std::filesystem::path& path, std::span<const std::uint8_t> data,
                              const WriteOptions& options);
// Copies the contents (and permission bits) over `to`, replacing it. Returns the bytes copied.
Result<std::uint64_t> copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to);
Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// A file, a link or an empty folder; with `recursive` a folder and everything in it.
Result<void> remove_path(const std::filesystem::path& path, bool recursive);

// An open file: the handle behind "plugin:fs|open". Calls on one handle are serialised (the page
// may issue them concurrently; they run on the blocking pool).
class OpenFile {
 public:
  // Fails with "open {path}: {reason}"; at least one of read, write or append must be set.
  static Result<std::shared_ptr<OpenFile>> open(const std::filesystem::path& path, const OpenOptions& options);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  // The largest single read: the buffer is allocated before reading, and its size comes from the page.
  static constexpr std::size_t max_read = 64 * 1024 * 1024;

  // Up to `max` bytes from the current position (at most max_read); fewer only at the end of the
  // file, none once there.
  Result<std::vector<std::uint8_t>> read(std::size_t max);
  // Writes all of `data` at the current position (at the end when opened for appending); returns
  // the count written.
  Result<std::size_t> write(std::span<const std::uint8_t> data);
  // Moves the position; returns the new position from the start.
  Result<std::uint64_t> seek(std::int64_t offset, SeekFrom whence);
  // Flushes and closes; later calls fail. Also done by the destructor.
  Result<void> close();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  OpenFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  std::mutex mu_;  // guards fd_ and the file position
  int fd_ = -1;
  std::filesystem::path path_;
};

// Reads a text file line by line ("plugin:fs|read_text_file_lines"). Lines end at "\n" (a "\r"
// before it is dropped); the last line need not end with one. Invalid UTF-8 is replaced.
class LineReader {
 public:
  static Result<std::shared_ptr<LineReader>> open(const std::filesystem::path& path);
  // The next line, or nullopt at the end.
  Result<std::optional<std::string>> next();

 private:
  explicit LineReader(std::shared_ptr<OpenFile> file) : file_(std::move(file)) {}
  std::mutex mu_;  // guards everything below
  std::shared_ptr<OpenFile> file_;
  std::string pending_;
  bool eof_ = false;
};

}  // namespace pv::viewer_app::plugins
