/*
 * Session codes are checked in three forms. The first is parsing free text, where only ASCII
 * digits count and exactly nine are needed. The second is the grouped display form. The third is
 * the debug and JSON forms, which carry the raw bytes. The JSON reader does not check that the
 * bytes are digits; the display stage has to deal with bytes that are not digits.
 */
#include "pv/proto/session_code.h"

#include <gtest/gtest.h>

namespace {

using pv::proto::parse_session_code;
using pv::proto::SessionCode;

// Every character other than an ASCII digit is skipped. The code exists only if exactly nine
// digits remain, and it displays as three groups of three joined by dashes. In the last mixed row,
// the ASCII digits interleaved with the other characters make up the nine.
TEST(SessionCode, ParsingKeepsOnlyAsciiDigits) {
  struct Case {
    const char* text;
    const char* display;  // nullptr: no code
  } cases[] = {
      {"123456789", "123-456-789"},
      {"123-456-789", "123-456-789"},
      {"  123 456 789 ", "123-456-789"},
      {"code: 123.456.789!", "123-456-789"},
      {"000000001", "000-000-001"},
      {"000-000-001", "000-000-001"},
      {"12345678", nullptr},
      {"1234567890", nullptr},
      {"", nullptr},
      {"no digits", nullptr},
      // full-width and Arabic-Indic digits are not ASCII digits
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96\xef\xbc\x97\xef\xbc\x98\xef\xbc\x99", nullptr},
      {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6\xd9\xa7\xd9\xa8\xd9\xa9", nullptr},
      {"\xd9\xa1" "1\xd9\xa2" "2\xd9\xa3" "3\xd9\xa4" "4\xd9\xa5" "5\xd9\xa6" "6\xd9\xa7" "7\xd9\xa8" "8\xd9\xa9" "9",
       "123-456-789"},
  };
  for (const auto& c : cases) {
    auto code = parse_session_code(c.text);
    if (c.display == nullptr) {
      EXPECT_FALSE(code) << c.text;
    } else {
      // ASSERT ends the test on a missing code, before code->display() would dereference an empty
      // result.
      ASSERT_TRUE(code) << c.text;
      EXPECT_EQ(code->display(), c.display);
    }
  }
}

// The JSON form of a code is its byte array. Reading that array back must yield an equal code.
TEST(SessionCode, DebugAndJsonForms) {
  auto code = *parse_session_code("123-456-789");
  EXPECT_EQ(code.debug(), "SessionCode([49, 50, 51, 52, 53, 54, 55, 56, 57])");
  EXPECT_EQ(pv::proto::debug(code), "Some(SessionCode([49, 50, 51, 52, 53, 54, 55, 56, 57]))");
  EXPECT_EQ(pv::proto::debug(std::nullopt), "None");
  EXPECT_EQ(pv::json::to_json(code), "[49,50,51,52,53,54,55,56,57]");
  // Leading zeros are kept as bytes (48), not dropped as they would be if the code were stored as
  // a number.
  EXPECT_EQ(pv::json::to_json(*parse_session_code("000000001")), "[48,48,48,48,48,48,48,48,49]");
  auto back = pv::json::from_buffered<SessionCode>(*pv::json::parse(pv::json::to_json(code)));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, code);
}

// Any nine values in 0..255 are accepted. A length other than nine, an element out of range or
// fractional, a string, or null each fail.
TEST(SessionCode, JsonReadTakesAnyNineBytes) {
  auto read = [](const char* text) {
    auto v = pv::json::parse(text);
    return pv::json::from_buffered<SessionCode>(*v);
  };
  auto raw = read("[1,2,3,4,5,6,7,8,9]");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->bytes[0], 1);
  for (const char* bad : {"[48,48,48,48,48,48,48,48]", "[48,48,48,48,48,48,48,48,48,48]",
                          "[48,48,48,48,48,48,48,48,256]", "[48,48,48,48,48,48,48,48,-1]",
                          "[48,48,48,48,48,48,48,48,49.5]", "\"123456789\"", "null"}) {
    EXPECT_FALSE(read(bad)) << bad;
  }
  EXPECT_EQ(read("[48,48,48,48,48,48,48,48]").error().to_string(),
            "invalid length 8, expected an array of length 9");
  auto ff = read("[255,255,255,255,255,255,255,255,255]");
  ASSERT_TRUE(ff);
  EXPECT_EQ(ff->display(), "?\?\?-?\?\?-?\?\?");
}

}  // namespace
