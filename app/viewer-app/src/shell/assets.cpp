/*
 * Serves the page's embedded assets: a request path is trimmed, percent-decoded and repaired to
 * valid UTF-8, looked up in a displacement-hashed table under several candidate keys,
 * Brotli-decompressed and given a MIME type from its extension or its first bytes. A failed lookup
 * falls back to index.html, so unknown routes get the page's entry document. The file also builds
 * the page's content security policy from the table's script hashes, the conductor's origin and
 * the frame server's port.
 */
#include "pv/viewer_app/shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace pv::viewer_app::shell {

namespace {

// Returns -1 for a non-hex character, which makes the decoder keep the '%' literally.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// U+FFFD encoded as UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends `bytes` read as UTF-8, each maximal invalid subpart replaced by U+FFFD (the policy of
// the Unicode standard that browsers and most libraries follow).
void append_utf8_lossy(std::string& out, std::string_view bytes) {
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < bytes.size()) {
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    // The narrowed second-byte ranges reject overlong forms (E0 needs A0 or more, F0 needs 90 or
    // more), UTF-16 surrogates (ED at most 9F) and code points past U+10FFFF (F4 at most 8F).
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    // Stops at the first byte outside its range or at the end of input; k then counts the bytes
    // that formed a valid prefix.
    for (; k <= need && i + k < bytes.size(); ++k) {
      const unsigned char b = byte(i + k);
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) break;
    }
    if (k == need + 1) {
      out.append(bytes.substr(i, need + 1));
      i += need + 1;
    } else {
      out.append(kReplacement);
      i += k;  // the valid prefix is one maximal subpart
    }
  }
}

bool starts_with(std::span<const std::uint8_t> content, std::string_view prefix) {
  return content.size() >= prefix.size() && std::memcmp(content.data(), prefix.data(), prefix.size()) == 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Every key hashes to some slot, so the stored key is compared to reject keys that are not in the
// table; an empty table finds nothing.
const AssetEntry* AssetTable::find(std::string_view key) const {
  if (entries.empty() || displacements.empty()) return nullptr;
  const auto parts = asset_hash_parts(asset_hash(seed, key));
  const auto d = displacements[parts.bucket_hash % displacements.size()];
  const auto& entry = entries[asset_slot(parts, d, static_cast<std::uint32_t>(entries.size()))];
  return entry.key == key ? &entry : nullptr;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two more characters after it; "%4" at the end or "%zz" is copied as is, and
    // decoded bytes such as "%FF" that are not UTF-8 become U+FFFD.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int h = hex_value(text[i + 1]);
      const int l = hex_value(text[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  std::string out;
  out.reserve(bytes.size());
  append_utf8_lossy(out, bytes);
  return out;
}

std::string normalize_asset_path(std::string_view request_path) {
  // One trailing slash is dropped before decoding, so "/docs/" becomes "docs" and "/" becomes the
  // empty path, served as index.html.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode_lossy(request_path);
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

std::string url_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto host_end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, host_end));
}

std::string page_content_security_policy(const AssetTable& table, std::string_view conductor_origin,
                                         std::uint16_t frame_server_port) {
  std::string scripts = "script-src 'self'";
  for (const auto list : {table.script_hashes, table.inline_script_hashes}) {
    for (const std::string_view hash : list) {
      if (!hash.empty()) scripts.append(" ").append(hash);
    }
  }
  std::string connect = "connect-src 'self'";
  if (const std::string origin = url_origin(conductor_origin); !origin.empty()) connect.append(" ").append(origin);
  // By its port alone: a source with a wildcard port would also admit http and https to every
  // loopback port, which the policy's scheme matching lets a ws source do.
  if (frame_server_port != 0) connect.append(" ws://127.0.0.1:").append(std::to_string(frame_server_port));
  return "default-src 'self'; " + scripts + "; " + connect +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:;"
         " media-src 'self' data: blob:; worker-src 'self' blob:; object-src 'none'; base-uri 'none';"
         " form-action 'none'; frame-src 'none'; frame-ancestors 'none'";
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  const std::string path = normalize_asset_path(request_path);
  // For "docs" the keys tried are "/docs", "/docs.html", "/docs/index.html" and then
  // "/index.html".
  const std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                                 std::string("/index.html")};
  for (const auto& key : candidates) {
    const AssetEntry* entry = table.find(key);
    if (entry == nullptr) continue;
    auto plain = brotli_decompress(entry->content);
    // A found entry that fails to decompress ends the request; later candidates are not tried.
    if (!plain) return fail("asset not found: " + path);
    ServedAsset served{key.substr(1), std::move(*plain), {}};
    // The MIME type is taken from the matched key, so a fallback to index.html is typed text/html.
    served.mime_type = asset_mime_type(served.key, served.bytes);
    return served;
  }
  return fail("asset not found: " + path);
}

