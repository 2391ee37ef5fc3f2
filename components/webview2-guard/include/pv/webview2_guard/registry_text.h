#pragma once
// Registry values read as text, the way the guard reads both of its values: the query grows its
// buffer while the system asks for more room, only the three string types count as text, and the
// UTF-16LE data is decoded leniently (an odd last byte dropped, unpaired surrogates replaced,
// trailing NULs removed, the NULs between a multi-string's strings turned into line feeds).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pv::webview2_guard {

// The two registry roots the guard reads.
enum class Hive : std::uint8_t { local_machine, current_user };

// Registry value types (the system's numbers).
namespace value_type {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t sz = 1;
inline constexpr std::uint32_t expand_sz = 2;
inline constexpr std::uint32_t binary = 3;
inline constexpr std::uint32_t dword = 4;
inline constexpr std::uint32_t multi_sz = 7;
inline constexpr std::uint32_t qword = 11;
}  // namespace value_type

// The size of the first query's buffer.
inline constexpr std::size_t initial_query_capacity = 2048;

// The answer to one value query into a buffer of a given capacity.
struct RegistryQuery {
  enum class Status : std::uint8_t {
    ok,             // `type` and `data` hold the value
    more_data,      // the value does not fit: `required` is the size the system reports
    key_missing,    // the key cannot be opened
    value_missing,  // the key has no such value
    failed,         // any other failed call
  };
  Status status = Status::failed;
  std::uint32_t type = value_type::none;
  std::vector<std::byte> data;
  std::size_t required = 0;
};

// The registry reads a platform offers: one query of a value into a buffer of `capacity` bytes,
// with the key opened for reading before and closed after.
class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  virtual RegistryQuery query_registry_value(Hive hive, std::string_view key, std::string_view value_name,
                                             std::size_t capacity) = 0;
};

// How a platform answers a query for a value it holds as `type` and `data`: the value itself when
// it fits in `capacity`, else a request for more room.
RegistryQuery answer_query(std::uint32_t type, std::vector<std::byte> data, std::size_t capacity);

// The value's data as UTF-8 text, or nullopt when its type is not one of the string types.
// REG_EXPAND_SZ data is not expanded.
std::optional<std::string> decode_registry_text(std::uint32_t type, std::span<const std::byte> data);

// `text` (UTF-8; an invalid sequence becomes U+FFFD) as UTF-16LE with a terminating NUL: the data
// of a REG_SZ value holding it.
std::vector<std::byte> encode_registry_text(std::string_view text);

// Reads a value as text: nullopt when the key or value is missing, the value is not text, or a
// call fails. The buffer starts at 2,048 bytes and takes the size the system reports while it
// asks for more; a reported size that would not enlarge the buffer counts as a failed call (it
// could only repeat the same answer for ever).
std::optional<std::string> read_registry_text(RegistryReader& registry, Hive hive, std::string_view key,
                                              std::string_view value_name);

// `text` without Unicode white space (the White_Space property) at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace pv::webview2_guard
