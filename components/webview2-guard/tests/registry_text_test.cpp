/*
 * Tests the conversion of registry values to text and the buffered read around it.
 * decode_registry_text turns the UTF-16 data of the string value types into UTF-8 and answers
 * nothing for other types. encode_registry_text writes text back as terminated data, and
 * trim_unicode_whitespace strips Unicode white space. read_registry_text queries a RegistryReader
 * and grows its buffer to the size the reader reports. FakePlatform records each query's capacity
 * and can run a hook before each query, so the tests check the sizing and the re-query.
 */
#include "pv/webview2_guard/registry_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "pv/webview2_guard/platform_fake.h"

namespace pv::webview2_guard {
namespace {

// Builds a byte vector from small integers, so test data can mix character literals with raw byte
// values.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

// The cases show the rules: data is read as little-endian UTF-16 pairs and an odd last byte is
// dropped. Trailing NULs go, but an inner NUL of a plain string stays. Unpaired surrogates become
// U+FFFD, while multi-strings join with newlines and keep empty strings between. Every non-string
// type gives no text.
TEST(RegistryText, DecodesTheStringTypesLeniently) {
  struct Case {
    const char* what;
    std::uint32_t type;
    std::vector<std::byte> data;
    std::optional<std::string> text;
  } cases[] = {
      {"terminated string", value_type::sz, bytes({'4', 0, 0, 0}), "4"},
      {"no terminator", value_type::sz, bytes({'1', 0, '2', 0}), "12"},
      {"empty data", value_type::sz, {}, ""},
      {"odd last byte ignored", value_type::sz, bytes({'4', 0, '5'}), "4"},
      {"single byte", value_type::sz, bytes({'5'}), ""},
      {"several trailing NULs", value_type::sz, bytes({'2', 0, 0, 0, 0, 0, 0, 0}), "2"},
      {"inner NUL of a plain string stays", value_type::sz, bytes({'2', 0, 0, 0, '3', 0, 0, 0}),
       std::string("2\0003", 3)},
      {"non-ASCII", value_type::sz, bytes({0xE9, 0x00, 0x03, 0x26}), "\u00E9\u2603"},
      {"surrogate pair", value_type::sz, bytes({0x3D, 0xD8, 0x00, 0xDE}), "\U0001F600"},
      {"high surrogate at the end", value_type::sz, bytes({'1', 0, 0x3D, 0xD8}), "1\uFFFD"},
      {"high surrogate before a letter", value_type::sz, bytes({0x3D, 0xD8, 'A', 0}), "\uFFFDA"},
      {"two high surrogates then a low one", value_type::sz, bytes({0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}),
       "\uFFFD\U0001F600"},
      {"lone low surrogate", value_type::sz, bytes({0x00, 0xDE, '7', 0}), "\uFFFD7"},
      {"expandable string is not expanded", value_type::expand_sz,
       bytes({'%', 0, 'T', 0, 'M', 0, 'P', 0, '%', 0, 0, 0}), "%TMP%"},
      {"multi-string, one string", value_type::multi_sz, bytes({'2', 0, 0, 0, 0, 0}), "2"},
      {"multi-string, two strings", value_type::multi_sz, bytes({'2', 0, 0, 0, '3', 0, 0, 0, 0, 0}), "2\n3"},
      {"multi-string, empty string between", value_type::multi_sz, bytes({'2', 0, 0, 0, 0, 0, '3', 0, 0, 0}), "2\n\n3"},
      {"dword", value_type::dword, bytes({0, 0, 0, 0}), std::nullopt},
      {"qword", value_type::qword, bytes({'4', 0, 0, 0, 0, 0, 0, 0}), std::nullopt},
      {"binary", value_type::binary, bytes({'4', 0}), std::nullopt},
      {"no type", value_type::none, bytes({'4', 0}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_registry_text(c.type, c.data), c.text) << c.what;
  }
}

// Every encoding, even of empty text, ends in a two-byte NUL terminator and decodes to the same
// UTF-8, including characters outside the basic plane.
TEST(RegistryText, EncodingReadsBackUnchanged) {
  for (std::string_view text : {"", "120.0.2210.91", "\u00E9t\u00E9 \u2603 \U0001F600", "a\nb"}) {
    const auto data = encode_registry_text(text);
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(data[data.size() - 2], std::byte{0});
    EXPECT_EQ(data.back(), std::byte{0});
    EXPECT_EQ(decode_registry_text(value_type::sz, data), std::string(text));
  }
  // Invalid UTF-8 is stored as U+FFFD.
  EXPECT_EQ(decode_registry_text(value_type::sz, encode_registry_text("1\xFF")), "1\uFFFD");
}

// White space here includes U+3000, U+00A0, U+0085 and the line and paragraph separators. An
// invalid byte at either end is not white space, so trimming stops at it.
TEST(RegistryText, TrimsUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"  3 ", "3"},
      {"\t\r\n4\v\f", "4"},
      {"\u3000\u00A0 5\u2003\u205F", "5"},
      {"\u0085"
       "6\u2028\u2029",
       "6"},
      {"1 2", "1 2"},
      {"\u200B7", "\u200B7"},  // zero-width space is no white space
      {"", ""},
      {" \u00A0 ", ""},
      {"\xFF 1 ", "\xFF 1"},
      {" 1 \xE2\x80", "1 \xE2\x80"},  // a cut sequence at the end stops the trim there
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << "input: " << c.in;
  }
}

// The first query always offers 2048 bytes. 1500 characters need 1500 * 2 + 2 = 3002 bytes, so the
// reader answers more_data and the second query offers exactly that size.
TEST(RegistryTextRead, GrowsTheBufferToTheReportedSize) {
  FakePlatform registry;
  const std::string long_text(1500, '9');  // 3,002 bytes as UTF-16 with its NUL
  registry.set_text(Hive::local_machine, "K", "V", long_text);
  EXPECT_EQ(read_registry_text(registry, Hive::local_machine, "K", "V"), long_text);
  EXPECT_EQ(registry.query_capacities, (std::vector<std::size_t>{2048, 3002}));

  // A short value fits the first buffer.
  registry.query_capacities.clear();
  registry.set_text(Hive::local_machine, "K", "V", "1.2.3");
  EXPECT_EQ(read_registry_text(registry, Hive::local_machine, "K", "V"), "1.2.3");
  EXPECT_EQ(registry.query_capacities, (std::vector<std::size_t>{2048}));
}

// The hook swaps in a 2500-character value just before the second query. The 3002-byte buffer is
// then short again, and the third query offers 2500 * 2 + 2 = 5002 bytes. The read keeps following
// the reported size rather than giving up after one retry.
TEST(RegistryTextRead, AValueThatGrowsBetweenQueriesIsQueriedAgain) {
  FakePlatform registry;
  registry.set_text(Hive::current_user, "K", "V", std::string(1500, 'a'));
  int queries = 0;
  registry.before_query = [&](Hive, std::string_view, std::string_view) {
    if (++queries == 2) registry.set_text(Hive::current_user, "K", "V", std::string(2500, 'b'));
  };
  EXPECT_EQ(read_registry_text(registry, Hive::current_user, "K", "V"), std::string(2500, 'b'));
  EXPECT_EQ(registry.query_capacities, (std::vector<std::size_t>{2048, 3002, 5002}));
}

TEST(RegistryTextRead, MissingFailedOrStuckQueriesMakeTheValueAbsent) {
  FakePlatform registry;
  registry.set_text(Hive::local_machine, "K", "V", "1");
  // Queries of this key in the current-user hive fail, which the read reports as an absent value,
  // like a missing key or value.
  registry.fail_key(Hive::current_user, "K");
  EXPECT_EQ(read_registry_text(registry, Hive::local_machine, "Other", "V"), std::nullopt);
  EXPECT_EQ(read_registry_text(registry, Hive::local_machine, "K", "W"), std::nullopt);
  EXPECT_EQ(read_registry_text(registry, Hive::current_user, "K", "V"), std::nullopt);
  // A dword value exists but is no string type, so the read gives no text.
  registry.set_value(Hive::local_machine, "K", "D", value_type::dword, bytes({1, 0, 0, 0}));
  EXPECT_EQ(read_registry_text(registry, Hive::local_machine, "K", "D"), std::nullopt);

  // A system that asks for more room without offering a larger size.
  struct Stuck final : RegistryReader {
    int calls = 0;
    RegistryQuery query_registry_value(Hive, std::string_view, std::string_view, std::size_t capacity) override {
      ++calls;
      RegistryQuery q;
      q.status = RegistryQuery::Status::more_data;
      q.required = capacity;
      return q;
    }
  } stuck;
  EXPECT_EQ(read_registry_text(stuck, Hive::local_machine, "K", "V"), std::nullopt);
  EXPECT_EQ(stuck.calls, 1);
}

}  // namespace
}  // namespace pv::webview2_guard
