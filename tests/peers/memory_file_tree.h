#pragma once
// The test host's file system: a small in-memory tree of folders and files with "/"-separated
// absolute paths, plus the transfers in progress. It answers every file operation the viewer can
// send (listing, home folder, folders, uploads, downloads with credit, cancel, delete, copy,
// rename, the clipboard paste folder) the way a host would, so file-transfer tests see real
// answers, real errors and real bytes.
//
// Threads: the host's file-operation task answers requests while a test inspects or seeds the
// tree; every method locks the one mutex.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pv/proto/file_op.h"

namespace pv::test {

class MemoryFileTree {
 public:
  static constexpr std::int64_t kDefaultMtime = 1'700'000'000;

  // An empty root with the home folder "/home/test" in it.
  MemoryFileTree();

  // Seeding: missing parent folders are created.
  void add_dir(std::string_view path);
  void add_file(std::string_view path, std::vector<std::uint8_t> content, std::int64_t mtime = kDefaultMtime);

  [[nodiscard]] std::string home() const;
  [[nodiscard]] bool is_dir(std::string_view path) const;
  // A file's bytes; nullopt when there is no file at that path.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> file(std::string_view path) const;

  // Answers one request (the response carries the request's id).
  proto::FileOpResponse answer(const proto::FileOpRequest& request);

  // An upload chunk: written at `offset`, which must be where the upload stands. Returns the bytes
  // written so far from the file's start, or nullopt for an unknown transfer or a wrong offset.
  std::optional<std::uint64_t> write_upload_chunk(std::uint64_t transfer_id, std::uint64_t offset,
                                                  std::span<const std::uint8_t> bytes);

  // Download credit and the chunks it allows: each at most `chunk_size` bytes, in order; the last
  // one of the file has `eof` set (an empty file gives one empty chunk with `eof`). A download
  // ends (and is forgotten) with its eof chunk.
  struct DownloadChunk {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes{};
    bool eof = false;
  };
  void grant_download_credit(std::uint64_t transfer_id, std::uint64_t bytes);
  std::vector<DownloadChunk> take_download_chunks(std::uint64_t transfer_id, std::size_t chunk_size);

  // Credit every new download starts with (the viewer grants the rest).
  void set_initial_download_credit(std::uint64_t bytes);

 private:
  struct Node {
    bool dir = false;
    std::vector<std::uint8_t> content{};
    std::int64_t mtime = kDefaultMtime;
  };
  struct Upload {
    std::string path{};
    std::uint64_t total = 0;
    std::uint64_t written = 0;
  };
  struct Download {
    std::string path{};
    std::uint64_t next = 0;
    std::uint64_t credit = 0;
  };

  // Helpers below expect mu_ held.
  proto::FileOpResult answer_locked(const proto::FileOp& op);
  void make_parents(const std::string& path);
  std::vector<std::string> children(const std::string& dir) const;
  std::size_t erase_tree(const std::string& path);
  void copy_tree(const std::string& from, const std::string& to);

  mutable std::mutex mu_;
  std::map<std::string, Node> nodes_;            // normalised absolute path -> node; "/" is the root
  std::map<std::uint64_t, Upload> uploads_;      // by transfer id
  std::map<std::uint64_t, Download> downloads_;  // by transfer id
  std::uint64_t initial_credit_ = 0;
  std::uint64_t paste_dirs_ = 0;
};

// "/a/b" from "a/b/", "/a//b"; "/" for the root.
std::string normalise_path(std::string_view path);

}  // namespace pv::test
