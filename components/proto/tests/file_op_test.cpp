// File-operation requests (the file-operation command's argument, or buffered inside an input
// event) and the host's answers (always buffered: they arrive inside a stream message).
#include "pv/proto/file_op.h"

#include <gtest/gtest.h>

#include "wire_roundtrip.h"

namespace {

using pv::proto::FileOpRequest;
using pv::proto::FileOpResponse;
using pv::test::Row;

// Reads the request the way the file-operation command's argument is read. The text is parsed with
// duplicate keys resolved last-wins, then FileOpRequest::from_value decodes it. The rows show that
// on this road the tag of `op` must be text; an integer tag is refused as "expected variant
// identifier".
std::string request_arg(std::string_view text) {
  auto v = pv::json::parse(text, pv::json::DuplicateKeys::last_wins);
  // A parse failure gets the same "ERR " prefix as a decode failure, so each row compares one
  // string whichever stage failed.
  if (!v) return "ERR " + v.error().to_string();
  return pv::test::outcome(FileOpRequest::from_value(*v));
}
// Reads the same request as buffered content inside an input event: default parsing, then
// FileOpRequest::from_buffered. There the rows show an integer `kind` selecting an operation by
// its position in the alternative order listed in EveryOperationReadsBack.
std::string request_nested(std::string_view text) {
  auto v = pv::json::parse(text);
  if (!v) return "ERR " + v.error().to_string();
  return pv::test::outcome(FileOpRequest::from_buffered(*v));
}

// These rows check the writer as well as the reader. Members come back in declared order whatever
// order they were sent in (row two). Absent optional members are written as null. Unknown members
// such as "note" are dropped. u64 and i64 members keep their extremes, 18446744073709551615 and
// -9223372036854775808, exactly.
TEST(FileOpRequest, ReadsTheCommandArgument) {
  // Integer ranges are checked exactly: -1 is refused as u64, 9223372036854775808 is one past the
  // i64 maximum, and 4294967296 is 2^32, one past u32. Floats such as 1.5 or 1.0 are refused even
  // when whole. Any unrecognised tag, including a result name like UploadStarted or lowercase
  // listdir, becomes Unknown with its members unchecked. In the array form every member, optional
  // ones too, must be present, and the reported length excludes the tag:
  // ["StartDownload",7,"C:\\"] gives 2 against 3. Unit variants ignore object members but refuse
  // extra array elements.
  const Row rows[] = {
      {R"({"request_id":1,"op":{"kind":"ListDir","path":"C:\\","show_hidden":false}})",
       R"(OK {"request_id":1,"op":{"kind":"ListDir","path":"C:\\","show_hidden":false}})"},
      {R"({"op":{"show_hidden":true,"path":"/","kind":"ListDir"},"request_id":2})",
       R"(OK {"request_id":2,"op":{"kind":"ListDir","path":"/","show_hidden":true}})"},
      {R"({"request_id":12,"op":{"kind":"StartUpload","transfer_id":3,"dest_path":"C:\\","total_size":5,"mtime_unix_seconds":-1}})",
       R"(OK {"request_id":12,"op":{"kind":"StartUpload","transfer_id":3,"dest_path":"C:\\","total_size":5,"mtime_unix_seconds":-1,"resume_from_offset":null}})"},
      {R"({"request_id":1,"op":{"kind":"StartUpload","transfer_id":3,"dest_path":"a","total_size":18446744073709551615,"mtime_unix_seconds":-9223372036854775808,"resume_from_offset":18446744073709551615}})",
       R"(OK {"request_id":1,"op":{"kind":"StartUpload","transfer_id":3,"dest_path":"a","total_size":18446744073709551615,"mtime_unix_seconds":-9223372036854775808,"resume_from_offset":18446744073709551615}})"},
      {R"({"request_id":1,"op":{"kind":"StartDownload","transfer_id":7,"src_path":"C:\\"}})",
       R"(OK {"request_id":1,"op":{"kind":"StartDownload","transfer_id":7,"src_path":"C:\\","resume_from_offset":null}})"},
      {R"({"request_id":1,"op":{"kind":"StartDownload","transfer_id":7,"src_path":"C:\\","resume_from_offset":0}})",
       R"(OK {"request_id":1,"op":{"kind":"StartDownload","transfer_id":7,"src_path":"C:\\","resume_from_offset":0}})"},
      {R"({"request_id":1,"op":{"kind":"ListDirRecursive","path":"C:\\","show_hidden":true}})",
       R"(OK {"request_id":1,"op":{"kind":"ListDirRecursive","path":"C:\\","show_hidden":true,"max_entries":null,"max_depth":null}})"},
      {R"({"request_id":1,"op":{"kind":"Delete","paths":[]}})",
       R"(OK {"request_id":1,"op":{"kind":"Delete","paths":[]}})"},
      {R"({"request_id":1,"op":{"kind":"Copy","src_paths":["a","b"],"dest_dir":"c"}})",
       R"(OK {"request_id":1,"op":{"kind":"Copy","src_paths":["a","b"],"dest_dir":"c"}})"},
      {R"({"request_id":1,"op":{"kind":"Rename","from_path":"a","to_path":"b"}})",
       R"(OK {"request_id":1,"op":{"kind":"Rename","from_path":"a","to_path":"b"}})"},
      {R"({"request_id":0,"op":{"kind":"CancelTransfer","transfer_id":0},"note":{"x":[1]}})",
       R"(OK {"request_id":0,"op":{"kind":"CancelTransfer","transfer_id":0}})"},
      // required members, strict types
      {R"({"request_id":1,"op":{"kind":"ListDir","path":"C:\\"}})", "ERR missing field `show_hidden`"},
      {R"({"request_id":1,"op":{"kind":"ListDir","path":"C:\\","show_hidden":0}})",
       "ERR invalid type: integer `0`, expected a boolean"},
      {R"({"request_id":1,"op":{"kind":"StartUpload","transfer_id":3,"dest_path":"a","total_size":-1,"mtime_unix_seconds":0}})",
       "ERR invalid value: integer `-1`, expected u64"},
      {R"({"request_id":1,"op":{"kind":"FinalizeUpload","transfer_id":1.5}})",
       "ERR invalid type: floating point `1.5`, expected u64"},
      {R"({"request_id":1,"op":{"kind":"StartUpload","transfer_id":3,"dest_path":"a","total_size":1,"mtime_unix_seconds":1.5}})",
       "ERR invalid type: floating point `1.5`, expected i64"},
      {R"({"request_id":1,"op":{"kind":"StartUpload","transfer_id":3,"dest_path":"a","total_size":1,"mtime_unix_seconds":9223372036854775808}})",
       "ERR invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"request_id":1,"op":{"kind":"ListDirRecursive","path":"a","show_hidden":true,"max_depth":-1}})",
       "ERR invalid value: integer `-1`, expected u32"},
      {R"({"request_id":1,"op":{"kind":"ListDirRecursive","path":"a","show_hidden":true,"max_entries":4294967296}})",
       "ERR invalid value: integer `4294967296`, expected u32"},
      {R"({"request_id":1,"op":{"kind":"Delete","paths":["a",null]}})", "ERR invalid type: null, expected a string"},
      {R"({"request_id":1.0,"op":{"kind":"GetHomeDir"}})", "ERR invalid type: floating point `1.0`, expected u64"},
      {R"({"op":{"kind":"GetHomeDir"}})", "ERR missing field `request_id`"},
      {R"({"request_id":1})", "ERR missing field `op`"},
      {R"({"request_id":1,"op":"GetHomeDir"})",
       "ERR invalid type: string \"GetHomeDir\", expected internally tagged enum FileOp"},
      {R"("x")", "ERR invalid type: string \"x\", expected struct FileOpRequest"},
      // catch-all
      {R"({"request_id":1,"op":{"kind":"UploadStarted","transfer_id":3,"resume_offset":[]}})",
       R"(OK {"request_id":1,"op":{"kind":"Unknown"}})"},
      {R"({"request_id":1,"op":{"kind":"listdir","path":"a","show_hidden":true}})",
       R"(OK {"request_id":1,"op":{"kind":"Unknown"}})"},
      // unit variants and array forms
      {R"({"request_id":1,"op":{"kind":"GetHomeDir","path":"C:\\"}})",
       R"(OK {"request_id":1,"op":{"kind":"GetHomeDir"}})"},
      {R"({"request_id":1,"op":["GetHomeDir"]})", R"(OK {"request_id":1,"op":{"kind":"GetHomeDir"}})"},
      {R"({"request_id":1,"op":["GetHomeDir","C:\\"]})", "ERR invalid length 1, expected 0 elements in sequence"},
      {R"({"request_id":1,"op":["CreateClipboardPasteDir"]})",
       R"(OK {"request_id":1,"op":{"kind":"CreateClipboardPasteDir"}})"},
      {R"([5,["StartDownload",7,"C:\\",null]])",
       R"(OK {"request_id":5,"op":{"kind":"StartDownload","transfer_id":7,"src_path":"C:\\","resume_from_offset":null}})"},
      {R"([5,["StartDownload",7,"C:\\"]])",
       "ERR invalid length 2, expected struct variant FileOp::StartDownload with 3 elements"},
      {R"([5,["Delete"]])", "ERR invalid length 0, expected struct variant FileOp::Delete with 1 element"},
      {R"([5,["StartUpload",1,"a",2,3]])",
       "ERR invalid length 4, expected struct variant FileOp::StartUpload with 5 elements"},
      {R"([5,["ListDirRecursive","a",true,null]])",
       "ERR invalid length 3, expected struct variant FileOp::ListDirRecursive with 4 elements"},
      {R"([5])", "ERR invalid length 1, expected struct FileOpRequest with 2 elements"},
      {R"([5,["GetHomeDir"],1])", "ERR invalid length 3, expected 2 elements in sequence"},
      // at the top of the command argument the tag of `op` must be text
      {R"({"request_id":1,"op":{"kind":3}})", "ERR invalid type: integer `3`, expected variant identifier"},
      {R"({"request_id":1,"op":{"kind":12}})", "ERR invalid type: integer `12`, expected variant identifier"},
  };
  // Streams the input on a failing row so the offending case is visible.
  for (const auto& r : rows) EXPECT_EQ(request_arg(r.in), r.out) << r.in;
}

// Here an integer tag is a position. 3 selects StartUpload (index 3 in the list below) and then
// needs its members. 12 is the Unknown catch-all's own position, and 40, past the end, falls to it
// too with members unchecked. A negative tag is refused. A repeated member is refused rather than
// resolved last-wins.
TEST(FileOpRequest, InsideAnInputEventPositionsSelect) {
  const Row rows[] = {
      {R"({"request_id":1,"op":{"kind":3}})", "ERR missing field `transfer_id`"},
      {R"({"request_id":1,"op":{"kind":3,"transfer_id":1,"dest_path":"d","total_size":2,"mtime_unix_seconds":3,"resume_from_offset":4}})",
       R"(OK {"request_id":1,"op":{"kind":"StartUpload","transfer_id":1,"dest_path":"d","total_size":2,"mtime_unix_seconds":3,"resume_from_offset":4}})"},
      {R"({"request_id":1,"op":{"kind":12}})", R"(OK {"request_id":1,"op":{"kind":"Unknown"}})"},
      {R"({"request_id":1,"op":{"kind":40,"paths":5}})", R"(OK {"request_id":1,"op":{"kind":"Unknown"}})"},
      {R"({"request_id":1,"op":{"kind":-3}})", "ERR invalid type: integer `-3`, expected variant identifier"},
      {R"({"request_id":1,"op":{"kind":"Delete","paths":["a"],"paths":["b"]}})", "ERR duplicate field `paths`"},
  };
  for (const auto& r : rows) EXPECT_EQ(request_nested(r.in), r.out) << r.in;
}

// for_each_alternative hands the lambda each FileOp alternative with its index, so the tag list
// must follow the variant's declaration order. ASSERT_LT stops the test if an alternative exists
// without a matching entry.
TEST(FileOpRequest, EveryOperationReadsBack) {
  const char* tags[] = {"ListDir",          "GetHomeDir",    "MakeDir",        "StartUpload",
                        "FinalizeUpload",   "StartDownload", "CancelTransfer", "CreateClipboardPasteDir",
                        "ListDirRecursive", "Delete",        "Copy",           "Rename",
                        "Unknown"};
  pv::test::for_each_alternative<pv::proto::FileOp>([&](std::size_t i, const pv::proto::FileOp& op) {
    ASSERT_LT(i, std::size(tags));
    // tag_name must give the same text the reader accepts, otherwise the round trip below would
    // land on Unknown.
    EXPECT_EQ(pv::json::tag_name(op), tags[i]);
    // The index doubles as request_id, so each alternative is written with a different id.
    const FileOpRequest req{i, op};
    const std::string text = pv::json::to_json(req);
    // Reading back through from_frame, the whole-frame road, checks that whatever to_json writes
    // for any alternative decodes to an equal request.
    auto back = pv::json::from_frame<FileOpRequest>(text);
    ASSERT_TRUE(back) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, req) << text;
  });
}

