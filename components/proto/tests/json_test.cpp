// The JSON text layer: parser, writer, base64, UUID and time stamps.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "pv/json/base64.h"
#include "pv/json/parse.h"
#include "pv/json/time.h"
#include "pv/json/uuid.h"
#include "pv/json/writer.h"

namespace {

using pv::json::DuplicateKeys;
using pv::json::Value;
using Kind = pv::json::Value::Kind;

// A number's kind follows its text. A plain non-negative integer is unsigned, any integer with a
// minus sign is signed, and a fraction, an exponent, or an integer outside 64 bits is floating.
TEST(JsonParse, NumbersKeepTheirKinds) {
  struct Case {
    const char* text;
    Kind kind;
  } cases[] = {
      {"0", Kind::unsigned_int},
      {"18446744073709551615", Kind::unsigned_int},
      {"-1", Kind::signed_int},
      {"-9223372036854775808", Kind::signed_int},
      {"-0", Kind::signed_int},  // an integer with a minus sign, even when zero
      {"1.0", Kind::floating},
      {"1e2", Kind::floating},
      // Integers too large for 64 bits are kept as the nearest float rather than refused, so a
      // record that ignores the member still reads.
      {"18446744073709551616", Kind::floating},
      {"-9223372036854775809", Kind::floating},
      {"1e-400", Kind::floating},
  };
  // ASSERT stops each case before kind() is called on a failed parse.
  for (const auto& c : cases) {
    auto v = pv::json::parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().to_string();
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
  // 18446744073709551616 is 2^64, which a double holds exactly, so the overflowing integer must
  // keep its exact value as a float.
  EXPECT_EQ(pv::json::parse("18446744073709551616")->as_f64(), 18446744073709551616.0);
  // Beyond the float range, the number's magnitude decides, not the sign of its exponent.
  const std::string zeros(500, '0');
  // Five hundred zeros after the 1 make about 1e500, and the exponent of -10 brings it only to
  // 1e490, which is still beyond the largest double, so it is refused just like "1e400".
  EXPECT_FALSE(pv::json::parse("1" + zeros + "e-10"));            // 1e490: too large
  EXPECT_FALSE(pv::json::parse("-1" + zeros + "e-10"));
  // Here the value is 1e-501, below the smallest subnormal, so it reads as zero instead of
  // failing. The 1e5 variant still lands near 1e-496 and also reads as zero.
  EXPECT_EQ(pv::json::parse("0." + zeros + "1")->as_f64(), 0.0);  // 1e-501: reads as zero
  EXPECT_EQ(pv::json::parse("0." + zeros + "1e5")->as_f64(), 0.0);
  // Underflow keeps the sign, so the result is negative zero, not positive zero.
  EXPECT_TRUE(std::signbit(pv::json::parse("-0." + zeros + "1")->as_f64()));
  // A zero mantissa gives zero whatever the exponent, even one far too large for 64 bits.
  EXPECT_EQ(pv::json::parse("0e999999999999999999")->as_f64(), 0.0);
  EXPECT_EQ(pv::json::parse("1e-400")->as_f64(), 0.0);
  EXPECT_EQ(pv::json::parse("-9223372036854775808")->as_i64(), std::numeric_limits<std::int64_t>::min());
}

// The list covers empty and blank text, partial keywords, leading zeros, dangling dots and
// exponents, a leading plus, trailing commas, unquoted keys and single quotes, missing separators,
// raw control characters, unknown escapes, lone surrogate escapes, malformed UTF-8 bytes, NaN and
// Infinity literals, and unclosed values.
TEST(JsonParse, RefusesWhatIsNotStrictJson) {
  const char* bad[] = {
      "",           "  ",         "nul",        "01",         "1.",          "-",         ".5",        "1e",
      "+1",         "1e400",      "[1,]",       "{\"a\":1,}", "{a:1}",       "'a'",       "[1 2]",     "{\"a\" 1}",
      "1 2",        "{} x",       "\"a\x01\"",  "\"\\x\"",    "\"\\ud800\"", "\"\\udc00\"", "\"\xc3\"", "\"\xed\xa0\x80\"",
      "\"\xf5\x80\x80\x80\"",     "\"\xc0\xaf\"", "NaN",      "Infinity",   "[",           "\"abc",
  };
  for (const char* text : bad) EXPECT_FALSE(pv::json::parse(text)) << text;
  auto e = pv::json::parse("{\"a\":1} x");
  ASSERT_FALSE(e);
  // Columns are counted from 1. `{"a":1}` takes seven columns and a space follows, so the stray x
  // sits at column 9.
  EXPECT_EQ(e.error().to_string(), "trailing characters at line 1 column 9");
}

TEST(JsonParse, AcceptsSurroundingWhitespaceAndEscapes) {
  // The two escapes form a surrogate pair and must combine into one four-byte UTF-8 sequence, and
  // the escaped slash becomes a plain slash.
  auto v = pv::json::parse(" \t\r\n{\"k\\u00e9y\":\"\\ud83d\\ude00\\n\\/\"} \n\r\t");
  ASSERT_TRUE(v);
  ASSERT_TRUE(v->is_object());
  EXPECT_EQ(v->as_object().front().first, "k\xc3\xa9y");
  EXPECT_EQ(v->as_object().front().second.as_string(), "\xf0\x9f\x98\x80\n/");
}

// Two hundred nested arrays exceed the nesting limit and one hundred do not, so the limit lies
// between them. Deep input therefore fails with an error instead of recursing without bound.
TEST(JsonParse, DepthIsBounded) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = pv::json::parse(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("recursion limit exceeded"), std::string::npos);
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(pv::json::parse(ok));
}

// keep holds all three members, as frames need to spot repeats. last_wins leaves the key at its
// first position but with its last value, so "a" stays at index 0 with the value 3.
TEST(JsonParse, DuplicateKeysKeptForFramesCollapsedForValueTrees) {
  auto kept = pv::json::parse(R"({"a":1,"b":2,"a":3})", DuplicateKeys::keep);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->as_object().size(), 3u);
  auto collapsed = pv::json::parse(R"({"a":1,"b":2,"a":3})", DuplicateKeys::last_wins);
  ASSERT_TRUE(collapsed);
  ASSERT_EQ(collapsed->as_object().size(), 2u);
  EXPECT_EQ(collapsed->as_object()[0].first, "a");
  EXPECT_EQ(collapsed->as_object()[0].second.as_u64(), 3u);
}

