// The file-operation stream: the host's messages read from one frame's plaintext, the viewer's
// messages as they are written.
#include "pv/proto/file_stream.h"

#include <gtest/gtest.h>

#include <random>

#include "wire_roundtrip.h"

namespace {

using pv::proto::FileStreamClient;
using pv::proto::FileStreamServer;
using pv::test::Row;
namespace client = pv::proto::file_stream_client;
namespace server = pv::proto::file_stream_server;

// Casts the text's characters to bytes so FileStreamServer::deserialize reads them as the raw
// plaintext of one frame. The rows show that here the outermost tag must be text, while the answer
// under Response is buffered and its result tag may be a position, e.g. 9 is Deleted.
std::string host_frame(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  return pv::test::outcome(FileStreamServer::deserialize({p, text.size()}));
}

// Unknown members are ignored, and unknown or differently cased tags become Unknown.
// 18446744073709551616 is 2^64, one past the u64 maximum; it is read as a floating point number
// and so refused as a type. Chunk bytes must be canonical base64: "YQ" lacks its padding, "YR=="
// is refused at its last symbol, and spaces are refused. A frame holds one value followed only by
// whitespace: `{"kind":"Hello"}` is 16 characters, so the x after a space sits at column 18.
TEST(FileStreamServer, ReadsHostFrames) {
  const Row rows[] = {
      {R"({"kind":"UploadAck","transfer_id":7,"written_through":4096})",
       R"(OK {"kind":"UploadAck","transfer_id":7,"written_through":4096})"},
      {R"({"transfer_id":7,"written_through":4096,"kind":"UploadAck"})",
       R"(OK {"kind":"UploadAck","transfer_id":7,"written_through":4096})"},
      {R"({"kind":"UploadAck","transfer_id":7,"written_through":4096,"extra":{"a":[null]}})",
       R"(OK {"kind":"UploadAck","transfer_id":7,"written_through":4096})"},
      {R"(["UploadAck",7,4096])", R"(OK {"kind":"UploadAck","transfer_id":7,"written_through":4096})"},
      {R"(["UploadAck",7])",
       "ERR invalid length 1, expected struct variant FileStreamServer::UploadAck with 2 elements"},
      {R"(["UploadAck",7,4096,0])", "ERR invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"UploadAck","transfer_id":7})", "ERR missing field `written_through`"},
      {R"({"kind":"UploadAck","transfer_id":18446744073709551616,"written_through":0})",
       "ERR invalid type: floating point `1.8446744073709552e19`, expected u64"},
      // member-less and unknown messages
      {R"({"kind":"Hello","version":3})", R"(OK {"kind":"Hello"})"},
      {R"(["Hello"])", R"(OK {"kind":"Hello"})"},
      {R"(["Hello",3])", "ERR invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"Progress","transfer_id":"x"})", R"(OK {"kind":"Unknown"})"},
      {R"({"kind":""})", R"(OK {"kind":"Unknown"})"},
      {R"({"kind":"hello"})", R"(OK {"kind":"Unknown"})"},
      // the tag of the outermost record is text only
      {R"({"kind":1})", "ERR invalid type: integer `1`, expected variant identifier"},
      {R"({"transfer_id":7})", "ERR missing field `kind`"},
      {R"({"kind":"Hello","kind":"Hello"})", "ERR duplicate field `kind`"},
      {R"([])", "ERR missing field `kind`"},
      {R"("Hello")", "ERR invalid type: string \"Hello\", expected internally tagged enum FileStreamServer"},
      // pressure at the edges of its width
      {R"({"kind":"Pressure","level":0})", R"(OK {"kind":"Pressure","level":0})"},
      {R"({"kind":"Pressure","level":255})", R"(OK {"kind":"Pressure","level":255})"},
      {R"({"kind":"Pressure","level":256})", "ERR invalid value: integer `256`, expected u8"},
      {R"({"kind":"Pressure","level":-1})", "ERR invalid value: integer `-1`, expected u8"},
      {R"({"kind":"Pressure","level":1.5})", "ERR invalid type: floating point `1.5`, expected u8"},
      {R"(["Pressure"])", "ERR invalid length 0, expected struct variant FileStreamServer::Pressure with 1 element"},
      // chunks: strict, canonical base64
      {R"({"kind":"DownloadChunk","transfer_id":1,"offset":0,"bytes":"","eof":true})",
       R"(OK {"kind":"DownloadChunk","transfer_id":1,"offset":0,"bytes":"","eof":true})"},
      {R"(["DownloadChunk",1,3,"YWJj",false])",
       R"(OK {"kind":"DownloadChunk","transfer_id":1,"offset":3,"bytes":"YWJj","eof":false})"},
      {R"(["DownloadChunk",1,3,"YWJj"])",
       "ERR invalid length 3, expected struct variant FileStreamServer::DownloadChunk with 4 elements"},
      {R"({"kind":"DownloadChunk","transfer_id":1,"offset":0,"bytes":"YQ","eof":true})", "ERR Invalid padding"},
      {R"({"kind":"DownloadChunk","transfer_id":1,"offset":0,"bytes":"YR==","eof":true})",
       "ERR Invalid last symbol 82, offset 1."},
      {R"({"kind":"DownloadChunk","transfer_id":1,"offset":0,"bytes":"Y Q==","eof":true})",
       "ERR Invalid symbol 32, offset 1."},
      {R"({"kind":"DownloadChunk","transfer_id":1,"offset":0,"bytes":[97],"eof":true})",
       "ERR invalid type: sequence, expected a base64 string"},
      {R"({"kind":"DownloadChunk","transfer_id":1,"offset":0,"bytes":"","eof":"true"})",
       "ERR invalid type: string \"true\", expected a boolean"},
      // answers: the result's tag lies in buffered members, so a position selects there
      {R"({"kind":"Response","resp":{"request_id":3,"result":{"kind":9,"count":2}}})",
       R"(OK {"kind":"Response","resp":{"request_id":3,"result":{"kind":"Deleted","count":2}}})"},
      {R"({"kind":"Response","resp":[3,["Copied",1]]})",
       R"(OK {"kind":"Response","resp":{"request_id":3,"result":{"kind":"Copied","count":1}}})"},
      {R"({"kind":"Response","resp":{"request_id":3,"result":{"kind":"Error","code":"Gone","message":""}}})",
       "ERR unknown variant `Gone`, expected one of `NotFound`, `PermissionDenied`, `AlreadyExists`, `NotADirectory`, "
       "`Other`"},
      {R"(["Response"])", "ERR invalid length 0, expected struct variant FileStreamServer::Response with 1 element"},
      {R"({"kind":"Response","resp":null})", "ERR invalid type: null, expected struct FileOpResponse"},
      // one value per frame, JSON whitespace around it
      {"{\"kind\":\"Hello\"} \n\r\t", R"(OK {"kind":"Hello"})"},
      {R"({"kind":"Hello"} x)", "ERR trailing characters at line 1 column 18"},
      {R"({"kind":"Hello"}{"kind":"Hello"})", "ERR trailing characters at line 1 column 17"},
  };
  // Each row is compared against the written form of what was read.
  for (const auto& r : rows) EXPECT_EQ(host_frame(r.in), r.out) << r.in;
}

// Checks the exact text each viewer message is written as, then that it reads back equal. Base64
// pads to whole four-character groups: 3 bytes give "YWJj" with no padding, 2 give "YWI=", 1 gives
// "YQ==", and none give the empty string. The MakeDir path shows backslash and quote escaped.
TEST(FileStreamClient, WritesTheViewersMessages) {
  // Pairs a message with the exact JSON it must be written as.
  struct Case {
    FileStreamClient msg;
    const char* json;
  } cases[] = {
      {client::Hello{}, R"({"kind":"Hello"})"},
      {client::DownloadCredit{5, 4096}, R"({"kind":"DownloadCredit","transfer_id":5,"bytes":4096})"},
      {client::UploadChunk{9, 18446744073709551615u, pv::Bytes{{'a', 'b', 'c'}}},
       R"({"kind":"UploadChunk","transfer_id":9,"offset":18446744073709551615,"bytes":"YWJj"})"},
      {client::UploadChunk{9, 0, pv::Bytes{{'a'}}},
       R"({"kind":"UploadChunk","transfer_id":9,"offset":0,"bytes":"YQ=="})"},
      {client::UploadChunk{9, 0, pv::Bytes{{'a', 'b'}}},
       R"({"kind":"UploadChunk","transfer_id":9,"offset":0,"bytes":"YWI="})"},
      {client::UploadChunk{9, 0, {}}, R"({"kind":"UploadChunk","transfer_id":9,"offset":0,"bytes":""})"},
      {client::ClipboardImage{pv::Bytes{{0xff, 0xfe}}}, R"({"kind":"ClipboardImage","png":"//4="})"},
      {client::Request{{2, pv::proto::file_op::MakeDir{"C:\\new \"x\""}}},
       R"({"kind":"Request","req":{"request_id":2,"op":{"kind":"MakeDir","path":"C:\\new \"x\""}}})"},
      {client::Unknown{}, R"({"kind":"Unknown"})"},
  };
  for (const auto& c : cases) {
    const std::string text = pv::json::to_json(c.msg);
    EXPECT_EQ(text, c.json);
    // The writer's output is itself a frame the same record reads back.
    auto back = pv::json::from_frame<FileStreamClient>(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, c.msg) << text;
  }
}

// Seed 7 makes the random bytes the same on every run. Sizes 1, 2 and 3 hit each base64 remainder,
// 65537 leaves a remainder of 2 on a large buffer, and 1u << 20 is one mebibyte. The offset 1u <<
// 31 lies past the i32 range. eof is true only for the largest size, so both values get written.
TEST(FileStreamServer, LargeChunksSurviveTheRoundTrip) {
  std::mt19937 rng(7);
  for (std::size_t size : {1u, 2u, 3u, 4u, 65537u, 1u << 20}) {
    server::DownloadChunk chunk{42, 1u << 31, {}, size == 1u << 20};
    chunk.bytes.data.resize(size);
    // The cast keeps the low byte of each generator output.
    for (auto& b : chunk.bytes.data) b = static_cast<std::uint8_t>(rng());
    const std::string text = pv::json::to_json(FileStreamServer(chunk));
    auto back = FileStreamServer::deserialize({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    ASSERT_TRUE(back) << size << ": " << back.error().to_string();
    // std::get throws if a different message type came back, which fails the test.
    EXPECT_EQ(std::get<server::DownloadChunk>(*back), chunk) << size;
  }
}

}  // namespace
