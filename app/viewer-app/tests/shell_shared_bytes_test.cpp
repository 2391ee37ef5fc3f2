// The shell's end of the binary calls' shared memory: what it reads from and writes into a
// descriptor the web process passed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pv/base/unique_fd.h"
#include "pv/viewer_app/shell/shared_bytes.h"

namespace pv::viewer_app::shell {
namespace {

std::vector<std::uint8_t> shared_bytes_pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

TEST(SharedBytes, TheCallsBytesAndTheAnswersGoThroughTheSameMemory) {
  UniqueFd memory(::memfd_create("pv-test", MFD_CLOEXEC));
  ASSERT_GE(memory.get(), 0);
  const auto call = shared_bytes_pattern(3 << 20);
  ASSERT_EQ(::pwrite(memory.get(), call.data(), call.size(), 0), static_cast<ssize_t>(call.size()));

  auto read = read_shared_bytes(memory.get(), call.size());
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, call);
  // A shorter count reads the start only; an empty call reads nothing.
  auto start = read_shared_bytes(memory.get(), 5);
  ASSERT_TRUE(start);
  EXPECT_EQ(*start, std::vector<std::uint8_t>(call.begin(), call.begin() + 5));
  EXPECT_EQ(read_shared_bytes(memory.get(), 0).value_or(std::vector<std::uint8_t>{1}), std::vector<std::uint8_t>{});

  // The answer, longer than the memory was: it grows, and the web process reads it from the start.
  const auto answer = shared_bytes_pattern(5 << 20);
  ASSERT_TRUE(write_shared_bytes(memory.get(), answer));
  std::vector<std::uint8_t> back(answer.size());
  ASSERT_EQ(::pread(memory.get(), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, answer);
}

TEST(SharedBytes, AClaimBeyondTheMemoryAndDescriptorsThatAreNotSharedMemoryAreRefused) {
  UniqueFd memory(::memfd_create("pv-test", MFD_CLOEXEC));
  ASSERT_EQ(::pwrite(memory.get(), "abcd", 4, 0), 4);
  auto beyond = read_shared_bytes(memory.get(), 5);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().to_string(), "the call claims 5 bytes but its shared memory holds 4");

  // A pipe or socket could block the main thread or never end; a closed or missing descriptor is
  // no memory at all.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  UniqueFd pipe_read(pipe_ends[0]);
  UniqueFd pipe_write(pipe_ends[1]);
  int socket_ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, socket_ends), 0);
  UniqueFd socket_a(socket_ends[0]);
  UniqueFd socket_b(socket_ends[1]);
  UniqueFd device(::open("/dev/zero", O_RDWR | O_CLOEXEC));
  ASSERT_GE(device.get(), 0);
  const std::vector<std::uint8_t> one{1};
  struct Case {
    const char* what;
    int fd;
    const char* error;
  };
  const Case cases[] = {
      {"pipe", pipe_read.get(), "the call's shared memory is not a memfd"},
      {"socket", socket_a.get(), "the call's shared memory is not a memfd"},
      {"device", device.get(), "the call's shared memory is not a memfd"},
      {"missing", -1, "the call's shared memory is missing"},
  };
  for (const auto& c : cases) {
    auto r = read_shared_bytes(c.fd, 1);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
    auto w = write_shared_bytes(c.fd, one);
    ASSERT_FALSE(w) << c.what;
    EXPECT_EQ(w.error().to_string(), c.error) << c.what;
  }
}

TEST(SharedBytes, AnAnswerIntoSealedMemoryFailsWithAText) {
  UniqueFd memory(::memfd_create("pv-test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  ASSERT_EQ(::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_GROW | F_SEAL_WRITE), 0);
  const std::vector<std::uint8_t> answer{1, 2, 3};
  auto w = write_shared_bytes(memory.get(), answer);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().to_string().starts_with("write the answer into the call's shared memory: "))
      << w.error().to_string();
}

}  // namespace
}  // namespace pv::viewer_app::shell
