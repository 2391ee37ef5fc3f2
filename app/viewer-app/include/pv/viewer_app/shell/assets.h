#pragma once
// The front end compiled into the executable: a table of Brotli-compressed files keyed by their
// path ("/index.html", "/_app/immutable/entry/app.C3TFZ3UU.js") with a perfect-hash index, the
// SHA-256 hashes of its scripts, and the lookup by which the pv:// scheme serves a request path.
//
// The table is written by the build (tools/pv-assets) as constant data: nothing runs at start, a
// lookup hashes the key once and compares one candidate, and every served file is decompressed
// into a fresh buffer.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pv/base/error.h"

namespace pv::viewer_app::shell {

struct AssetEntry {
  std::string_view key;      // "/" followed by the path inside the build output
  std::string_view content;  // the Brotli-compressed bytes
};

// Displacement of one bucket of the perfect hash.
struct AssetDisplacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

struct AssetTable {
  std::uint64_t seed = 0;
  std::span<const AssetDisplacement> displacements;  // one per bucket
  std::span<const AssetEntry> entries;               // slot order
  // "'sha256-<base64>'" for every file whose path ends in ".js", in key order.
  std::span<const std::string_view> script_hashes;
  // The same for the text of every inline script of the HTML pages (the page's start-up script).
  std::span<const std::string_view> inline_script_hashes;

  // The entry for `key` (with its leading "/"), or null.
  [[nodiscard]] const AssetEntry* find(std::string_view key) const;
};

// The hash the generator and the lookup share: 64 bits of `key` under `seed`.
std::uint64_t asset_hash(std::uint64_t seed, std::string_view key);
// Where a key lands: its bucket, and the slot for a bucket's displacement.
struct AssetHashParts {
  std::uint32_t bucket_hash;
  std::uint32_t f1;
  std::uint32_t f2;
};
AssetHashParts asset_hash_parts(std::uint64_t hash);
inline std::uint32_t asset_slot(const AssetHashParts& h, AssetDisplacement d, std::uint32_t slots) {
  return (h.f1 + d.d1 * h.f2 + d.d2) % slots;
}

// A served file.
struct ServedAsset {
  std::string key;  // the entry that answered, without its leading "/"
  std::vector<std::uint8_t> bytes;
  std::string mime_type;
};

// Serves a request path: one trailing "/" removed, percent escapes decoded (bytes that are not
// UTF-8 become U+FFFD), the empty path is "index.html", otherwise the leading "/" goes; then the
// path, the path + ".html", the path + "/index.html" and "index.html" are tried in that order.
// Fails with "asset not found: {path}" when none exists, or when the content does not decompress.
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// The path of a request as the lookup's first step makes it (before the candidates are tried).
std::string normalize_asset_path(std::string_view request_path);

// Percent-decoding of a URL path: "%" and two hex digits become that byte, any other "%" stays; the
// result is read as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The MIME type of a served file: by the name's extension, and by the content where the extension
// says nothing ("application/octet-stream" when neither does).
std::string_view asset_mime_type(std::string_view path, std::span<const std::uint8_t> content);

// The content-security policy the shell sends with every HTML page it serves: scripts only from
// the application's origin and the table's hashes (no eval, no inline handlers, no script the
// table does not hold), connections only to the application's origin, the conductor's origin and
// the loopback frame server at its port (none when the port is 0: the server is not running), no
// plugins, no framing in either direction, no form posts. Styles may be inline (the components set
// style attributes); pictures may be data: and blob: URLs (cursor and clipboard pictures made in
// the page).
std::string page_content_security_policy(const AssetTable& table, std::string_view conductor_origin,
                                         std::uint16_t frame_server_port);

// "scheme://host[:port]" of a URL (its path, query and fragment dropped), or the text unchanged
// when it has no "://".
std::string url_origin(std::string_view url);

// Brotli decompression of a whole buffer.
Result<std::vector<std::uint8_t>> brotli_decompress(std::string_view compressed);

}  // namespace pv::viewer_app::shell