std::string_view asset_mime_type(std::string_view path, std::span<const std::uint8_t> content) {
  struct ByExtension {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr ByExtension table[] = {
      {"html", "text/html"},          {"htm", "text/html"},
      {"js", "text/javascript"},      {"mjs", "text/javascript"},
      {"css", "text/css"},            {"json", "application/json"},
      {"map", "application/json"},    {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain"},          {"csv", "text/csv"},
      {"xml", "application/xml"},     {"svg", "image/svg+xml"},
      {"png", "image/png"},           {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},         {"gif", "image/gif"},
      {"webp", "image/webp"},         {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"}, {"bmp", "image/bmp"},
      {"woff", "font/woff"},          {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},            {"otf", "font/otf"},
      {"wasm", "application/wasm"},   {"pdf", "application/pdf"},
      {"mp3", "audio/mpeg"},          {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},           {"opus", "audio/ogg"},
      {"mp4", "video/mp4"},           {"webm", "video/webm"},
  };
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // The dot must be in the last path segment and not its last character, so "a.b/file" and "file."
  // fall through to content sniffing; the extension is compared in lower case, so "LOGO.PNG"
  // matches png.
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    const std::string ext = lower(name.substr(dot + 1));
    for (const auto& e : table) {
      if (e.ext == ext) return e.mime;
    }
  }
  // The extension says nothing: look at the first bytes.
  if (starts_with(content, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(content, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with(content, "GIF87a") || starts_with(content, "GIF89a")) return "image/gif";
  if (content.size() >= 12 && starts_with(content, "RIFF") && std::memcmp(content.data() + 8, "WEBP", 4) == 0) {
    return "image/webp";
  }
  if (starts_with(content, "wOF2")) return "font/woff2";
  if (starts_with(content, "wOFF")) return "font/woff";
  if (starts_with(content, "%PDF-")) return "application/pdf";
  // The explicit length keeps the leading NUL byte, which would otherwise end the literal.
  if (starts_with(content, std::string_view("\0asm", 4))) return "application/wasm";
  // Leading whitespace is skipped and at most 15 lower-cased bytes are compared, enough for the
  // 14-character "<!doctype html".
  std::size_t i = 0;
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t' || content[i] == '\r' || content[i] == '\n')) {
    ++i;
  }
  const std::string head = lower(std::string_view(reinterpret_cast<const char*>(content.data()) + i,
                                                  std::min<std::size_t>(content.size() - i, 15)));
  if (head.starts_with("<!doctype html") || head.starts_with("<html") || head.starts_with("<head") ||
      head.starts_with("<body")) {
    return "text/html";
  }
  if (head.starts_with("<svg")) return "image/svg+xml";
  if (head.starts_with("<?xml")) return "application/xml";
  return "application/octet-stream";
}

Result<std::vector<std::uint8_t>> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return fail("brotli decoder could not be created");
  // The buffer starts at four times the input, at least 256 bytes, and doubles whenever the
  // decoder has filled it: 100 input bytes start at 400, then 800, then 1600.
  std::vector<std::uint8_t> out(std::max<std::size_t>(compressed.size() * 4, 256));
  std::size_t avail_in = compressed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t produced = 0;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    if (produced == out.size()) out.resize(out.size() * 2);
    std::size_t avail_out = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    produced = out.size() - avail_out;
  }
  BrotliDecoderDestroyInstance(state);
  // Input that stops early leaves a needs-more-input result and fails, and bytes left over after
  // the stream ends fail too.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return fail("corrupt brotli stream");
  out.resize(produced);
  return out;
}

}  // namespace pv::viewer_app::shell
