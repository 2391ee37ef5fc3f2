#pragma once
// The messages of the file-operation stream: every frame's plaintext is one of these records, with
// no frame header. The viewer writes `FileStreamClient` and reads `FileStreamServer`.

#include <cstdint>
#include <span>
#include <string_view>

#include "pv/json/codec.h"
#include "pv/proto/file_op.h"

namespace pv::proto {

namespace file_stream_server {

struct Hello {
  static constexpr std::string_view json_name = "Hello";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Response {
  FileOpResponse resp;
  static constexpr std::string_view json_name = "Response";
  static constexpr auto json_members = std::tuple{json::member("resp", &Response::resp)};
  friend bool operator==(const Response&, const Response&) = default;
};
struct UploadAck {
  std::uint64_t transfer_id = 0;
  std::uint64_t written_through = 0;  // bytes of the upload written so far, from the file's start
  static constexpr std::string_view json_name = "UploadAck";
  static constexpr auto json_members = std::tuple{json::member("transfer_id", &UploadAck::transfer_id),
                                                  json::member("written_through", &UploadAck::written_through)};
  friend bool operator==(const UploadAck&, const UploadAck&) = default;
};
struct DownloadChunk {
  std::uint64_t transfer_id = 0;
  std::uint64_t offset = 0;  // file position of the first byte of `bytes`
  Bytes bytes;
  bool eof = false;  // the chunk that ends the download
  static constexpr std::string_view json_name = "DownloadChunk";
  static constexpr auto json_members = std::tuple{
      json::member("transfer_id", &DownloadChunk::transfer_id),
      json::member("offset", &DownloadChunk::offset),
      json::member("bytes", &DownloadChunk::bytes),
      json::member("eof", &DownloadChunk::eof),
  };
  friend bool operator==(const DownloadChunk&, const DownloadChunk&) = default;
};
// The host's back-pressure for all the session's transfers: 0 none, 255 the most.
struct Pressure {
  std::uint8_t level = 0;
  static constexpr std::string_view json_name = "Pressure";
  static constexpr auto json_members = std::tuple{json::member("level", &Pressure::level)};
  friend bool operator==(const Pressure&, const Pressure&) = default;
};
struct Unknown {
  static constexpr std::string_view json_name = "Unknown";
  static constexpr auto json_members = std::tuple{};
  static constexpr bool json_catch_all = true;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

}  // namespace file_stream_server

struct FileStreamServer : json::TaggedVariant<file_stream_server::Hello, file_stream_server::Response,
                                              file_stream_server::UploadAck, file_stream_server::DownloadChunk,
                                              file_stream_server::Pressure, file_stream_server::Unknown> {
  using TaggedVariant::TaggedVariant;
  static constexpr std::string_view json_name = "FileStreamServer";
  static constexpr std::string_view json_tag_key = "kind";

  // One frame's plaintext; the chunk bytes come out raw.
  static Result<FileStreamServer> deserialize(std::span<const std::uint8_t> plaintext);
};

namespace file_stream_client {

struct Hello {
  static constexpr std::string_view json_name = "Hello";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Request {
  FileOpRequest req;
  static constexpr std::string_view json_name = "Request";
  static constexpr auto json_members = std::tuple{json::member("req", &Request::req)};
  friend bool operator==(const Request&, const Request&) = default;
};
struct UploadChunk {
  std::uint64_t transfer_id = 0;
  std::uint64_t offset = 0;  // file position of the first byte of `bytes`
  Bytes bytes;
  static constexpr std::string_view json_name = "UploadChunk";
  static constexpr auto json_members = std::tuple{
      json::member("transfer_id", &UploadChunk::transfer_id),
      json::member("offset", &UploadChunk::offset),
      json::member("bytes", &UploadChunk::bytes),
  };
  friend bool operator==(const UploadChunk&, const UploadChunk&) = default;
};
// A byte count, not data: how many more bytes of the download the host may send.
struct DownloadCredit {
  std::uint64_t transfer_id = 0;
  std::uint64_t bytes = 0;
  static constexpr std::string_view json_name = "DownloadCredit";
  static constexpr auto json_members = std::tuple{json::member("transfer_id", &DownloadCredit::transfer_id),
                                                  json::member("bytes", &DownloadCredit::bytes)};
  friend bool operator==(const DownloadCredit&, const DownloadCredit&) = default;
};
// One complete PNG image from the local clipboard.
struct ClipboardImage {
  Bytes png;
  static constexpr std::string_view json_name = "ClipboardImage";
  static constexpr auto json_members = std::tuple{json::member("png", &ClipboardImage::png)};
  friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};
struct Unknown {
  static constexpr std::string_view json_name = "Unknown";
  static constexpr auto json_members = std::tuple{};
  static constexpr bool json_catch_all = true;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

}  // namespace file_stream_client

struct FileStreamClient : json::TaggedVariant<file_stream_client::Hello, file_stream_client::Request,
                                              file_stream_client::UploadChunk, file_stream_client::DownloadCredit,
                                              file_stream_client::ClipboardImage, file_stream_client::Unknown> {
  using TaggedVariant::TaggedVariant;
  static constexpr std::string_view json_name = "FileStreamClient";
  static constexpr std::string_view json_tag_key = "kind";
};

}  // namespace pv::proto
