/*
 * Moves a call's bytes through a memfd shared with another process, using positioned reads and
 * writes from offset 0 rather than a mapping. Both directions first check that the descriptor is a
 * regular file that answers F_GET_SEALS. Reads also check that the claimed count fits within the
 * file's size. Any failure comes back as a Result whose text names what went wrong.
 */
#include "pv/viewer_app/shell/shared_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace pv::viewer_app::shell {

namespace {

// A negative descriptor counts as missing. Anything whose fstat fails, that is not a regular file,
// or whose F_GET_SEALS query fails is refused.
Result<void> shared_bytes_check_memory(int fd) {
  if (fd < 0) return fail("the call's shared memory is missing");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_GET_SEALS) < 0) {
    return fail("the call's shared memory is not a memfd");
  }
  return {};
}

// Reads errno when called, so it must come right after the failing system call.
std::string shared_bytes_errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

// The count comes from the caller, not the file. It may be smaller than the file but not larger: a
// claim of 10 bytes against a 8-byte memory fails before anything is allocated.
Result<std::vector<std::uint8_t>> read_shared_bytes(int fd, std::uint64_t count) {
  if (auto ok = shared_bytes_check_memory(fd); !ok) return fail(std::move(ok.error()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(shared_bytes_errno_text("read the call's shared memory"));
  if (st.st_size < 0 || count > static_cast<std::uint64_t>(st.st_size)) {
    return fail("the call claims " + std::to_string(count) + " bytes but its shared memory holds " +
                std::to_string(st.st_size));
  }
  std::vector<std::uint8_t> out(static_cast<std::size_t>(count));
  std::size_t done = 0;
  // Loops because pread may return fewer bytes than asked. An interrupted read is retried, and a
  // zero-length read before `count` means the file shrank after the size check.
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(shared_bytes_errno_text("read the call's shared memory"));
    if (n == 0) return fail("the call's shared memory ended early");
    done += static_cast<std::size_t>(n);
  }
  return out;
}

// Writes the bytes from offset 0, looping over short writes and retrying on EINTR. Nothing here
// sets the file's size to match, so the byte count has to travel beside the descriptor.
Result<void> write_shared_bytes(int fd, std::span<const std::uint8_t> bytes) {
  if (auto ok = shared_bytes_check_memory(fd); !ok) return fail(std::move(ok.error()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is treated as failure as well, so the loop cannot spin without
    // progress.
    if (n <= 0) return fail(shared_bytes_errno_text("write the answer into the call's shared memory"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace pv::viewer_app::shell
