/*
 * Keeps a file tree in memory and answers file operations against it. Every node lives in one
 * ordered map keyed by a normalised absolute path, and folder walks scan forward from the folder's
 * key while is_below holds. answer locks mu_ and dispatches each operation in answer_locked;
 * uploads and downloads begun there are kept by transfer id and then advanced through
 * write_upload_chunk, grant_download_credit and take_download_chunks. Each method that reads or
 * changes the maps locks mu_ first, and the private helpers expect it held.
 */
#include "memory_file_tree.h"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace pv::test {

namespace r = proto::file_op_result;
namespace op = proto::file_op;

namespace {

// Used by ListDirRecursive when the request leaves max_entries or max_depth unset.
constexpr std::uint32_t kDefaultMaxEntries = 10'000;
constexpr std::uint32_t kDefaultMaxDepth = 64;

// "/a/b" gives "/a"; "/a" gives "/" because its only slash is at 0; a path without a slash also
// gives "/".
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The text after the last slash: "/a/b.txt" gives "b.txt"; with no slash, npos + 1 wraps to 0 and
// the whole string comes back.
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Avoids a double slash at the root: join("/", "x") is "/x", join("/a", "x") is "/a/x".
std::string join(const std::string& dir, std::string_view name) {
  return dir == "/" ? "/" + std::string(name) : dir + "/" + std::string(name);
}

// A name is hidden when it starts with a dot; an empty name never is.
bool is_hidden(const std::string& name) { return !name.empty() && name.front() == '.'; }

// Whether `path` lies inside `dir` (not `dir` itself).
bool is_below(const std::string& path, const std::string& dir) {
  // At the root every other path is below. Elsewhere the prefix must be followed by '/', so "/ab"
  // is not below "/a".
  if (dir == "/") return path != "/";
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

// Wraps code and message as the Error alternative of FileOpResult.
proto::FileOpResult error(proto::FileOpErrorCode code, std::string message) {
  return r::Error{.code = code, .message = std::move(message)};
}

}  // namespace

// Collapses runs of slashes, drops a trailing slash and always begins with one: "a//b/" gives
// "/a/b", and "" or "///" gives "/".
std::string normalise_path(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    // Each non-empty segment is appended with exactly one leading slash.
    if (i > start) out += "/" + std::string(path.substr(start, i - start));
  }
  return out.empty() ? "/" : out;
}

// The root is inserted directly; add_dir then creates "/home" and "/home/test" through
// make_parents, the same path home() returns.
MemoryFileTree::MemoryFileTree() {
  nodes_["/"] = Node{.dir = true};
  add_dir("/home/test");
}

// Walks up from the parent, adding folders until it meets a key that exists; the root is always
// present, so the walk ends there at the latest.
void MemoryFileTree::make_parents(const std::string& path) {
  for (std::string p = parent_of(path); !nodes_.contains(p); p = parent_of(p)) nodes_[p] = Node{.dir = true};
}

void MemoryFileTree::add_dir(std::string_view path) {
  std::lock_guard lock(mu_);
  const std::string p = normalise_path(path);
  make_parents(p);
  // Replaces any node already at p, a file's content included.
  nodes_[p] = Node{.dir = true};
}

void MemoryFileTree::add_file(std::string_view path, std::vector<std::uint8_t> content, std::int64_t mtime) {
  std::lock_guard lock(mu_);
  const std::string p = normalise_path(path);
  make_parents(p);
  // Replaces whatever node was at the path, with the given modification time.
  nodes_[p] = Node{.dir = false, .content = std::move(content), .mtime = mtime};
}

std::string MemoryFileTree::home() const { return "/home/test"; }

// A missing path is simply not a folder.
bool MemoryFileTree::is_dir(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(normalise_path(path));
  return it != nodes_.end() && it->second.dir;
}

