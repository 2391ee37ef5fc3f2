// The record machinery, exercised through small declarations shaped like the wire vocabulary:
// a variant record with a catch-all, one without, plain records with defaults and optionals,
// enumerations, and a variant nested inside another.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "pv/json/codec.h"
#include "pv/proto/user_view.h"

namespace t {

using pv::json::member;

// The final false means an unknown name fails to read, as the Enumeration test shows for "ultra".
enum class Quality : std::uint8_t { Low, Medium, High };
constexpr auto json_enum(Quality) {
  return pv::json::EnumInfo<Quality, 3>{"Quality", {"low", "medium", "high"}, false};
}
// The final true makes an unknown name read as Unknown, for example "Right", since names match
// case by case.
enum class Button : std::uint8_t { Left, Right, Unknown };
constexpr auto json_enum(Button) {
  return pv::json::EnumInfo<Button, 3>{"Button", {"left", "right", "unknown"}, true};
}

namespace stream_msg {
// With no json_tag the wire tag is json_name, so StreamMsg tags are the capitalised names.
struct Hello {
  static constexpr std::string_view json_name = "Hello";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct UploadAck {
  std::uint64_t transfer_id = 0;
  std::uint64_t written_through = 0;
  static constexpr std::string_view json_name = "UploadAck";
  // Output follows this order whatever the input order, and the array form takes values in this
  // order after the tag.
  static constexpr auto json_members = std::tuple{member("transfer_id", &UploadAck::transfer_id),
                                                  member("written_through", &UploadAck::written_through)};
  friend bool operator==(const UploadAck&, const UploadAck&) = default;
};
struct Pressure {
  std::uint8_t level = 0;
  static constexpr std::string_view json_name = "Pressure";
  static constexpr auto json_members = std::tuple{member("level", &Pressure::level)};
  friend bool operator==(const Pressure&, const Pressure&) = default;
};
// Bytes travel as base64 text with padding required, as the "aGk" row shows.
struct Chunk {
  pv::Bytes bytes;
  bool eof = false;
  static constexpr std::string_view json_name = "Chunk";
  static constexpr auto json_members = std::tuple{member("bytes", &Chunk::bytes), member("eof", &Chunk::eof)};
  friend bool operator==(const Chunk&, const Chunk&) = default;
};
// The catch-all: any tag that matches no other alternative, a miscased one included, reads as
// Unknown with its members ignored, and it writes back with none.
struct Unknown {
  static constexpr std::string_view json_name = "Unknown";
  static constexpr auto json_members = std::tuple{};
  static constexpr bool json_catch_all = true;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
}  // namespace stream_msg

// Positions in this list, Hello 0 through Unknown 4, are what integer tags select inside buffered
// content.
struct StreamMsg : pv::json::TaggedVariant<stream_msg::Hello, stream_msg::UploadAck, stream_msg::Pressure,
                                           stream_msg::Chunk, stream_msg::Unknown> {
  using TaggedVariant::TaggedVariant;
  static constexpr std::string_view json_name = "StreamMsg";
  static constexpr std::string_view json_tag_key = "kind";
};

// snake_case tags, no catch-all
namespace request {
struct Requested {
  std::uint32_t requester = 0;
  std::optional<std::string> requester_name;
  static constexpr std::string_view json_name = "Requested";
  // The wire tag differs from json_name; errors still name the type by json_name, as in
  // Request::Requested.
  static constexpr std::string_view json_tag = "requested";
  static constexpr auto json_members = std::tuple{member("requester", &Requested::requester),
                                                  member("requester_name", &Requested::requester_name).defaulted()};
  friend bool operator==(const Requested&, const Requested&) = default;
};
struct Denied {
  static constexpr std::string_view json_name = "Denied";
  static constexpr std::string_view json_tag = "denied";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const Denied&, const Denied&) = default;
};
}  // namespace request

// Without a catch-all, an unknown tag fails and the error lists the accepted tags.
struct Request : pv::json::TaggedVariant<request::Requested, request::Denied> {
  using TaggedVariant::TaggedVariant;
  static constexpr std::string_view json_name = "Request";
  static constexpr std::string_view json_tag_key = "kind";
};

struct State {
  bool has_control = false;
  std::optional<std::string> controller_name;
  bool multi_viewer = true;
  static constexpr std::string_view json_name = "State";
  // Only has_control is required. The unary + turns the lambda into a plain function pointer, and
  // an absent multi_viewer reads as true.
  static constexpr auto json_members = std::tuple{
      member("has_control", &State::has_control),
      member("controller_name", &State::controller_name).defaulted(),
      member("multi_viewer", &State::multi_viewer).with_default(+[] { return true; }),
  };
  friend bool operator==(const State&, const State&) = default;
};

// Without defaulted(), a missing error still reads as null in the object form, but the array form
// must carry both elements.
struct Result {
  std::string cmd;
  std::optional<std::string> error;  // optional, but no default: the array form needs it
  static constexpr std::string_view json_name = "Result";
  static constexpr auto json_members = std::tuple{member("cmd", &Result::cmd), member("error", &Result::error)};
  friend bool operator==(const Result&, const Result&) = default;
};

struct Settings {
  std::optional<std::string> conductor_url;
  std::optional<std::string> auth_token;
  std::optional<std::string> user_email;
  static constexpr std::string_view json_name = "Settings";
  // Only auth_token is dropped from output when empty; the other empty optionals are written as
  // null.
  static constexpr auto json_members = std::tuple{
      member("conductor_url", &Settings::conductor_url),
      member("auth_token", &Settings::auth_token).omitted_when_absent(),
      member("user_email", &Settings::user_email),
  };
};

// A plain record holding a variant, and a variant holding both.
struct Req {
  std::uint64_t request_id = 0;
  StreamMsg op;
  static constexpr std::string_view json_name = "Req";
  // A plain record holding a variant: at the top of a frame, op needs a text tag.
  static constexpr auto json_members = std::tuple{member("request_id", &Req::request_id), member("op", &Req::op)};
  friend bool operator==(const Req&, const Req&) = default;
};

namespace outer {
struct Wrap {
  Req req;
  Quality quality = Quality::Low;
  std::vector<Button> buttons;
  // key must hold exactly three values within u8 range; x is read to the float nearest the text.
  std::array<std::uint8_t, 3> key{};
  float x = 0;
  static constexpr std::string_view json_name = "Wrap";
  static constexpr auto json_members =
      std::tuple{member("req", &Wrap::req), member("quality", &Wrap::quality), member("buttons", &Wrap::buttons),
                 member("key", &Wrap::key), member("x", &Wrap::x)};
  friend bool operator==(const Wrap&, const Wrap&) = default;
};
struct Other {
  static constexpr std::string_view json_name = "Other";
  static constexpr auto json_members = std::tuple{};
  static constexpr bool json_catch_all = true;
  friend bool operator==(const Other&, const Other&) = default;
};
}  // namespace outer
// Wrap's members are written flat beside the kind tag, so x is the last member of the text.
struct Outer : pv::json::TaggedVariant<outer::Wrap, outer::Other> {
  using TaggedVariant::TaggedVariant;
  static constexpr std::string_view json_name = "Outer";
  static constexpr std::string_view json_tag_key = "kind";
};

}  // namespace t

namespace {

using pv::json::from_frame;
using pv::json::to_json;

// Reads `text` as a frame and returns "OK <re-encoding>" or "ERR <error>".
template <class T>
std::string roundtrip(std::string_view text) {
  // from_frame reads the text directly, refusing duplicate keys, and to_json writes the compact
  // form.
  auto r = from_frame<T>(text);
  return r ? "OK " + to_json(*r) : "ERR " + r.error().to_string();
}
template <class T>
std::string roundtrip_value(std::string_view text) {
  // The value tree keeps the last of repeated keys, so duplicates reach from_value already
  // collapsed.
  auto v = pv::json::parse(text, pv::json::DuplicateKeys::last_wins);
  if (!v) return "ERR " + v.error().to_string();
  auto r = pv::json::from_value<T>(*v);
  return r ? "OK " + to_json(*r) : "ERR " + r.error().to_string();
}

// An input text and the expected "OK <json>" or "ERR <message>" line.
struct InOut {
  const char* in;
  const char* out;
};

TEST(VariantRecord, ReadsByTheTagAndWritesTagFirst) {
  // Object keys may come in any order but the tag is written first. The array form holds the tag
  // then members in order; a short one reports the member count after the tag, a long one the
  // sequence count. Extra members are ignored, integers are range-checked against u8, float text
  // is refused even when integral, and only whitespace may follow the value.
  InOut rows[] = {
      {R"({"kind":"UploadAck","transfer_id":7,"written_through":4096})",
       R"(OK {"kind":"UploadAck","transfer_id":7,"written_through":4096})"},
      {R"({"written_through":4096,"transfer_id":7,"kind":"UploadAck"})",
       R"(OK {"kind":"UploadAck","transfer_id":7,"written_through":4096})"},
      {R"(["UploadAck",7,4096])", R"(OK {"kind":"UploadAck","transfer_id":7,"written_through":4096})"},
      {R"(["UploadAck",7])",
       "ERR invalid length 1, expected struct variant StreamMsg::UploadAck with 2 elements"},
      {R"(["UploadAck",7,4096,1])", "ERR invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"Hello","extra":[1,2]})", R"(OK {"kind":"Hello"})"},
      {R"(["Hello"])", R"(OK {"kind":"Hello"})"},
      {R"(["Hello",1])", "ERR invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"Pinch","x":1})", R"(OK {"kind":"Unknown"})"},
      {R"({"kind":"hello"})", R"(OK {"kind":"Unknown"})"},
      {R"({"kind":"Unknown","level":3})", R"(OK {"kind":"Unknown"})"},
      {R"({"kind":1})", "ERR invalid type: integer `1`, expected variant identifier"},
      {R"(["Pressure"])", "ERR invalid length 0, expected struct variant StreamMsg::Pressure with 1 element"},
      {R"([1,2])", "ERR invalid type: integer `1`, expected variant identifier"},
      {R"({"level":1})", "ERR missing field `kind`"},
      {R"([])", "ERR missing field `kind`"},
      {R"({"kind":"Hello","kind":"Hello"})", "ERR duplicate field `kind`"},
      {R"("Hello")", "ERR invalid type: string \"Hello\", expected internally tagged enum StreamMsg"},
      {R"(null)", "ERR invalid type: null, expected internally tagged enum StreamMsg"},
      {R"({"kind":"Pressure","level":255})", R"(OK {"kind":"Pressure","level":255})"},
      {R"({"kind":"Pressure","level":256})", "ERR invalid value: integer `256`, expected u8"},
      {R"({"kind":"Pressure","level":-1})", "ERR invalid value: integer `-1`, expected u8"},
      {R"({"kind":"Pressure","level":1.5})", "ERR invalid type: floating point `1.5`, expected u8"},
      {R"({"kind":"Pressure","level":1e0})", "ERR invalid type: floating point `1.0`, expected u8"},
      {R"({"kind":"Pressure","level":3,"level":4})", "ERR duplicate field `level`"},
      {R"({"kind":"Pressure"})", "ERR missing field `level`"},
      {R"({"kind":"UploadAck"})", "ERR missing field `transfer_id`"},
      {R"({"kind":"Chunk","bytes":"aGk=","eof":true})", R"(OK {"kind":"Chunk","bytes":"aGk=","eof":true})"},
      {R"({"kind":"Chunk","bytes":"aGk","eof":true})", "ERR Invalid padding"},
      {R"({"kind":"Chunk","bytes":"","eof":false})", R"(OK {"kind":"Chunk","bytes":"","eof":false})"},
      {R"({"kind":"Chunk","bytes":"aGk=","eof":1})", "ERR invalid type: integer `1`, expected a boolean"},
      {"{\"kind\":\"Hello\"} \n\r\t", R"(OK {"kind":"Hello"})"},
      {R"({"kind":"Hello"} x)", "ERR trailing characters at line 1 column 18"},
      {R"({"kind":"Hello"}{"kind":"Hello"})", "ERR trailing characters at line 1 column 17"},
  };
  for (const auto& r : rows) EXPECT_EQ(roundtrip<t::StreamMsg>(r.in), r.out) << r.in;
}

TEST(VariantRecord, WithoutCatchAllAnUnknownTagFails) {
  // Tags are matched exactly against json_tag, so "Denied" fails though it is the json_name.
  InOut rows[] = {
      {R"({"kind":"requested","requester":3})", R"(OK {"kind":"requested","requester":3,"requester_name":null})"},
      {R"(["requested",3])", R"(OK {"kind":"requested","requester":3,"requester_name":null})"},
      {R"(["requested",3,"Ann"])", R"(OK {"kind":"requested","requester":3,"requester_name":"Ann"})"},
      {R"(["requested"])", "ERR invalid length 0, expected struct variant Request::Requested with 2 elements"},
      {R"({"kind":"denied"})", R"(OK {"kind":"denied"})"},
      {R"({"kind":"Denied"})", "ERR unknown variant `Denied`, expected `requested` or `denied`"},
      {R"({"kind":"granted"})", "ERR unknown variant `granted`, expected `requested` or `denied`"},
  };
  for (const auto& r : rows) EXPECT_EQ(roundtrip<t::Request>(r.in), r.out) << r.in;
}

TEST(VariantRecord, IntegerTagsSelectByPositionOnlyInsideBufferedContent) {
  // Integer 2 selects Pressure by its position, 4 and above the catch-all, and negatives fail; a
  // quality given as an integer is refused.
  InOut rows[] = {
      // The outer tag must be text ...
      {R"({"kind":0})", "ERR invalid type: integer `0`, expected variant identifier"},
      // ... but the inner `op` lies in the outer variant's buffered members.
      {R"({"kind":"Wrap","req":{"request_id":1,"op":{"kind":2,"level":9}},"quality":"high","buttons":[],"key":[1,2,3],"x":1})",
       R"(OK {"kind":"Wrap","req":{"request_id":1,"op":{"kind":"Pressure","level":9}},"quality":"high","buttons":[],"key":[1,2,3],"x":1.0})"},
      // A position at or past the catch-all's selects it.
      {R"({"kind":"Wrap","req":{"request_id":1,"op":{"kind":4}},"quality":"low","buttons":[],"key":[1,2,3],"x":0})",
       R"(OK {"kind":"Wrap","req":{"request_id":1,"op":{"kind":"Unknown"}},"quality":"low","buttons":[],"key":[1,2,3],"x":0.0})"},
      {R"({"kind":"Wrap","req":{"request_id":1,"op":[99]},"quality":"low","buttons":[],"key":[1,2,3],"x":0})",
       R"(OK {"kind":"Wrap","req":{"request_id":1,"op":{"kind":"Unknown"}},"quality":"low","buttons":[],"key":[1,2,3],"x":0.0})"},
      {R"({"kind":"Wrap","req":{"request_id":1,"op":{"kind":-1}},"quality":"low","buttons":[],"key":[1,2,3],"x":0})",
       "ERR invalid type: integer `-1`, expected variant identifier"},
      // Plain enumerations never take a position, wherever they are read.
      {R"({"kind":"Wrap","req":{"request_id":1,"op":{"kind":"Hello"}},"quality":2,"buttons":[],"key":[1,2,3],"x":0})",
       "ERR invalid type: integer `2`, expected enum Quality"},
  };
  for (const auto& r : rows) EXPECT_EQ(roundtrip<t::Outer>(r.in), r.out) << r.in;
  // A plain record at the top of a frame is not buffered content: its variant member needs a text tag.
  EXPECT_EQ(roundtrip<t::Req>(R"({"request_id":1,"op":{"kind":2,"level":9}})"),
            "ERR invalid type: integer `2`, expected variant identifier");
  EXPECT_EQ(roundtrip<t::Req>(R"([5,{"kind":"Pressure","level":9}])"),
            R"(OK {"request_id":5,"op":{"kind":"Pressure","level":9}})");
}

TEST(Enumeration, NamesOrSingleMemberObjects) {
  // from_buffered reads a parsed value the way members buffered inside a variant are read. A
  // single-member object names the variant when its value is null or an empty object; any other
  // value, or more or fewer members, fails.
  auto read_button = [](std::string_view text) {
    auto v = pv::json::parse(text);
    auto r = pv::json::from_buffered<t::Button>(*v);
    return r ? "OK " + to_json(*r) : "ERR " + r.error().to_string();
  };
  InOut rows[] = {
      {R"("right")", R"(OK "right")"},
      {R"("Right")", R"(OK "unknown")"},
      {R"({"left":null})", R"(OK "left")"},
      {R"({"left":{}})", R"(OK "left")"},
      {R"({"left":1})", "ERR invalid type: integer `1`, expected unit variant"},
      {R"({})", "ERR invalid value: map, expected map with a single key"},
      {R"({"left":null,"right":null})", "ERR invalid value: map, expected map with a single key"},
      {R"(1)", "ERR invalid type: integer `1`, expected enum Button"},
      {R"(null)", "ERR invalid type: null, expected enum Button"},
  };
  for (const auto& r : rows) EXPECT_EQ(read_button(r.in), r.out) << r.in;
  // Read from a frame, an unknown name fails and the error lists every accepted name.
  auto q = pv::json::from_frame<t::Quality>(R"("ultra")");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().to_string(), "unknown variant `ultra`, expected one of `low`, `medium`, `high`");
}

TEST(Record, DefaultsOptionalsAndArrayForms) {
  // Short array forms are filled from the defaults, an empty one fails for want of has_control,
  // and a null for a defaulted boolean fails. Unknown members are skipped whole, duplicate keys
  // nested inside them included.
  InOut state_rows[] = {
      {R"({"has_control":true})", R"(OK {"has_control":true,"controller_name":null,"multi_viewer":true})"},
      {R"({"has_control":true,"controller_name":null,"multi_viewer":false})",
       R"(OK {"has_control":true,"controller_name":null,"multi_viewer":false})"},
      {R"([false])", R"(OK {"has_control":false,"controller_name":null,"multi_viewer":true})"},
      {R"([false,"Ann"])", R"(OK {"has_control":false,"controller_name":"Ann","multi_viewer":true})"},
      {R"([])", "ERR invalid length 0, expected struct State with 3 elements"},
      {R"([false,null,true,1])", "ERR invalid length 4, expected 3 elements in sequence"},
      {R"({"has_control":true,"multi_viewer":null})", "ERR invalid type: null, expected a boolean"},
      {R"({"controller_name":"x"})", "ERR missing field `has_control`"},
      {R"(true)", "ERR invalid type: boolean `true`, expected struct State"},
      {R"({"has_control":true,"z":{"deep":[1,{"a":1,"a":2}]}})",
       R"(OK {"has_control":true,"controller_name":null,"multi_viewer":true})"},
  };
  for (const auto& r : state_rows) EXPECT_EQ(roundtrip<t::State>(r.in), r.out) << r.in;

  // Result's error has no default, so only the object form may leave it out.
  InOut result_rows[] = {
      {R"({"cmd":"reboot"})", R"(OK {"cmd":"reboot","error":null})"},
      {R"(["reboot",null])", R"(OK {"cmd":"reboot","error":null})"},
      {R"(["reboot"])", "ERR invalid length 1, expected struct Result with 2 elements"},
      {R"({"error":"x"})", "ERR missing field `cmd`"},
  };
  for (const auto& r : result_rows) EXPECT_EQ(roundtrip<t::Result>(r.in), r.out) << r.in;
}

TEST(Record, FixedSizeByteArraysAndFloats) {
  auto wrap = [](std::string_view key, std::string_view x) {
    // Builds an Outer text with the chosen key and x texts; buttons use both the name and the
    // single-member object form.
    return std::string(R"({"kind":"Wrap","req":{"request_id":1,"op":{"kind":"Hello"}},"quality":"low","buttons":["left",{"right":null}],"key":)") +
           std::string(key) + R"(,"x":)" + std::string(x) + "}";
  };
  EXPECT_EQ(roundtrip<t::Outer>(wrap("[1,2]", "0")), "ERR invalid length 2, expected an array of length 3");
  EXPECT_EQ(roundtrip<t::Outer>(wrap("[1,2,3,4]", "0")), "ERR invalid length 4, expected an array of length 3");
  EXPECT_EQ(roundtrip<t::Outer>(wrap("[1,2,256]", "0")), "ERR invalid value: integer `256`, expected u8");
  EXPECT_EQ(roundtrip<t::Outer>(wrap("\"abc\"", "0")), "ERR invalid type: string \"abc\", expected an array of length 3");
  auto x_of = [&](std::string_view x) {
    auto r = from_frame<t::Outer>(wrap("[1,2,3]", x));
    EXPECT_TRUE(r) << x;
    std::string out = to_json(*r);
    auto at = out.find("\"x\":");
    // Takes the text after "x": up to the final brace: the 5 removed are the 4 characters of "x":
    // and the closing }.
    return out.substr(at + 4, out.size() - at - 5);
  };
  EXPECT_EQ(x_of("1"), "1.0");
  EXPECT_EQ(x_of("0.1"), "0.1");
  EXPECT_EQ(x_of("-2"), "-2.0");
  EXPECT_EQ(x_of("1e39"), "null");  // beyond the 32-bit range: an infinity, written as null
  // The null that an infinity is written as is refused on reading.
  EXPECT_EQ(roundtrip<t::Outer>(wrap("[1,2,3]", "null")), "ERR invalid type: null, expected f32");
  EXPECT_EQ(roundtrip<t::Outer>(wrap("[1,2,3]", "\"1\"")), "ERR invalid type: string \"1\", expected f32");
}

// A 32-bit member takes the float nearest to the number's decimal value. Each text lies within a
// hair of a tie between two floats, so close that its nearest double is the tie itself: rounding
// through the double would then pick the even float, the wrong one.
TEST(Record, AFloatMemberRoundsTheDecimalTextOnce) {
  struct Case {
    const char* text;
    std::uint32_t bits;  // the expected float's bit pattern
  } cases[] = {
      {"1.000000059604644775390626", 0x3f800001},    // above the tie 1 + 2^-24: up, to 1.0000001
      {"1.000000059604644775390625", 0x3f800000},    // the tie itself: to even, 1.0
      {"1.0000000596046447753906249", 0x3f800000},   // below it: down
      {"1.00000017881393432617187499", 0x3f800001},  // below the tie 1 + 3 * 2^-24: down, not to even
      {"1.000000178813934326171875", 0x3f800002},    // that tie: to even
      {"-1.000000059604644775390626", 0xbf800001},   // the sign changes nothing
      {"16777217.000000001", 0x4b800001},            // above the tie 2^24 + 1: up
      {"1.6777217000000001e7", 0x4b800001},          // the same with an exponent
      {"16777217", 0x4b800000},                      // an integer on the tie: to even
      {"7.0064923216240862e-46", 0x00000001},        // above half the smallest step: the smallest float
      {"7.006492321624085e-46", 0x00000000},         // below it: zero
      {"-1e-50", 0x80000000},                        // below the float range: zero with its sign
      {"3.4028235677973366e38", 0x7f7fffff},         // just below the tie with 2^128: the largest float
      {"3.40282357e38", 0x7f800000},                 // above it: infinity
      {"-1e39", 0xff800000},
  };
  auto wrap = [](std::string_view x) {
    return std::string(R"({"kind":"Wrap","req":{"request_id":1,"op":{"kind":"Hello"}},"quality":"low","buttons":[],"key":[1,2,3],"x":)") +
           std::string(x) + "}";
  };
  // Each case is read three ways, directly, through a value tree and nested in a variant, and all
  // three must give the same bits.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto framed = pv::json::from_frame<float>(std::string_view(c.text));
    ASSERT_TRUE(framed) << framed.error().to_string();
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*framed), c.bits) << *framed;
    auto tree = pv::json::parse(c.text, pv::json::DuplicateKeys::last_wins);
    ASSERT_TRUE(tree);
    auto valued = pv::json::from_value<float>(*tree);
    ASSERT_TRUE(valued);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*valued), c.bits) << "as a command argument";
    auto nested = pv::json::from_frame<t::Outer>(wrap(c.text));
    ASSERT_TRUE(nested) << nested.error().to_string();
    const auto* w = std::get_if<t::outer::Wrap>(&nested->base());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(w->x), c.bits) << "buffered among a variant's members";
  }
  // A 64-bit member keeps the double nearest to the text.
  auto d = pv::json::from_frame<double>(std::string_view("1.00000017881393432617187499"));
  ASSERT_TRUE(d);
  // This text, below a float tie, reads as that tie when kept as a double.
  EXPECT_EQ(*d, 1.000000178813934326171875);
}

