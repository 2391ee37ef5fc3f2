#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pv/base/error.h"

namespace pv {

// A point in time read from an RFC 3339 date-time text, with the offset it was written in.
struct Timestamp {
  std::int64_t unix_seconds = 0;  // seconds since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;        // 0 to 999,999,999
  std::int32_t offset_seconds = 0;

  // "2026-12-12T19:00:00.5+01:00", "2026-12-12t18:00:00Z", "2026-12-12 18:00:00z". The error text
  // names the part that failed.
  static Result<Timestamp> parse_rfc3339(std::string_view text);
  // UTC, with as many fraction digits as needed (none for whole seconds).
  [[nodiscard]] std::string to_rfc3339_utc() const;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

}  // namespace pv