// pv::test::buffered reads the answer as buffered content. An error code may come as a string or
// as a single-key map such as {"NotFound":null}, and it is written back as a string. A directory
// entry may be an object or a six-element array in member order, and both come back as objects.
// Integer tags select by position in the result order: 5 is DownloadStarted, 13 is Unknown, and 99
// falls past the end to it. FileKind and FileOpErrorCode still refuse integers. No result member
// is optional.
TEST(FileOpResponse, ReadsBufferedAnswers) {
  const Row rows[] = {
      {R"({"request_id":7,"result":{"kind":"Cancelled","transfer_id":3}})",
       R"(OK {"request_id":7,"result":{"kind":"Cancelled","transfer_id":3}})"},
      {R"({"result":{"transfer_id":3,"kind":"Cancelled"},"request_id":7})",
       R"(OK {"request_id":7,"result":{"kind":"Cancelled","transfer_id":3}})"},
      {R"({"request_id":1,"result":{"kind":"ListDir","path":"/h","entries":[{"name":"a","kind":"Directory","size":0,"modified_unix_seconds":-1,"is_hidden":false,"is_readonly":true},["b","Other",18446744073709551615,9223372036854775807,true,false]]}})",
       R"(OK {"request_id":1,"result":{"kind":"ListDir","path":"/h","entries":[{"name":"a","kind":"Directory","size":0,"modified_unix_seconds":-1,"is_hidden":false,"is_readonly":true},{"name":"b","kind":"Other","size":18446744073709551615,"modified_unix_seconds":9223372036854775807,"is_hidden":true,"is_readonly":false}]}})"},
      {R"({"request_id":1,"result":{"kind":"ListDir","path":"/h","entries":[]}})",
       R"(OK {"request_id":1,"result":{"kind":"ListDir","path":"/h","entries":[]}})"},
      {R"({"request_id":1,"result":{"kind":"ListDirRecursive","path":"/","entries":[{"rel_path":"a/b","kind":"Symlink","size":1,"modified_unix_seconds":2,"is_hidden":false,"is_readonly":false}],"truncated":true}})",
       R"(OK {"request_id":1,"result":{"kind":"ListDirRecursive","path":"/","entries":[{"rel_path":"a/b","kind":"Symlink","size":1,"modified_unix_seconds":2,"is_hidden":false,"is_readonly":false}],"truncated":true}})"},
      {R"({"request_id":1,"result":{"kind":"Error","code":{"NotFound":null},"message":"gone"}})",
       R"(OK {"request_id":1,"result":{"kind":"Error","code":"NotFound","message":"gone"}})"},
      {R"({"request_id":1,"result":{"kind":"Error","code":"Other","message":""}})",
       R"(OK {"request_id":1,"result":{"kind":"Error","code":"Other","message":""}})"},
      // a position selects; at or past the catch-all's it selects it
      {R"({"request_id":1,"result":{"kind":5,"transfer_id":1,"total_size":2,"mtime_unix_seconds":-3}})",
       R"(OK {"request_id":1,"result":{"kind":"DownloadStarted","transfer_id":1,"total_size":2,"mtime_unix_seconds":-3}})"},
      {R"({"request_id":1,"result":{"kind":5}})", "ERR missing field `transfer_id`"},
      {R"({"request_id":1,"result":{"kind":13,"x":1}})", R"(OK {"request_id":1,"result":{"kind":"Unknown"}})"},
      {R"({"request_id":1,"result":[99]})", R"(OK {"request_id":1,"result":{"kind":"Unknown"}})"},
      {R"({"request_id":1,"result":{"kind":-1}})", "ERR invalid type: integer `-1`, expected variant identifier"},
      {R"({"request_id":1,"result":{"kind":"Moved","path":{"a":[true]}}})",
       R"(OK {"request_id":1,"result":{"kind":"Unknown"}})"},
      // every member required, strict
      {R"({"request_id":1,"result":{"kind":"UploadStarted","transfer_id":3}})", "ERR missing field `resume_offset`"},
      {R"({"request_id":1,"result":{"kind":"ListDirRecursive","path":"/","entries":[]}})",
       "ERR missing field `truncated`"},
      {R"({"request_id":1,"result":{"kind":"ListDirRecursive","path":"/","entries":[],"truncated":0}})",
       "ERR invalid type: integer `0`, expected a boolean"},
      {R"({"request_id":1,"result":{"kind":"ListDir","path":"/","entries":[{"name":"a","kind":"Pipe","size":0,"modified_unix_seconds":0,"is_hidden":false,"is_readonly":false}]}})",
       "ERR unknown variant `Pipe`, expected one of `File`, `Directory`, `Symlink`, `Other`"},
      {R"({"request_id":1,"result":{"kind":"ListDir","path":"/","entries":[{"name":"a","kind":0,"size":0,"modified_unix_seconds":0,"is_hidden":false,"is_readonly":false}]}})",
       "ERR invalid type: integer `0`, expected enum FileKind"},
      {R"({"request_id":1,"result":{"kind":"ListDir","path":"/","entries":[{"name":"a","kind":"File","size":-1,"modified_unix_seconds":0,"is_hidden":false,"is_readonly":false}]}})",
       "ERR invalid value: integer `-1`, expected u64"},
      {R"({"request_id":1,"result":{"kind":"ListDir","path":"/","entries":[["a","File",0,0,false]]}})",
       "ERR invalid length 5, expected struct DirEntry with 6 elements"},
      {R"({"request_id":1,"result":{"kind":"ListDirRecursive","path":"/","entries":[["a"]],"truncated":false}})",
       "ERR invalid length 1, expected struct RecursiveDirEntry with 6 elements"},
      {R"({"request_id":1,"result":{"kind":"DownloadStarted","transfer_id":1,"total_size":2,"mtime_unix_seconds":1.5}})",
       "ERR invalid type: floating point `1.5`, expected i64"},
      {R"({"request_id":1,"result":{"kind":"Error","code":"Busy","message":"x"}})",
       "ERR unknown variant `Busy`, expected one of `NotFound`, `PermissionDenied`, `AlreadyExists`, `NotADirectory`, "
       "`Other`"},
      {R"({"request_id":1,"result":{"kind":"Error","code":1,"message":"x"}})",
       "ERR invalid type: integer `1`, expected enum FileOpErrorCode"},
      {R"({"request_id":1,"result":{"kind":"GetHomeDir","path":"a","path":"b"}})", "ERR duplicate field `path`"},
      {R"({"request_id":1,"result":["GetHomeDir"]})",
       "ERR invalid length 0, expected struct variant FileOpResult::GetHomeDir with 1 element"},
      {R"({"request_id":1,"result":["GetHomeDir","/home/ann"]})",
       R"(OK {"request_id":1,"result":{"kind":"GetHomeDir","path":"/home/ann"}})"},
      {R"({"request_id":1,"result":["Error","Other"]})",
       "ERR invalid length 1, expected struct variant FileOpResult::Error with 2 elements"},
      {R"({"request_id":1,"result":"Cancelled"})",
       "ERR invalid type: string \"Cancelled\", expected internally tagged enum FileOpResult"},
      {R"({"result":{"kind":"Deleted","count":2}})", "ERR missing field `request_id`"},
      {R"({"request_id":-7,"result":{"kind":"Deleted","count":2}})", "ERR invalid value: integer `-7`, expected u64"},
      {R"([7])", "ERR invalid length 1, expected struct FileOpResponse with 2 elements"},
  };
  // Each row is compared against the written form of what was read.
  for (const auto& r : rows) EXPECT_EQ(pv::test::buffered<FileOpResponse>(r.in), r.out) << r.in;
}