TEST(Record, FloatsOutsideTheSingleRangeRoundToInfinityWithoutACast) {
  constexpr float fmax = std::numeric_limits<float>::max();
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr double halfway = 0x1.ffffffp+127;  // between the largest float and 2^128
  struct Case {
    double in;
    float out;
  } cases[] = {
      {0.1, 0.1f},
      {-2.5, -2.5f},
      {1e-60, 0.0f},
      {static_cast<double>(fmax), fmax},
      {std::nextafter(halfway, 0.0), fmax},
      {-std::nextafter(halfway, 0.0), -fmax},
      {halfway, inf},
      {-halfway, -inf},
      {1e39, inf},
      {-1e300, -inf},
  };
  // The halfway value ties to even and rounds up to 2^128, beyond the float range, so it becomes
  // infinity; one step toward zero stays at the largest float.
  for (const auto& c : cases) EXPECT_EQ(pv::json::narrow_to_f32(c.in), c.out) << c.in;
}

TEST(Record, CommandArgumentsAreValueTrees) {
  // A window shell's value tree has already collapsed repeated keys (the last one wins), so the
  // duplicate that a frame refuses does not exist there.
  EXPECT_EQ(roundtrip<t::StreamMsg>(R"({"kind":"Pressure","level":1,"level":2})"), "ERR duplicate field `level`");
  // Through the value tree the second level wins instead of failing.
  EXPECT_EQ(roundtrip_value<t::StreamMsg>(R"({"kind":"Pressure","level":1,"level":2})"),
            R"(OK {"kind":"Pressure","level":2})");
  // A value tree is not buffered content, so the integer tag is still refused.
  EXPECT_EQ(roundtrip_value<t::StreamMsg>(R"({"kind":2,"level":1})"),
            "ERR invalid type: integer `2`, expected variant identifier");
}

