#pragma once
// A strict RFC 8259 parser into Value. Strings must be valid UTF-8 (escapes resolved, lone
// surrogates refused); blanks, tabs, line feeds and carriage returns may surround the one value;
// anything else after it is an error.

#include <cstddef>
#include <string_view>

#include "pv/base/error.h"
#include "pv/json/value.h"

namespace pv::json {

enum class DuplicateKeys : unsigned char {
  keep,      // every member in arrival order, duplicates included (the text of a frame)
  last_wins  // like a parsed value tree: a repeated key replaces the earlier value in its place
};

// Nesting deeper than this is refused rather than recursing without bound.
inline constexpr std::size_t max_depth = 128;

Result<Value> parse(std::string_view text, DuplicateKeys dups = DuplicateKeys::keep);

}  // namespace pv::json
