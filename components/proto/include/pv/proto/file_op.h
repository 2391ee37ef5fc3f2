/*
 * Declares the JSON records of file operations. Each request or result is a plain struct that
 * gives its record name in json_name and lists its JSON members as a tuple of json::member
 * bindings, which the codec reads and writes through. The request structs are gathered into the
 * tagged variant FileOp and the result structs into FileOpResult, both tagged under the key
 * "kind". FileOpRequest and FileOpResponse pair one of those with the request number. A request
 * can arrive as a command argument (a value tree) or as buffered input-event content, which is why
 * FileOpRequest has two readers.
 */
#pragma once
// File operations on the host's files: the requests the viewer sends (a request number and one
// `FileOp`) and the host's answers (the same number and one `FileOpResult`). The viewer checks
// nothing beyond the JSON forms; it decodes, holds and writes them on unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pv/json/codec.h"

namespace pv::proto {

// ---------------------------------------------------------------------------------------------
// Requests

namespace file_op {

// The strings passed to json::member are the wire keys. Renaming a field leaves the JSON
// unchanged, but changing a key string changes the wire form that both peers must share.
struct ListDir {
  std::string path;
  bool show_hidden = false;
  static constexpr std::string_view json_name = "ListDir";
  static constexpr auto json_members =
      std::tuple{json::member("path", &ListDir::path), json::member("show_hidden", &ListDir::show_hidden)};
  friend bool operator==(const ListDir&, const ListDir&) = default;
};
// An empty member tuple, so the record carries nothing besides its tag. The same holds for
// CreateClipboardPasteDir and Unknown.
struct GetHomeDir {
  static constexpr std::string_view json_name = "GetHomeDir";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const GetHomeDir&, const GetHomeDir&) = default;
};
struct MakeDir {
  std::string path;
  static constexpr std::string_view json_name = "MakeDir";
  static constexpr auto json_members = std::tuple{json::member("path", &MakeDir::path)};
  friend bool operator==(const MakeDir&, const MakeDir&) = default;
};
struct StartUpload {
  // The same number appears in FinalizeUpload, CancelTransfer and the upload results. It ties
  // those records to one transfer, separately from request_id.
  std::uint64_t transfer_id = 0;
  std::string dest_path;
  std::uint64_t total_size = 0;
  std::int64_t mtime_unix_seconds = 0;  // -1 when the sender does not know it
  // Absent for a new upload; else the bytes the host already confirmed as written.
  std::optional<std::uint64_t> resume_from_offset;
  static constexpr std::string_view json_name = "StartUpload";
  // resume_from_offset is a std::optional, which keeps "no resume" apart from a resume at offset
  // 0.
  static constexpr auto json_members = std::tuple{
      json::member("transfer_id", &StartUpload::transfer_id),
      json::member("dest_path", &StartUpload::dest_path),
      json::member("total_size", &StartUpload::total_size),
      json::member("mtime_unix_seconds", &StartUpload::mtime_unix_seconds),
      json::member("resume_from_offset", &StartUpload::resume_from_offset),
  };
  friend bool operator==(const StartUpload&, const StartUpload&) = default;
};
struct FinalizeUpload {
  std::uint64_t transfer_id = 0;
  static constexpr std::string_view json_name = "FinalizeUpload";
  static constexpr auto json_members = std::tuple{json::member("transfer_id", &FinalizeUpload::transfer_id)};
  friend bool operator==(const FinalizeUpload&, const FinalizeUpload&) = default;
};
struct StartDownload {
  // Shares its numbering with StartUpload's transfer_id: CancelTransfer names either kind of
  // transfer by this value alone.
  std::uint64_t transfer_id = 0;
  std::string src_path;
  // Absent for a new download; else the bytes the viewer already holds.
  std::optional<std::uint64_t> resume_from_offset;
  static constexpr std::string_view json_name = "StartDownload";
  static constexpr auto json_members = std::tuple{
      json::member("transfer_id", &StartDownload::transfer_id),
      json::member("src_path", &StartDownload::src_path),
      json::member("resume_from_offset", &StartDownload::resume_from_offset),
  };
  friend bool operator==(const StartDownload&, const StartDownload&) = default;
};
struct CancelTransfer {
  std::uint64_t transfer_id = 0;
  static constexpr std::string_view json_name = "CancelTransfer";
  static constexpr auto json_members = std::tuple{json::member("transfer_id", &CancelTransfer::transfer_id)};
  friend bool operator==(const CancelTransfer&, const CancelTransfer&) = default;
};
struct CreateClipboardPasteDir {
  static constexpr std::string_view json_name = "CreateClipboardPasteDir";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const CreateClipboardPasteDir&, const CreateClipboardPasteDir&) = default;
};
// The two limits are optional rather than zero-defaulted, so an explicit 0 stays distinct from
// leaving the choice to the host.
struct ListDirRecursive {
  std::string path;
  bool show_hidden = false;
  std::optional<std::uint32_t> max_entries;  // absent: the host's own limit
  std::optional<std::uint32_t> max_depth;    // absent: the host's own limit
  static constexpr std::string_view json_name = "ListDirRecursive";
  static constexpr auto json_members = std::tuple{
      json::member("path", &ListDirRecursive::path),
      json::member("show_hidden", &ListDirRecursive::show_hidden),
      json::member("max_entries", &ListDirRecursive::max_entries),
      json::member("max_depth", &ListDirRecursive::max_depth),
  };
  friend bool operator==(const ListDirRecursive&, const ListDirRecursive&) = default;
};
// The type allows an empty paths list. The host's answer counts what was removed in
// Deleted::count, not in the number of paths sent.
struct Delete {
  std::vector<std::string> paths;
  static constexpr std::string_view json_name = "Delete";
  static constexpr auto json_members = std::tuple{json::member("paths", &Delete::paths)};
  friend bool operator==(const Delete&, const Delete&) = default;
};
// Every path in src_paths goes into the one dest_dir. Copied::count reports the result.
struct Copy {
  std::vector<std::string> src_paths;
  std::string dest_dir;
  static constexpr std::string_view json_name = "Copy";
  static constexpr auto json_members =
      std::tuple{json::member("src_paths", &Copy::src_paths), json::member("dest_dir", &Copy::dest_dir)};
  friend bool operator==(const Copy&, const Copy&) = default;
};
struct Rename {
  std::string from_path;
  std::string to_path;
  static constexpr std::string_view json_name = "Rename";
  static constexpr auto json_members =
      std::tuple{json::member("from_path", &Rename::from_path), json::member("to_path", &Rename::to_path)};
  friend bool operator==(const Rename&, const Rename&) = default;
};
// json_catch_all marks this as the alternative that takes a record of any other kind. It holds no
// members, so nothing of such a record survives, and any two Unknown values compare equal.
struct Unknown {
  static constexpr std::string_view json_name = "Unknown";
  static constexpr auto json_members = std::tuple{};
  static constexpr bool json_catch_all = true;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

}  // namespace file_op

