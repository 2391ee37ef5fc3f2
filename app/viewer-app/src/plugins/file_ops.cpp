/*
 * Wraps POSIX calls in Result values for stat through statx, existence checks, mkdir (optionally
 * recursive), directory listing, whole-file reads and writes, copying, renaming and removal. Each
 * failure becomes an Error whose text names the operation, the path and the strerror message.
 * OpenFile keeps one descriptor behind a mutex, so reads, writes, seeks and close from several
 * threads run one at a time, and close leaves the handle marked closed. LineReader pulls 64 KiB
 * chunks through OpenFile::read, keeps any partial line in pending_, and hands back one line per
 * call. The free functions hold their descriptors in UniqueFd, so every early return closes them.
 */
#include "pv/viewer_app/plugins/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "pv/base/unique_fd.h"
#include "pv/conductor/conductor_client.h"

namespace pv::viewer_app::plugins {
namespace fs = std::filesystem;
namespace {

// For example, op "mkdir", path "/a/b" and ENOENT give "mkdir /a/b: No such file or directory".
Error os_error(std::string_view op, const fs::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + std::strerror(err));
}

// With follow false, AT_SYMLINK_NOFOLLOW describes a link itself, so is_symlink can only be true
// in that case.
Result<FileInfo> stat_with(const fs::path& path, bool follow) {
  struct statx sx {};
  const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
  // Birth time is requested, but a file system may not supply it. It is copied only when stx_mask
  // reports it, and otherwise birthtime_ms keeps its default.
  if (statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return fail(os_error(follow ? "stat" : "lstat", path, errno));
  }
  FileInfo info;
  const mode_t mode = sx.stx_mode;
  info.is_file = S_ISREG(mode);
  info.is_directory = S_ISDIR(mode);
  info.is_symlink = S_ISLNK(mode);
  info.size = sx.stx_size;
  auto ms = [](const struct statx_timestamp& t) {
    // Whole seconds times 1000, plus nanoseconds truncated to milliseconds: 5 s and 1,999,999 ns
    // give 5001.
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + static_cast<std::int64_t>(t.tv_nsec / 1'000'000);
  };
  info.mtime_ms = ms(sx.stx_mtime);
  info.atime_ms = ms(sx.stx_atime);
  if ((sx.stx_mask & STATX_BTIME) != 0) info.birthtime_ms = ms(sx.stx_btime);
  // Read-only here means that no write bit is set for owner, group or others; it does not depend
  // on who is calling.
  info.readonly = (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  // statx splits device numbers into major and minor parts; makedev joins them back into a dev_t.
  info.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  info.ino = sx.stx_ino;
  info.mode = mode;
  info.nlink = sx.stx_nlink;
  info.uid = sx.stx_uid;
  info.gid = sx.stx_gid;
  info.rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  info.blksize = sx.stx_blksize;
  info.blocks = sx.stx_blocks;
  return info;
}

// Writes the whole span, retrying short writes and interruptions.
bool write_all(int fd, std::span<const std::uint8_t> data) {
  // A write may take only part of the span, so the span is advanced by the count written and the
  // loop repeats. EINTR retries, and any other error returns false with errno still set for the
  // caller's message.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

using Fd = pv::UniqueFd;

}  // namespace

Result<bool> path_exists(const fs::path& path) {
  struct stat st {};
  // stat follows symlinks, so a link whose target is gone reports false.
  if (::stat(path.c_str(), &st) == 0) return true;
  // ENOTDIR arises when some component of the path is a plain file. Errors other than these two,
  // such as EACCES, are returned as failures and not as false.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return fail(os_error("exists", path, errno));
}

Result<FileInfo> stat_path(const fs::path& path) { return stat_with(path, true); }
Result<FileInfo> lstat_path(const fs::path& path) { return stat_with(path, false); }

Result<void> make_dir(const fs::path& path, const MkdirOptions& options) {
  // Without a mode the folder is requested with 0777, from which the process umask is removed.
  const mode_t mode = options.mode.value_or(0777);
  if (!options.recursive) {
    if (::mkdir(path.c_str(), mode) != 0) return fail(os_error("mkdir", path, errno));
    return {};
  }
  // Each missing folder from the top down; an existing folder on the way is fine.
  fs::path current;
  // Builds the path one component at a time: "/a/b" tries "/", "/a", then "/a/b". mkdir on "/"
  // fails with EEXIST, and since "/" is a folder the loop goes on.
  for (const fs::path& part : path) {
    current /= part;
    if (::mkdir(current.c_str(), mode) == 0) continue;
    // errno is saved before the stat below can overwrite it.
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // A component that exists but is not a folder is reported as ENOTDIR. The error names the full
    // requested path, not the component that failed.
    return fail(os_error("mkdir", path, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

Result<std::vector<DirEntryInfo>> read_dir(const fs::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fail(os_error("read_dir", path, errno));
  std::vector<DirEntryInfo> out;
  // readdir returns null both at the end and on error; only a change in errno, cleared here, tells
  // the two apart.
  errno = 0;
  while (const struct dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntryInfo info;
    info.name = std::string(name);
    unsigned char type = e->d_type;
    // Some file systems leave d_type as DT_UNKNOWN. The entry is then examined relative to the
    // open folder, without following links. If that fails, all three flags stay false.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
    }
    info.is_directory = type == DT_DIR;
    info.is_file = type == DT_REG;
    info.is_symlink = type == DT_LNK;
    out.push_back(std::move(info));
  }
  // errno is saved before closedir can change it.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return fail(os_error("read_dir", path, err));
  return out;
}

Result<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error("read_file", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error("read_file", path, errno));
  // Opening a folder read-only succeeds, so folders are refused here explicitly.
  if (S_ISDIR(st.st_mode)) return fail(os_error("read_file", path, EISDIR));
  std::vector<std::uint8_t> out;
  // The size only sizes the buffer in advance. Reading continues to end of file, so a file whose
  // reported size is 0 or wrong is still read in full.
  out.reserve(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  std::uint8_t buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("read_file", path, errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Result<void> write_whole_file(const fs::path& path, std::span<const std::uint8_t> data, const WriteOptions& options) {
  int flags = O_WRONLY | O_CLOEXEC;
  // Append and truncate exclude each other: without append the file is truncated.
  flags |= options.append ? O_APPEND : O_TRUNC;
  // create_new takes precedence over create, and O_EXCL fails if the path already exists. With
  // neither flag set, the file must already exist.
  if (options.create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (options.create) {
    flags |= O_CREAT;
  }
  // The mode applies only when the file is created; it defaults to 0666, minus the umask.
  Fd fd(::open(path.c_str(), flags, options.mode.value_or(0666)));
  if (fd.get() < 0) return fail(os_error("write_file", path, errno));
  if (!write_all(fd.get(), data)) return fail(os_error("write_file", path, errno));
  // The descriptor is released before closing, so a close error is reported here and UniqueFd does
  // not close it a second time.
  if (::close(fd.release()) != 0) return fail(os_error("write_file", path, errno));
  return {};
}

Result<std::uint64_t> copy_regular_file(const fs::path& from, const fs::path& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(os_error("copy_file", from, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(os_error("copy_file", from, errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error("copy_file", from, EISDIR));
  // A new destination takes the source's permission bits. An existing destination is truncated and
  // keeps its own mode through open.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) return fail(os_error("copy_file", to, errno));
  std::uint64_t total = 0;
  std::vector<std::uint8_t> buf(256 * 1024);
  while (true) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("copy_file", from, errno));
    }
    if (n == 0) break;
    if (!write_all(out.get(), std::span(buf.data(), static_cast<std::size_t>(n)))) {
      return fail(os_error("copy_file", to, errno));
    }
    // The running total of bytes copied is the value returned on success.
    total += static_cast<std::uint64_t>(n);
  }
  ::fchmod(out.get(), st.st_mode & 07777);
  if (::close(out.release()) != 0) return fail(os_error("copy_file", to, errno));
  return total;
}

Result<void> rename_path(const fs::path& from, const fs::path& to) {
  // errno is captured at once; the message names both paths.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    return fail(Error("rename " + from.string() + " to " + to.string() + ": " + std::strerror(err)));
  }
  return {};
}

Result<void> remove_path(const fs::path& path, bool recursive) {
  struct stat st {};
  // lstat does not follow links, so a symlink to a folder is unlinked as a link and its target is
  // never entered.
  if (::lstat(path.c_str(), &st) != 0) return fail(os_error("remove", path, errno));
  if (S_ISDIR(st.st_mode)) {
    if (recursive) {
      std::error_code ec;
      // The error_code overload reports failure through ec and does not throw.
      fs::remove_all(path, ec);
      if (ec) return fail(os_error("remove", path, ec.value()));
      return {};
    }
    if (::rmdir(path.c_str()) != 0) return fail(os_error("remove", path, errno));
    return {};
  }
  if (::unlink(path.c_str()) != 0) return fail(os_error("remove", path, errno));
  return {};
}

Result<std::shared_ptr<OpenFile>> OpenFile::open(const fs::path& path, const OpenOptions& options) {
  // At least one access flag is required; otherwise the call fails with EINVAL and a note saying
  // so.
  if (!options.read && !options.write && !options.append) {
    return fail(os_error("open", path, EINVAL).context("open needs read, write or append"));
  }
  int flags = O_CLOEXEC;
  const bool writing = options.write || options.append;
  // Read with write or append gives O_RDWR, and write or append alone gives O_WRONLY. Append also
  // adds O_APPEND.
  flags |= options.read && writing ? O_RDWR : writing ? O_WRONLY : O_RDONLY;
  if (options.append) flags |= O_APPEND;
  if (options.truncate) flags |= O_TRUNC;
  if (options.create_new) {
    flags |= O_CREAT | O_EXCL;
  } else if (options.create) {
    flags |= O_CREAT;
  }
  const int fd = ::open(path.c_str(), flags, options.mode.value_or(0666));
  if (fd < 0) return fail(os_error("open", path, errno));
  struct stat st {};
  // A folder is refused after opening, and its descriptor is closed. A failing fstat does not
  // block the open.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail(os_error("open", path, EISDIR));
  }
  // The handle owns the descriptor from here on; the destructor closes it unless close() already
  // has.
  return std::shared_ptr<OpenFile>(new OpenFile(fd, path));
}

OpenFile::~OpenFile() {
  // fd_ is -1 once close() has run, so the descriptor is never closed twice.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<std::uint8_t>> OpenFile::read(std::size_t max) {
  std::lock_guard lock(mu_);
  // A closed handle reports EBADF. Sizes above max_read are refused before the buffer is
  // allocated.
  if (fd_ < 0) return fail(os_error("read", path_, EBADF));
  if (max > max_read) {
    return fail("read " + path_.string() + ": " + std::to_string(max) + " bytes asked, at most " +
                std::to_string(max_read) + " at a time");
  }
  std::vector<std::uint8_t> out(max);
  std::size_t got = 0;
  // Fill the buffer unless the end comes first, so a short count always means the end.
  while (got < max) {
    const ssize_t n = ::read(fd_, out.data() + got, max - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error("read", path_, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Trims to the bytes actually read; with max above 0, an empty result means end of file.
  out.resize(got);
  return out;
}

Result<std::size_t> OpenFile::write(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return fail(os_error("write", path_, EBADF));
  // Either every byte is written or an error is returned, so success always reports the full size.
  if (!write_all(fd_, data)) return fail(os_error("write", path_, errno));
  return data.size();
}

Result<std::uint64_t> OpenFile::seek(std::int64_t offset, SeekFrom whence) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return fail(os_error("seek", path_, EBADF));
  // Maps SeekFrom to the lseek origin and returns the new offset, counted from the start of the
  // file.
  const int w = whence == SeekFrom::start ? SEEK_SET : whence == SeekFrom::current ? SEEK_CUR : SEEK_END;
  const off_t pos = ::lseek(fd_, static_cast<off_t>(offset), w);
  if (pos < 0) return fail(os_error("seek", path_, errno));
  return static_cast<std::uint64_t>(pos);
}

Result<void> OpenFile::close() {
  std::lock_guard lock(mu_);
  // Closing an already closed handle succeeds and does nothing. The descriptor is marked closed
  // before ::close runs, so even a failed close leaves the handle closed.
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(os_error("close", path_, errno));
  return {};
}

Result<std::shared_ptr<LineReader>> LineReader::open(const fs::path& path) {
  OpenOptions o;
  o.read = true;
  // Opened read-only through OpenFile, so OpenFile's folder check applies here too.
  auto file = OpenFile::open(path, o);
  if (!file) return fail(std::move(file.error()));
  return std::shared_ptr<LineReader>(new LineReader(std::move(*file)));
}

// Returns lines without their '\n' and any trailing '\r', then std::nullopt at the end. With
// "a\r\nb" and end of file, it returns "a", then "b", then nullopt.
Result<std::optional<std::string>> LineReader::next() {
  std::lock_guard lock(mu_);
  while (true) {
    const std::size_t nl = pending_.find('\n');
    // A last line with no newline is returned only once end of file has been seen.
    if (nl != std::string::npos || (eof_ && !pending_.empty())) {
      std::string line = pending_.substr(0, nl == std::string::npos ? pending_.size() : nl);
      pending_.erase(0, nl == std::string::npos ? pending_.size() : nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Invalid UTF-8 in the line is replaced, not rejected.
      return std::optional<std::string>(conductor::utf8_lossy(line));
    }
    if (eof_) return std::optional<std::string>();
    auto chunk = file_->read(64 * 1024);
    if (!chunk) return fail(std::move(chunk.error()));
    // An empty chunk marks end of file; further calls return whatever is buffered and then
    // nullopt.
    if (chunk->empty()) {
      eof_ = true;
    } else {
      pending_.append(chunk->begin(), chunk->end());
    }
  }
}

}  // namespace pv::viewer_app::plugins
