// The host's in-memory file system: the answers and errors a host gives, and download credit.
#include "memory_file_tree.h"

#include <gtest/gtest.h>

namespace pv::test {
namespace {

namespace op = proto::file_op;
namespace res = proto::file_op_result;

// Sends one operation under request id 1 and keeps only the result part of the answer.
proto::FileOpResult ask(MemoryFileTree& t, proto::FileOp o) {
  return t.answer(proto::FileOpRequest{.request_id = 1, .op = std::move(o)}).result;
}

// bytes("ab") gives {'a', 'b'}, the form that file contents and chunks are compared in.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(MemoryFileTree, ErrorsCarryTheCodeAHostWouldGive) {
  MemoryFileTree t;
  t.add_file("/home/test/a.txt", bytes("a"));
  // MakeDir of /x/y gives NotFound because /x was never added; Rename onto the existing folder
  // /home/test gives AlreadyExists; transfer 4 was never started.
  const std::pair<proto::FileOp, proto::FileOpErrorCode> cases[] = {
      {op::ListDir{.path = "/nope", .show_hidden = false}, proto::FileOpErrorCode::NotFound},
      {op::ListDir{.path = "/home/test/a.txt", .show_hidden = false}, proto::FileOpErrorCode::NotADirectory},
      {op::MakeDir{.path = "/home/test/a.txt"}, proto::FileOpErrorCode::AlreadyExists},
      {op::MakeDir{.path = "/x/y"}, proto::FileOpErrorCode::NotFound},
      {op::Rename{.from_path = "/home/test/a.txt", .to_path = "/home/test"}, proto::FileOpErrorCode::AlreadyExists},
      {op::CancelTransfer{.transfer_id = 4}, proto::FileOpErrorCode::NotFound},
  };
  for (const auto& [request, code] : cases) {
    auto r = ask(t, request);
    const auto* e = std::get_if<res::Error>(&r.base());
    // The request, printed as JSON, names the failing case, since the loop has no other label.
    ASSERT_NE(e, nullptr) << json::to_json(request);
    EXPECT_EQ(e->code, code) << json::to_json(request);
  }
}

TEST(MemoryFileTree, CopyRenameDeleteMoveWholeFolders) {
  MemoryFileTree t;
  t.add_file("/home/test/src/one.txt", bytes("1"));
  t.add_file("/home/test/src/sub/two.txt", bytes("22"));
  t.add_dir("/home/test/dst");
  // Copying one folder counts one source, not its two files, and recreates the folder by its own
  // name under dest_dir, so two.txt lands at /home/test/dst/src/sub/two.txt.
  EXPECT_EQ(ask(t, op::Copy{.src_paths = {"/home/test/src"}, .dest_dir = "/home/test/dst"}),
            proto::FileOpResult(res::Copied{.count = 1}));
  EXPECT_EQ(t.file("/home/test/dst/src/sub/two.txt"), bytes("22"));
  EXPECT_EQ(ask(t, op::Rename{.from_path = "/home/test/src", .to_path = "/home/test/moved"}),
            proto::FileOpResult(res::Renamed{.path = "/home/test/moved"}));
  EXPECT_FALSE(t.file("/home/test/src/one.txt"));
  EXPECT_EQ(t.file("/home/test/moved/one.txt"), bytes("1"));
  // The missing ghost path is skipped rather than failing the request, so the count is 1.
  EXPECT_EQ(ask(t, op::Delete{.paths = {"/home/test/moved", "/home/test/ghost"}}),
            proto::FileOpResult(res::Deleted{.count = 1}));
  EXPECT_FALSE(t.file("/home/test/moved/sub/two.txt"));
  // A folder cannot be copied into itself.
  EXPECT_TRUE(std::holds_alternative<res::Error>(
      ask(t, op::Copy{.src_paths = {"/home/test/dst"}, .dest_dir = "/home/test/dst/src"}).base()));
}

TEST(MemoryFileTree, RecursiveListingHidesHiddenFoldersAndStopsAtItsLimit) {
  MemoryFileTree t;
  t.add_file("/r/.hidden/x", bytes("x"));
  t.add_file("/r/a/b", bytes("b"));
  // With show_hidden false, .hidden and the x beneath it are both left out; paths are relative to
  // /r, with a before a/b.
  auto r = ask(t, op::ListDirRecursive{.path = "/r", .show_hidden = false, .max_entries = 5, .max_depth = 5});
  const auto* l = std::get_if<res::ListDirRecursive>(&r.base());
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->entries.size(), 2u);
  EXPECT_EQ(l->entries[0].rel_path, "a");
  EXPECT_EQ(l->entries[1].rel_path, "a/b");
  EXPECT_FALSE(l->truncated);
  // Once hidden entries are shown there are four below /r, more than max_entries 2, so the listing
  // is marked truncated.
  auto capped = ask(t, op::ListDirRecursive{.path = "/r", .show_hidden = true, .max_entries = 2, .max_depth = 5});
  EXPECT_TRUE(std::get<res::ListDirRecursive>(capped.base()).truncated);
}

TEST(MemoryFileTree, DownloadSpendsExactlyTheCreditGranted) {
  MemoryFileTree t;
  t.add_file("/f", bytes("abcdefghij"));
  ask(t, op::StartDownload{.transfer_id = 5, .src_path = "/f", .resume_from_offset = 2});
  EXPECT_TRUE(t.take_download_chunks(5, 4).empty());  // no credit yet
  t.grant_download_credit(5, 5);
  // The read starts at offset 2 with credit 5 and chunks of at most 4 bytes: cdef comes first,
  // then g uses the last byte of credit; eof stays false while hij is unsent.
  auto first = t.take_download_chunks(5, 4);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].offset, 2u);
  EXPECT_EQ(first[0].bytes, bytes("cdef"));
  EXPECT_EQ(first[1].bytes, bytes("g"));
  EXPECT_FALSE(first[1].eof);
  t.grant_download_credit(5, 100);
  // Ample credit sends only the three bytes left, in one chunk marked eof.
  auto rest = t.take_download_chunks(5, 4);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].bytes, bytes("hij"));
  EXPECT_TRUE(rest[0].eof);
  EXPECT_TRUE(t.take_download_chunks(5, 4).empty());  // finished and forgotten
}

TEST(MemoryFileTree, UploadAcceptsOnlyTheNextOffsetAndFinalizesWhenComplete) {
  MemoryFileTree t;
  ask(t, op::StartUpload{.transfer_id = 2,
                         .dest_path = "/home/test/u",
                         .total_size = 3,
                         .mtime_unix_seconds = 5,
                         .resume_from_offset = std::nullopt});
  const std::vector<std::uint8_t> ab = bytes("ab");
  // The return value is the total written so far: 2 after ab at 0, and 3 after c at 2.
  EXPECT_EQ(t.write_upload_chunk(2, 0, ab), 2u);
  EXPECT_FALSE(t.write_upload_chunk(2, 0, ab));  // a repeat is not the next offset
  // Finalizing with 2 of the 3 declared bytes is refused, and the upload can still go on
  // afterwards.
  EXPECT_TRUE(std::holds_alternative<res::Error>(ask(t, op::FinalizeUpload{.transfer_id = 2}).base()));
  const std::vector<std::uint8_t> c = bytes("c");
  EXPECT_EQ(t.write_upload_chunk(2, 2, c), 3u);
  EXPECT_EQ(ask(t, op::FinalizeUpload{.transfer_id = 2}), proto::FileOpResult(res::UploadFinalized{.transfer_id = 2}));
  EXPECT_EQ(t.file("/home/test/u"), bytes("abc"));
}

}  // namespace
}  // namespace pv::test
