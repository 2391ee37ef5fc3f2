/*
 * Decodes a FileStreamServer message from plaintext frame bytes via json::from_frame.
 */
#include "pv/proto/file_stream.h"

namespace pv::proto {

Result<FileStreamServer> FileStreamServer::deserialize(std::span<const std::uint8_t> plaintext) {
  return json::from_frame<FileStreamServer>(plaintext);
}

}  // namespace pv::proto
