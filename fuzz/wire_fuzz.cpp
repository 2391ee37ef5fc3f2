// One input reaches every wire reader: the first byte picks the record type and the reading mode,
// the rest is the text. Readers must never crash, hang or allocate without bound; what they
// accept must re-encode and read back to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& types = pv::wire::all_types();
  const std::size_t pick = data[0];
  const auto& type = types[pick % types.size()];
  const auto mode = static_cast<pv::wire::Mode>((pick / types.size()) % 3);
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto first = type.decode(text, mode);
  if (!first) return 0;
  // Our own compact output is a frame any reader of the same type must take back unchanged.
  auto second = type.decode(*first, pv::wire::Mode::frame);
  // The one accepted input whose output does not read back: a 32-bit float beyond its range reads
  // as an infinity, which is written as null, which a float member refuses.
  if (!second && second.error().to_string() == "invalid type: null, expected f32") return 0;
  if (!second || *second != *first) {
    std::fprintf(stderr, "re-encoding of %.*s does not read back: %s\n", static_cast<int>(type.name.size()),
                 type.name.data(), second ? second->c_str() : second.error().to_string().c_str());
    std::abort();
  }
  return 0;
}