// nullopt for a missing path or a folder; otherwise a copy of the bytes.
std::optional<std::vector<std::uint8_t>> MemoryFileTree::file(std::string_view path) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(normalise_path(path));
  if (it == nodes_.end() || it->second.dir) return std::nullopt;
  return it->second.content;
}

// Returns full paths of direct children only, in map order; deeper entries are passed over by
// comparing parent_of with dir. dir must be normalised.
std::vector<std::string> MemoryFileTree::children(const std::string& dir) const {
  std::vector<std::string> out;
  for (auto it = nodes_.upper_bound(dir); it != nodes_.end() && is_below(it->first, dir); ++it) {
    if (parent_of(it->first) == dir) out.push_back(it->first);
  }
  return out;
}

// Removes the path and every key below it in one pass, but returns 1 however many nodes went, so
// Delete counts the paths named, not the nodes removed.
std::size_t MemoryFileTree::erase_tree(const std::string& path) {
  if (!nodes_.contains(path)) return 0;
  std::erase_if(nodes_, [&](const auto& kv) { return kv.first == path || is_below(kv.first, path); });
  return 1;
}

// Collects first and inserts afterwards so the map is not changed while it is iterated. Keys are
// re-rooted by swapping the prefix: from "/a" to "/b/a" turns "/a/x" into "/b/a/x". Nodes already
// at the destination are overwritten.
void MemoryFileTree::copy_tree(const std::string& from, const std::string& to) {
  std::vector<std::pair<std::string, Node>> copies;
  for (const auto& [p, n] : nodes_) {
    if (p == from) copies.emplace_back(to, n);
    if (is_below(p, from)) copies.emplace_back(to + p.substr(from.size()), n);
  }
  for (auto& [p, n] : copies) nodes_[p] = std::move(n);
}

// The whole operation runs under one lock; request_id is echoed so the reply matches its request.
proto::FileOpResponse MemoryFileTree::answer(const proto::FileOpRequest& request) {
  std::lock_guard lock(mu_);
  return proto::FileOpResponse{.request_id = request.request_id, .result = answer_locked(request.op)};
}

