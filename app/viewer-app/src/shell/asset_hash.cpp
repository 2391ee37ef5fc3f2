// The hash of the asset table's index, shared by the build's generator and the lookup.
#include "pv/viewer_app/shell/assets.h"

namespace pv::viewer_app::shell {

namespace {

std::uint64_t mix64(std::uint64_t z) {
  // The splitmix64 finaliser: every input bit reaches every output bit.
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

std::uint64_t asset_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ mix64(seed);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return mix64(h ^ key.size());
}

AssetHashParts asset_hash_parts(std::uint64_t hash) {
  const std::uint64_t second = mix64(hash);
  return AssetHashParts{static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(hash),
                        static_cast<std::uint32_t>(second)};
}

}  // namespace pv::viewer_app::shell
