// pv-wire: decodes one JSON text from standard input as a named record type and prints the
// compact re-encoding, so the wire forms can be checked from outside.
//
//   pv-wire decode <Type> [--value|--buffered]   -> "OK <json>" (exit 0) or "ERR <text>" (exit 1)
//   pv-wire types                                -> the type names, one per line

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "wire_types.h"

namespace {

int usage() {
  std::fputs(
      "usage: pv-wire decode <Type> [--value|--buffered] < input.json\n"
      "       pv-wire types\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view cmd = argv[1];
  if (cmd == "types" && argc == 2) {
    for (const auto& t : pv::wire::all_types()) std::printf("%.*s\n", static_cast<int>(t.name.size()), t.name.data());
    return 0;
  }
  if (cmd != "decode" || argc < 3 || argc > 4) return usage();
  pv::wire::Mode mode = pv::wire::Mode::frame;
  if (argc == 4) {
    std::string_view flag = argv[3];
    if (flag == "--value") {
      mode = pv::wire::Mode::value;
    } else if (flag == "--buffered") {
      mode = pv::wire::Mode::buffered;
    } else {
      return usage();
    }
  }
  std::string_view name = argv[2];
  const pv::wire::WireType* type = nullptr;
  for (const auto& t : pv::wire::all_types()) {
    if (t.name == name) type = &t;
  }
  if (type == nullptr) {
    std::fprintf(stderr, "pv-wire: unknown type %s (see `pv-wire types`)\n", argv[2]);
    return 2;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto r = type->decode(input, mode);
  if (!r) {
    std::printf("ERR %s\n", r.error().to_string().c_str());
    return 1;
  }
  std::printf("OK %s\n", r->c_str());
  return 0;
}