// Writer appends to the string it is given, so each helper returns only the text of one number.
std::string f32_text(float v) {
  std::string s;
  pv::json::Writer(s).f32(v);
  return s;
}
std::string f64_text(double v) {
  std::string s;
  pv::json::Writer(s).f64(v);
  return s;
}

// Each float is written as the shortest text that reads back to the same value. Whole numbers keep
// a ".0", so they read back as floats. For f32, 1.5e12 stays in plain form while 1e13 switches to
// an exponent, and 1e-5 stays plain while 1e-6 does not. For f64, the switch is between 1e15 and
// 1e16.
TEST(JsonWrite, FloatsUseTheShortestRoundTripText) {
  struct Case {
    float v;
    const char* text;
  } f32s[] = {
      {1.0f, "1.0"},        {0.5f, "0.5"},          {0.1f, "0.1"},         {-0.0f, "-0.0"},
      {0.0f, "0.0"},        {123456.0f, "123456.0"}, {1e13f, "1e13"},       {1.5e12f, "1500000000000.0"},
      {0.0001f, "0.0001"},  {1e-5f, "0.00001"}, {1e-6f, "1e-6"},        {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::infinity(), "null"}, {std::nanf(""), "null"},
      {static_cast<float>(1e39), "null"},
  };
  for (const auto& c : f32s) EXPECT_EQ(f32_text(c.v), c.text) << c.text;
  struct Case64 {
    double v;
    const char* text;
  } f64s[] = {
      {1.0, "1.0"},   {0.1, "0.1"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e300, "1.5e300"},
      {5e-324, "5e-324"}, {-2.5, "-2.5"}, {0.3, "0.3"}, {std::nan(""), "null"},
  };
  for (const auto& c : f64s) EXPECT_EQ(f64_text(c.v), c.text) << c.text;
  // What is written reads back exactly.
  for (float v : {0.1f, 1.0f / 3.0f, 16777217.0f, 1e-38f, 7e-45f}) {
    auto parsed = pv::json::parse(f32_text(v));
    ASSERT_TRUE(parsed) << f32_text(v);
    EXPECT_EQ(static_cast<float>(parsed->as_f64()), v);
  }
}

