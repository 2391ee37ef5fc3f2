#pragma once
// The window shell's end of the shared memory that carries the bytes of the bridge's binary calls
// (src/shell/binary_call_protocol.h): the web process passes a memfd with each call; the shell
// reads the call's bytes from it and writes the answer's bytes into it.
//
// The descriptor comes from the web process, so it is checked before use: only shared memory (a
// memfd, a file that answers F_GET_SEALS) is read or written, never a pipe, socket or device that
// could block the main thread or stream without end, and a call never claims more bytes than the
// memory holds. The descriptor keeps the access the web process had, so writing through it reaches
// nothing the web process could not reach itself.

#include <cstdint>
#include <span>
#include <vector>

#include "pv/base/error.h"

namespace pv::viewer_app::shell {

// The first `count` bytes of the shared memory `fd`.
Result<std::vector<std::uint8_t>> read_shared_bytes(int fd, std::uint64_t count);
// Puts `bytes` at the start of the shared memory `fd` (growing it as needed).
Result<void> write_shared_bytes(int fd, std::span<const std::uint8_t> bytes);

}  // namespace pv::viewer_app::shell
