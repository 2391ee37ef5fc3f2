#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pv {

// A 128-bit identifier, written as 36 characters: lower-case hex in groups of 8-4-4-4-12.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts the hyphenated form (any hex case), the 32-digit simple form, the braced form and the
  // "urn:uuid:" form.
  static std::optional<Uuid> parse(std::string_view text);
  // A random (version 4) UUID from the system's secure random source.
  static Uuid random_v4();

  [[nodiscard]] std::string to_string() const;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace pv