TEST(JsonWrite, TextEscapesOnlyWhatJsonNeeds) {
  std::string out;
  pv::json::append_escaped(out, "line\nbreak \xc3\xa9 \"q\" \\ \x7f \x01\x1f\b\f\r\t");
  EXPECT_EQ(out, "\"line\\nbreak \xc3\xa9 \\\"q\\\" \\\\ \x7f \\u0001\\u001f\\b\\f\\r\\t\"");
}

// The indented style puts each member or element on its own line, indents two spaces per level,
// writes ": " after keys, and keeps an empty object as {} on one line.
TEST(JsonWrite, IndentedStyle) {
  std::string out;
  pv::json::Writer w(out, pv::json::Writer::Style::indented);
  w.begin_object();
  w.key("conductor_url");
  w.null();
  w.key("list");
  w.begin_array();
  w.u64(1);
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("user_email");
  w.string("a@b");
  w.end_object();
  EXPECT_EQ(out, "{\n  \"conductor_url\": null,\n  \"list\": [\n    1,\n    {}\n  ],\n  \"user_email\": \"a@b\"\n}");
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, EncodesPaddedStandardAlphabet) {
  EXPECT_EQ(pv::base64::encode(bytes("")), "");
  EXPECT_EQ(pv::base64::encode(bytes("f")), "Zg==");
  EXPECT_EQ(pv::base64::encode(bytes("fo")), "Zm8=");
  EXPECT_EQ(pv::base64::encode(bytes("foo")), "Zm9v");
  // Inputs chosen so the output needs symbols 62 and 63 show the standard alphabet, which uses +
  // and /, is in use, plus one padding character for two input bytes.
  EXPECT_EQ(pv::base64::encode(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");
}

// Decoding accepts only canonical text: padding is required, unused low bits in the last symbol
// must be zero, and line breaks and URL-safe symbols are refused. Offsets count from 0 within the
// text, and the symbol number is the offending byte's value.
TEST(Base64, DecodesOnlyCanonicalText) {
  struct Case {
    const char* text;
    bool ok;
    const char* expected;  // decoded bytes, or the error text
  } cases[] = {
      {"", true, ""},
      {"Zg==", true, "f"},
      {"Zm8=", true, "fo"},
      {"Zm9vYmFy", true, "foobar"},
      {"Zg", false, "Invalid padding"},              // unpadded
      {"Zm8", false, "Invalid padding"},
      {"Zh==", false, "Invalid last symbol 104, offset 1."},  // low bits set
      {"Zm9=", false, "Invalid last symbol 57, offset 2."},
      {"-_8=", false, "Invalid symbol 45, offset 0."},        // URL-safe alphabet
      {"Zm9v\nYmFy", false, "Invalid symbol 10, offset 4."},  // line break
      {"Zg=a", false, "Invalid symbol 97, offset 3."},
      {"Z===", false, "Invalid padding"},
      {"Zm9vY", false, "Invalid input length."},
      {"====", false, "Invalid padding"},
  };
  for (const auto& c : cases) {
    auto r = pv::base64::decode(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // Contents are compared only when the outcome matches the expected one; a mismatch is already
    // reported by the line above.
    if (r && c.ok) {
      EXPECT_EQ(*r, bytes(c.expected)) << c.text;
    } else if (!r && !c.ok) {
      EXPECT_EQ(r.error().to_string(), c.expected) << c.text;
    }
  }
}

// Hyphenated, upper-case, bare hex, braced and URN forms all parse to the same value, and writing
// always yields the lower-case hyphenated form.
TEST(Uuid, ParsesTheUsualFormsAndWritesLowerCaseHyphenated) {
  const char* canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  for (const char* form : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                           "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    auto u = pv::Uuid::parse(form);
    ASSERT_TRUE(u) << form;
    EXPECT_EQ(u->to_string(), canonical);
  }
  // These are refused: empty text, one hex digit short, a wrong separator, and a non-hex digit.
  for (const char* bad : {"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044x10b1-426f-9247-bb680e5fe0c8",
                          "g7e55044-10b1-426f-9247-bb680e5fe0c8"})
    EXPECT_FALSE(pv::Uuid::parse(bad)) << bad;
  auto r = pv::Uuid::random_v4();
  // Index 14 is the first character of the third group (8 digits, a hyphen, 4 digits, a hyphen),
  // where a version 4 value shows a 4.
  EXPECT_EQ(r.to_string()[14], '4');
  // Two random values are expected to differ. A collision is possible in principle but vanishingly
  // unlikely.
  EXPECT_NE(r, pv::Uuid::random_v4());
}

// Offsets are applied to reach UTC, so +01:00 gives one hour earlier and -00:30 half an hour
// later. Lower-case t and z and a space separator are accepted. A fraction of .123456 becomes
// 123456000 nanoseconds. For half a second before the epoch, the seconds are -1 and the
// nanoseconds 500000000, so nanos stay non-negative.
TEST(Rfc3339, ParsesWithOffsetsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::int64_t unix_seconds;
    std::uint32_t nanos;
  } good[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2026-12-12T19:00:00.123456Z", 1797102000, 123456000},
      {"2026-12-12T20:00:00+01:00", 1797102000, 0},
      {"2026-12-12t18:30:00-00:30", 1797102000, 0},
      {"2024-02-29 00:00:00z", 1709164800, 0},
      {"1969-12-31T23:59:59.5Z", -1, 500000000},
  };
  for (const auto& c : good) {
    auto t = pv::Timestamp::parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().to_string();
    EXPECT_EQ(t->unix_seconds, c.unix_seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"2026-13-01T00:00:00Z", "invalid month"},   {"2023-02-29T00:00:00Z", "invalid day"},
      {"2026-12-12T24:00:00Z", "invalid hour"},    {"2026-12-12T19:00:00", "invalid UTC offset"},
      {"2026-12-12T19:00:00Zx", "trailing input after the date-time"},
      {"2026-12-12", "invalid date-time separator"}, {"12/12/2026", "invalid year"},
  };
  // Each refusal carries its own message, and a time with no offset is refused rather than assumed
  // to be UTC.
  for (const auto& c : bad) {
    auto t = pv::Timestamp::parse_rfc3339(c.text);
    ASSERT_FALSE(t) << c.text;
    EXPECT_EQ(t.error().to_string(), c.error) << c.text;
  }
  // Writing converts to UTC with a Z suffix and drops the trailing zeros of the fraction, leaving
  // ".5".
  EXPECT_EQ(pv::Timestamp::parse_rfc3339("2026-12-12T20:00:00.5+01:00")->to_rfc3339_utc(), "2026-12-12T19:00:00.5Z");
}

// Parsing with the default mode keeps repeated keys, as the last row shows both k members written
// back. value_text writes compactly, in the parsed member order, with integers in their own kind.
TEST(Writer, AParsedValueIsWrittenBackCompactlyWithItsMembersInOrder) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"null", "null"},
      {" [true, false, 1, -2, 0.5, \"a\\u0001\"] ", "[true,false,1,-2,0.5,\"a\\u0001\"]"},
      {R"({"z": {"b": [], "a": {}}, "a": 18446744073709551615})",
       R"({"z":{"b":[],"a":{}},"a":18446744073709551615})"},
      {R"({"k": 1, "k": 2})", R"({"k":1,"k":2})"},
  };
  for (const auto& r : rows) {
    auto v = pv::json::parse(r.in);
    ASSERT_TRUE(v) << r.in;
    EXPECT_EQ(pv::json::value_text(*v), r.out) << r.in;
  }
}

}  // namespace