TEST(Record, SettingsFileFormLeavesOutAnAbsentToken) {
  t::Settings s;
  s.user_email = "ann@example.com";
  // The indented form uses two spaces per level and ": " after keys, and the empty token is left
  // out.
  EXPECT_EQ(pv::json::to_json_indented(s), "{\n  \"conductor_url\": null,\n  \"user_email\": \"ann@example.com\"\n}");
  s.auth_token = "tok";
  EXPECT_EQ(pv::json::to_json(s), R"({"conductor_url":null,"auth_token":"tok","user_email":"ann@example.com"})");
}

TEST(UserView, WritesFiveMembersInOrder) {
  // The uppercase id is accepted and written back in lowercase, the extra member is dropped, and
  // the five members come out in their declared order.
  auto u = pv::json::from_frame<pv::proto::UserView>(
      R"({"email":"a@b.c","id":"67E55044-10B1-426F-9247-BB680E5FE0C8","email_verified":true,"extra":1})");
  ASSERT_TRUE(u) << u.error().to_string();
  EXPECT_EQ(u->to_json_string(),
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a@b.c","email_verified":true,"is_admin":false,"default_org_id":null})");
  auto missing = pv::json::from_frame<pv::proto::UserView>(R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing field `email_verified`");
  // A missing is_admin reads as false, as the first output shows, yet an explicit null for it
  // fails.
  auto null_admin = pv::json::from_frame<pv::proto::UserView>(
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"a","email_verified":false,"is_admin":null})");
  EXPECT_FALSE(null_admin);
}

TEST(Record, ObjectOnlyRecordsRefuseTheArrayFormAndUuidErrorsSaySo) {
  // UserView has no array form, and a short id fails with the UUID error quoting the text.
  EXPECT_EQ(roundtrip<pv::proto::UserView>(R"(["67e55044-10b1-426f-9247-bb680e5fe0c8","a",true])"),
            "ERR invalid type: sequence, expected struct UserView");
  EXPECT_EQ(roundtrip<pv::proto::UserView>(R"({"id":"67e55044","email":"a","email_verified":true})"),
            R"(ERR UUID parsing failed: string "67e55044" is not a UUID in text form)");
}

TEST(StringList, CompactArrayOfStrings) {
  // Backslashes and the newline are escaped, and the empty string is kept as "".
  std::vector<std::string> paths{"C:\\a b\\c.txt", "line\nbreak", ""};
  EXPECT_EQ(pv::json::string_list_to_json(paths), R"(["C:\\a b\\c.txt","line\nbreak",""])");
  EXPECT_EQ(pv::json::string_list_to_json({}), "[]");
}

}  // namespace