// Both enum loops below cast the index straight to the enum, so FileKind and FileOpErrorCode must
// keep their enumerators in the listed order starting from zero.
TEST(FileOpResponse, EveryResultAndNameReadsBack) {
  const char* tags[] = {"ListDir",
                        "GetHomeDir",
                        "MakeDir",
                        "UploadStarted",
                        "UploadFinalized",
                        "DownloadStarted",
                        "Cancelled",
                        "ClipboardPasteDir",
                        "ListDirRecursive",
                        "Deleted",
                        "Copied",
                        "Renamed",
                        "Error",
                        "Unknown"};
  pv::test::for_each_alternative<pv::proto::FileOpResult>([&](std::size_t i, const pv::proto::FileOpResult& res) {
    ASSERT_LT(i, std::size(tags));
    EXPECT_EQ(pv::json::tag_name(res), tags[i]);
    // As in the request test, the index serves as request_id.
    const FileOpResponse resp{i, res};
    const std::string text = pv::json::to_json(resp);
    // The result is written, read back as buffered content, and must reproduce the very same text,
    // so writing is stable across a round trip.
    EXPECT_EQ(pv::test::buffered<FileOpResponse>(text), "OK " + text);
  });
  const char* kinds[] = {"File", "Directory", "Symlink", "Other"};
  for (std::size_t i = 0; i < std::size(kinds); ++i) {
    const auto k = static_cast<pv::proto::FileKind>(i);
    // Enum names are written as quoted strings in exactly the case listed.
    EXPECT_EQ(pv::json::to_json(k), "\"" + std::string(kinds[i]) + "\"");
    // from_frame reads the bare quoted name back to the same enumerator.
    EXPECT_EQ(pv::json::from_frame<pv::proto::FileKind>(pv::json::to_json(k)), k);
  }
  const char* codes[] = {"NotFound", "PermissionDenied", "AlreadyExists", "NotADirectory", "Other"};
  for (std::size_t i = 0; i < std::size(codes); ++i) {
    const auto c = static_cast<pv::proto::FileOpErrorCode>(i);
    EXPECT_EQ(pv::json::to_json(c), "\"" + std::string(codes[i]) + "\"");
    EXPECT_EQ(pv::json::from_frame<pv::proto::FileOpErrorCode>(pv::json::to_json(c)), c);
  }
}

}  // namespace