// Declared order is the position an integer tag selects inside buffered content.
struct FileOp : json::TaggedVariant<file_op::ListDir, file_op::GetHomeDir, file_op::MakeDir, file_op::StartUpload,
                                    file_op::FinalizeUpload, file_op::StartDownload, file_op::CancelTransfer,
                                    file_op::CreateClipboardPasteDir, file_op::ListDirRecursive, file_op::Delete,
                                    file_op::Copy, file_op::Rename, file_op::Unknown> {
  using TaggedVariant::TaggedVariant;
  // Positions count from 0 in the order above: ListDir is 0, StartUpload 3, Rename 11 and Unknown
  // 12. Inserting a type anywhere but the end renumbers every type after it, which changes what a
  // buffered integer tag selects.
  static constexpr std::string_view json_name = "FileOp";
  // The JSON key holding the tag that picks one alternative. FileOpResult uses the same key.
  static constexpr std::string_view json_tag_key = "kind";
};

// Both readers build the same struct and differ only in the forms the tag of op may take. A
// request decoded either way compares equal with the defaulted operator==.
struct FileOpRequest {
  std::uint64_t request_id = 0;  // chosen by the sender; the host's answer repeats it
  FileOp op;
  static constexpr std::string_view json_name = "FileOpRequest";
  static constexpr auto json_members =
      std::tuple{json::member("request_id", &FileOpRequest::request_id), json::member("op", &FileOpRequest::op)};
  friend bool operator==(const FileOpRequest&, const FileOpRequest&) = default;

  // The `req` argument of the file-operation command, a value tree: the tag of `op` must be text.
  static Result<FileOpRequest> from_value(const json::Value& v);
  // The `req` of an input event, buffered content: the tag of `op` may also be a position.
  static Result<FileOpRequest> from_buffered(const json::Value& v);
};

// ---------------------------------------------------------------------------------------------
// Results

// No catch-all: an entry of any other kind makes the whole answer unreadable.
enum class FileKind : std::uint8_t { File, Directory, Symlink, Other };
// The count 4 must equal the number of names, which follow the enumerators' order. With
// last_is_catch_all false, Other is an ordinary value and does not absorb unknown names.
constexpr auto json_enum(FileKind) {
  return json::EnumInfo<FileKind, 4>{
      "FileKind", {"File", "Directory", "Symlink", "Other"}, /*last_is_catch_all=*/false};
}