// Each alternative of the request variant gets its own branch; an alternative with no branch gets
// an Other error.
proto::FileOpResult MemoryFileTree::answer_locked(const proto::FileOp& request) {
  using proto::FileOpErrorCode;
  return std::visit(
      [&](const auto& o) -> proto::FileOpResult {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, op::ListDir>) {
          const std::string p = normalise_path(o.path);
          auto it = nodes_.find(p);
          if (it == nodes_.end()) return error(FileOpErrorCode::NotFound, "no such folder: " + p);
          if (!it->second.dir) return error(FileOpErrorCode::NotADirectory, "not a folder: " + p);
          // Folders report size 0 since their content is empty; is_readonly is always false.
          r::ListDir out{.path = p, .entries = {}};
          for (const auto& c : children(p)) {
            const Node& n = nodes_.at(c);
            const std::string name = name_of(c);
            if (is_hidden(name) && !o.show_hidden) continue;
            out.entries.push_back(proto::DirEntry{.name = name,
                                                  .kind = n.dir ? proto::FileKind::Directory : proto::FileKind::File,
                                                  .size = n.content.size(),
                                                  .modified_unix_seconds = n.mtime,
                                                  .is_hidden = is_hidden(name),
                                                  .is_readonly = false});
          }
          return out;
        } else if constexpr (std::is_same_v<T, op::GetHomeDir>) {
          return r::GetHomeDir{.path = home()};
        } else if constexpr (std::is_same_v<T, op::MakeDir>) {
          // Unlike add_dir, no missing parents are created: the parent must already exist and be a
          // folder.
          const std::string p = normalise_path(o.path);
          if (nodes_.contains(p)) return error(FileOpErrorCode::AlreadyExists, "already exists: " + p);
          auto parent = nodes_.find(parent_of(p));
          if (parent == nodes_.end()) return error(FileOpErrorCode::NotFound, "no such folder: " + parent_of(p));
          if (!parent->second.dir) return error(FileOpErrorCode::NotADirectory, "not a folder: " + parent_of(p));
          nodes_[p] = Node{.dir = true};
          return r::MakeDir{.path = p};
        } else if constexpr (std::is_same_v<T, op::StartUpload>) {
          const std::string p = normalise_path(o.dest_path);
          auto parent = nodes_.find(parent_of(p));
          // A file in the parent's place also gets NotFound here, not NotADirectory.
          if (parent == nodes_.end() || !parent->second.dir) {
            return error(FileOpErrorCode::NotFound, "no such folder: " + parent_of(p));
          }
          auto existing = nodes_.find(p);
          if (existing != nodes_.end() && existing->second.dir) {
            return error(FileOpErrorCode::AlreadyExists, "a folder has that name: " + p);
          }
          // An existing file is reused, so its earlier bytes can be resumed; otherwise the node is
          // created here.
          Node& n = nodes_[p];
          std::uint64_t resume = 0;
          if (o.resume_from_offset) {
            // The resume point is clamped to the bytes present: with 100 bytes stored and 250
            // asked, it is 100. The resize below then drops anything past it; with no offset the
            // file is emptied.
            resume = std::min<std::uint64_t>(*o.resume_from_offset, n.content.size());
          }
          n.content.resize(resume);
          n.mtime = o.mtime_unix_seconds;
          // A repeated transfer id replaces the earlier upload record.
          uploads_[o.transfer_id] = Upload{.path = p, .total = o.total_size, .written = resume};
          return r::UploadStarted{.transfer_id = o.transfer_id, .resume_offset = resume};
        } else if constexpr (std::is_same_v<T, op::FinalizeUpload>) {
          auto it = uploads_.find(o.transfer_id);
          if (it == uploads_.end()) return error(FileOpErrorCode::NotFound, "no such upload");
          // With 60 of 100 bytes written the answer is "upload incomplete: 60 of 100 bytes", and
          // the upload stays open so more chunks may still arrive.
          if (it->second.written != it->second.total) {
            return error(FileOpErrorCode::Other, "upload incomplete: " + std::to_string(it->second.written) + " of " +
                                                     std::to_string(it->second.total) + " bytes");
          }
          uploads_.erase(it);
          return r::UploadFinalized{.transfer_id = o.transfer_id};
        } else if constexpr (std::is_same_v<T, op::StartDownload>) {
          const std::string p = normalise_path(o.src_path);
          auto it = nodes_.find(p);
          if (it == nodes_.end()) return error(FileOpErrorCode::NotFound, "no such file: " + p);
          if (it->second.dir) return error(FileOpErrorCode::Other, "is a folder: " + p);
          const std::uint64_t size = it->second.content.size();
          // No bytes move here; chunks come only from take_download_chunks, starting at the
          // clamped offset with initial_credit_ to spend.
          downloads_[o.transfer_id] =
              Download{.path = p, .next = std::min(o.resume_from_offset.value_or(0), size), .credit = initial_credit_};
          return r::DownloadStarted{
              .transfer_id = o.transfer_id, .total_size = size, .mtime_unix_seconds = it->second.mtime};
        } else if constexpr (std::is_same_v<T, op::CancelTransfer>) {
          // Both erases always run, since + does not short-circuit; the id is known if either map
          // held it.
          const bool known = uploads_.erase(o.transfer_id) + downloads_.erase(o.transfer_id) > 0;
          if (!known) return error(FileOpErrorCode::NotFound, "no such transfer");
          return r::Cancelled{.transfer_id = o.transfer_id};
        } else if constexpr (std::is_same_v<T, op::CreateClipboardPasteDir>) {
          // The counter only grows, so the first paste folder is "/home/test/.paste/1" and names
          // never repeat; ".paste" makes them hidden.
          const std::string dir = home() + "/.paste/" + std::to_string(++paste_dirs_);
          make_parents(dir);
          nodes_[dir] = Node{.dir = true};
          return r::ClipboardPasteDir{.dir = dir};
        } else if constexpr (std::is_same_v<T, op::ListDirRecursive>) {
          const std::string root = normalise_path(o.path);
          auto it = nodes_.find(root);
          if (it == nodes_.end()) return error(FileOpErrorCode::NotFound, "no such folder: " + root);
          if (!it->second.dir) return error(FileOpErrorCode::NotADirectory, "not a folder: " + root);
          const std::uint32_t max_entries = o.max_entries.value_or(kDefaultMaxEntries);
          const std::uint32_t max_depth = o.max_depth.value_or(kDefaultMaxDepth);
          r::ListDirRecursive out{.path = root, .entries = {}, .truncated = false};
          for (auto n = nodes_.upper_bound(root); n != nodes_.end() && is_below(n->first, root); ++n) {
            // Relative to the root: with root "/home", "/home/test/a" gives "test/a"; with root
            // "/", only the leading slash is stripped.
            const std::string rel = root == "/" ? n->first.substr(1) : n->first.substr(root.size() + 1);
            // One more than the slashes: "test/a" is depth 2, a direct child depth 1.
            const auto depth = static_cast<std::uint32_t>(std::count(rel.begin(), rel.end(), '/') + 1);
            // Too-deep entries are skipped but the scan goes on.
            if (depth > max_depth) continue;
            // Hidden folders hide what is inside them too.
            const bool hidden = rel.front() == '.' || rel.find("/.") != std::string::npos;
            if (hidden && !o.show_hidden) continue;
            // Checked before adding, so truncated is set only when one more eligible entry exists;
            // exactly max_entries of them leaves it false.
            if (out.entries.size() == max_entries) {
              out.truncated = true;
              break;
            }
            out.entries.push_back(
                proto::RecursiveDirEntry{.rel_path = rel,
                                         .kind = n->second.dir ? proto::FileKind::Directory : proto::FileKind::File,
                                         .size = n->second.content.size(),
                                         .modified_unix_seconds = n->second.mtime,
                                         .is_hidden = is_hidden(name_of(n->first)),
                                         .is_readonly = false});
          }
          return out;
        } else if constexpr (std::is_same_v<T, op::Delete>) {
          std::uint64_t count = 0;
          for (const auto& p : o.paths) {
            const std::string n = normalise_path(p);
            // The root is never deleted; a missing path adds 0 and is not an error.
            if (n != "/") count += erase_tree(n);
          }
          return r::Deleted{.count = count};
        } else if constexpr (std::is_same_v<T, op::Copy>) {
          const std::string dest = normalise_path(o.dest_dir);
          auto d = nodes_.find(dest);
          if (d == nodes_.end()) return error(FileOpErrorCode::NotFound, "no such folder: " + dest);
          if (!d->second.dir) return error(FileOpErrorCode::NotADirectory, "not a folder: " + dest);
          std::uint64_t count = 0;
          // Stops at the first bad source, and copies made for earlier sources stay in place.
          for (const auto& p : o.src_paths) {
            const std::string src = normalise_path(p);
            if (!nodes_.contains(src)) return error(FileOpErrorCode::NotFound, "no such file: " + src);
            const std::string to = join(dest, name_of(src));
            // to equals src when copying into the source's own folder; is_below catches a
            // destination inside the source.
            if (to == src || is_below(to, src)) return error(FileOpErrorCode::Other, "cannot copy into itself: " + src);
            copy_tree(src, to);
            ++count;
          }
          return r::Copied{.count = count};
        } else if constexpr (std::is_same_v<T, op::Rename>) {
          const std::string from = normalise_path(o.from_path);
          const std::string to = normalise_path(o.to_path);
          if (!nodes_.contains(from)) return error(FileOpErrorCode::NotFound, "no such file: " + from);
          if (nodes_.contains(to)) return error(FileOpErrorCode::AlreadyExists, "already exists: " + to);
          if (!nodes_.contains(parent_of(to)))
            return error(FileOpErrorCode::NotFound, "no such folder: " + parent_of(to));
          if (is_below(to, from)) return error(FileOpErrorCode::Other, "cannot move into itself: " + from);
          // Copy then erase: the nodes keep their content and times under the new path.
          copy_tree(from, to);
          erase_tree(from);
          return r::Renamed{.path = to};
        } else {
          return error(FileOpErrorCode::Other, "unsupported file operation");
        }
      },
      request.base());
}