// No catch-all, as for FileKind.
enum class FileOpErrorCode : std::uint8_t { NotFound, PermissionDenied, AlreadyExists, NotADirectory, Other };
// Five names for five enumerators. Adding a code means raising the count and appending its name,
// and a reader lacking that name refuses every answer that carries it.
constexpr auto json_enum(FileOpErrorCode) {
  return json::EnumInfo<FileOpErrorCode, 5>{"FileOpErrorCode",
                                            {"NotFound", "PermissionDenied", "AlreadyExists", "NotADirectory", "Other"},
                                            /*last_is_catch_all=*/false};
}

// Decoded as an element of file_op_result::ListDir::entries. An entry whose kind is not one of
// FileKind's four names fails that entire ListDir answer, not just the entry.
struct DirEntry {
  std::string name;
  FileKind kind = FileKind::File;
  std::uint64_t size = 0;
  std::int64_t modified_unix_seconds = 0;  // negative: unknown
  bool is_hidden = false;
  bool is_readonly = false;
  static constexpr std::string_view json_name = "DirEntry";
  static constexpr auto json_members = std::tuple{
      json::member("name", &DirEntry::name),
      json::member("kind", &DirEntry::kind),
      json::member("size", &DirEntry::size),
      json::member("modified_unix_seconds", &DirEntry::modified_unix_seconds),
      json::member("is_hidden", &DirEntry::is_hidden),
      json::member("is_readonly", &DirEntry::is_readonly),
  };
  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

struct RecursiveDirEntry {
  // For example, under a listed root "/home/u", a rel_path of "a/b.txt" names /home/u/a/b.txt, and
  // depth in the tree is the number of "/" separators plus one.
  std::string rel_path;  // relative to the listed root, "/" between components
  FileKind kind = FileKind::File;
  std::uint64_t size = 0;
  std::int64_t modified_unix_seconds = 0;
  bool is_hidden = false;
  bool is_readonly = false;
  static constexpr std::string_view json_name = "RecursiveDirEntry";
  static constexpr auto json_members = std::tuple{
      json::member("rel_path", &RecursiveDirEntry::rel_path),
      json::member("kind", &RecursiveDirEntry::kind),
      json::member("size", &RecursiveDirEntry::size),
      json::member("modified_unix_seconds", &RecursiveDirEntry::modified_unix_seconds),
      json::member("is_hidden", &RecursiveDirEntry::is_hidden),
      json::member("is_readonly", &RecursiveDirEntry::is_readonly),
  };
  friend bool operator==(const RecursiveDirEntry&, const RecursiveDirEntry&) = default;
};

namespace file_op_result {

// Shares its json_name "ListDir" with the request of the same name. They do not clash because each
// name is resolved only within its own variant, FileOp or FileOpResult.
struct ListDir {
  std::string path;
  std::vector<DirEntry> entries;
  static constexpr std::string_view json_name = "ListDir";
  static constexpr auto json_members =
      std::tuple{json::member("path", &ListDir::path), json::member("entries", &ListDir::entries)};
  friend bool operator==(const ListDir&, const ListDir&) = default;
};
struct GetHomeDir {
  std::string path;
  static constexpr std::string_view json_name = "GetHomeDir";
  static constexpr auto json_members = std::tuple{json::member("path", &GetHomeDir::path)};
  friend bool operator==(const GetHomeDir&, const GetHomeDir&) = default;
};
struct MakeDir {
  std::string path;
  static constexpr std::string_view json_name = "MakeDir";
  static constexpr auto json_members = std::tuple{json::member("path", &MakeDir::path)};
  friend bool operator==(const MakeDir&, const MakeDir&) = default;
};
// Unlike the request's optional resume_from_offset, this offset is always present. A value of 0
// means the sender starts from the first byte.
struct UploadStarted {
  std::uint64_t transfer_id = 0;
  std::uint64_t resume_offset = 0;  // the sender continues from this byte
  static constexpr std::string_view json_name = "UploadStarted";
  static constexpr auto json_members = std::tuple{json::member("transfer_id", &UploadStarted::transfer_id),
                                                  json::member("resume_offset", &UploadStarted::resume_offset)};
  friend bool operator==(const UploadStarted&, const UploadStarted&) = default;
};
struct UploadFinalized {
  std::uint64_t transfer_id = 0;
  static constexpr std::string_view json_name = "UploadFinalized";
  static constexpr auto json_members = std::tuple{json::member("transfer_id", &UploadFinalized::transfer_id)};
  friend bool operator==(const UploadFinalized&, const UploadFinalized&) = default;
};
// Answers a StartDownload with the size and modification time of src_path. These are the same two
// facts the viewer sends in StartUpload, with the same units.
struct DownloadStarted {
  std::uint64_t transfer_id = 0;
  std::uint64_t total_size = 0;
  std::int64_t mtime_unix_seconds = 0;
  static constexpr std::string_view json_name = "DownloadStarted";
  static constexpr auto json_members = std::tuple{
      json::member("transfer_id", &DownloadStarted::transfer_id),
      json::member("total_size", &DownloadStarted::total_size),
      json::member("mtime_unix_seconds", &DownloadStarted::mtime_unix_seconds),
  };
  friend bool operator==(const DownloadStarted&, const DownloadStarted&) = default;
};
struct Cancelled {
  std::uint64_t transfer_id = 0;
  static constexpr std::string_view json_name = "Cancelled";
  static constexpr auto json_members = std::tuple{json::member("transfer_id", &Cancelled::transfer_id)};
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct ClipboardPasteDir {
  std::string dir;
  static constexpr std::string_view json_name = "ClipboardPasteDir";
  static constexpr auto json_members = std::tuple{json::member("dir", &ClipboardPasteDir::dir)};
  friend bool operator==(const ClipboardPasteDir&, const ClipboardPasteDir&) = default;
};
struct ListDirRecursive {
  std::string path;
  std::vector<RecursiveDirEntry> entries;
  // When true, entries holds only part of the tree, and the listing is not a complete picture of
  // the root.
  bool truncated = false;  // the host stopped at its entry limit
  static constexpr std::string_view json_name = "ListDirRecursive";
  static constexpr auto json_members = std::tuple{
      json::member("path", &ListDirRecursive::path),
      json::member("entries", &ListDirRecursive::entries),
      json::member("truncated", &ListDirRecursive::truncated),
  };
  friend bool operator==(const ListDirRecursive&, const ListDirRecursive&) = default;
};
struct Deleted {
  // A plain count with no per-path detail. A partial failure is only visible as a count below the
  // number of paths requested, or as an Error result instead.
  std::uint64_t count = 0;
  static constexpr std::string_view json_name = "Deleted";
  static constexpr auto json_members = std::tuple{json::member("count", &Deleted::count)};
  friend bool operator==(const Deleted&, const Deleted&) = default;
};
struct Copied {
  std::uint64_t count = 0;
  static constexpr std::string_view json_name = "Copied";
  static constexpr auto json_members = std::tuple{json::member("count", &Copied::count)};
  friend bool operator==(const Copied&, const Copied&) = default;
};
struct Renamed {
  std::string path;
  static constexpr std::string_view json_name = "Renamed";
  static constexpr auto json_members = std::tuple{json::member("path", &Renamed::path)};
  friend bool operator==(const Renamed&, const Renamed&) = default;
};
// Inside file_op_result this name hides pv::Error from the base error header. Code placed in this
// namespace must write pv::Error for the general error type.
struct Error {
  // Defaults to Other, so a default-built Error record never claims a specific cause.
  FileOpErrorCode code = FileOpErrorCode::Other;
  std::string message;
  static constexpr std::string_view json_name = "Error";
  static constexpr auto json_members =
      std::tuple{json::member("code", &Error::code), json::member("message", &Error::message)};
  friend bool operator==(const Error&, const Error&) = default;
};
// The catch-all of FileOpResult. Like the request's Unknown, it keeps no members of the record it
// replaced.
struct Unknown {
  static constexpr std::string_view json_name = "Unknown";
  static constexpr auto json_members = std::tuple{};
  static constexpr bool json_catch_all = true;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

}  // namespace file_op_result

// Declared order is the position an integer tag selects inside buffered content.
struct FileOpResult
    : json::TaggedVariant<file_op_result::ListDir, file_op_result::GetHomeDir, file_op_result::MakeDir,
                          file_op_result::UploadStarted, file_op_result::UploadFinalized,
                          file_op_result::DownloadStarted, file_op_result::Cancelled, file_op_result::ClipboardPasteDir,
                          file_op_result::ListDirRecursive, file_op_result::Deleted, file_op_result::Copied,
                          file_op_result::Renamed, file_op_result::Error, file_op_result::Unknown> {
  using TaggedVariant::TaggedVariant;
  // Positions 0 to 11 (ListDir through Renamed) match the request of the same purpose in FileOp.
  // Error is 12 and Unknown 13, so the two numberings part from there on.
  static constexpr std::string_view json_name = "FileOpResult";
  static constexpr std::string_view json_tag_key = "kind";
};

// result holds either the record for the operation or an Error record. A reader tells them apart
// by the kind tag of result, not by request_id.
struct FileOpResponse {
  std::uint64_t request_id = 0;  // that of the request this answers
  FileOpResult result;
  static constexpr std::string_view json_name = "FileOpResponse";
  static constexpr auto json_members = std::tuple{json::member("request_id", &FileOpResponse::request_id),
                                                  json::member("result", &FileOpResponse::result)};
  friend bool operator==(const FileOpResponse&, const FileOpResponse&) = default;
};

}  // namespace pv::proto