// Chunks must come in order: offset must equal the bytes written so far. Returns the new total,
// e.g. 4096 written plus a 1000-byte chunk at 4096 gives 5096; nullopt for an unknown transfer, a
// wrong offset or a deleted file.
std::optional<std::uint64_t> MemoryFileTree::write_upload_chunk(std::uint64_t transfer_id, std::uint64_t offset,
                                                                std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  auto it = uploads_.find(transfer_id);
  if (it == uploads_.end() || offset != it->second.written) return std::nullopt;
  auto node = nodes_.find(it->second.path);
  if (node == nodes_.end()) return std::nullopt;  // deleted while uploading
  auto& content = node->second.content;
  // Cuts the content back to the offset before appending, so it lines up with what the upload has
  // written.
  content.resize(offset);
  content.insert(content.end(), bytes.begin(), bytes.end());
  it->second.written = content.size();
  return it->second.written;
}

void MemoryFileTree::grant_download_credit(std::uint64_t transfer_id, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  auto it = downloads_.find(transfer_id);
  // Credit for an unknown, finished or cancelled transfer is ignored.
  if (it != downloads_.end()) it->second.credit += bytes;
}

// Sends as many chunks as the credit allows, each at most chunk_size bytes, spending credit as it
// goes; the eof chunk ends the download and removes its record.
std::vector<MemoryFileTree::DownloadChunk> MemoryFileTree::take_download_chunks(std::uint64_t transfer_id,
                                                                                std::size_t chunk_size) {
  std::lock_guard lock(mu_);
  std::vector<DownloadChunk> out;
  auto it = downloads_.find(transfer_id);
  if (it == downloads_.end()) return out;
  Download& d = it->second;
  auto node = nodes_.find(d.path);
  if (node == nodes_.end()) {
    downloads_.erase(it);  // the file went away: the download ends without more chunks
    return out;
  }
  const auto& content = node->second.content;
  const std::uint64_t size = content.size();
  while (true) {
    // min keeps this from wrapping when the file has shrunk below the next offset.
    const std::uint64_t left = size - std::min(d.next, size);
    // The eof chunk of an empty remainder needs no credit; every other byte does.
    if (left > 0 && d.credit == 0) break;
    // With 10000 bytes, credit 6000 and chunk_size 4096: a 4096-byte chunk at 0, then 1904 at
    // 4096, then the loop stops with credit 0; a later grant of 4000 yields 4000 bytes at 6000
    // marked eof.
    const std::uint64_t n = std::min<std::uint64_t>({left, d.credit, chunk_size});
    DownloadChunk c{.offset = d.next, .eof = d.next + n == size};
    c.bytes.assign(content.begin() + static_cast<std::ptrdiff_t>(d.next),
                   content.begin() + static_cast<std::ptrdiff_t>(d.next + n));
    d.next += n;
    d.credit -= n;
    out.push_back(std::move(c));
    if (out.back().eof) {
      // `it` and d are invalid after this erase, so the loop must end at once.
      downloads_.erase(it);
      break;
    }
  }
  return out;
}

// Only downloads started after this call get the new credit.
void MemoryFileTree::set_initial_download_credit(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  initial_credit_ = bytes;
}

}  // namespace pv::test
