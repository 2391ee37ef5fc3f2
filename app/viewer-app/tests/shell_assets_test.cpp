// The embedded asset table: the lookup rules, the MIME types, the perfect-hash index and the
// script hashes, over a table the build makes from tests/shell_web.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pv/viewer_app/shell/assets.h"

namespace pv::viewer_app::shell::generated {
// Both tables are built from the test web folder; the second is built without the index page.
const AssetTable& shell_test_assets();
const AssetTable& shell_test_assets_without_index();
}  // namespace pv::viewer_app::shell::generated

namespace pv::viewer_app::shell {
namespace {

const AssetTable& table() { return generated::shell_test_assets(); }

std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(AssetLookup, RequestPathsFindTheirFileOrFallBackToThePage) {
  struct Case {
    std::string request;
    std::string served;  // the key that answered, without "/"
  };
  // One trailing "/" is removed and percent escapes are decoded. The lookup tries the path as is,
  // then with ".html", then with "/index.html". Anything still unknown falls back to index.html.
  const Case cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/about", "about.html"},            // + ".html"
      {"/about/", "about.html"},           // one trailing "/" goes first
      {"/about.html", "about.html"},
      {"/docs", "docs/index.html"},        // + "/index.html"
      {"/docs/", "docs/index.html"},
      {"/app/devices", "index.html"},      // client-side routes
      {"/app/admin/audit", "index.html"},
      {"/app/sessions/0f8c2d1e-7a", "index.html"},
      {"/_app/immutable/chunks/missing.js", "index.html"},  // unknown scripts too
      {"/_app/immutable/chunks/shared.js", "_app/immutable/chunks/shared.js"},
      {"/with%20space.txt", "with space.txt"},              // percent escapes decoded first
      {"/%E2%9C%93.txt", "\xE2\x9C\x93.txt"},
      {"/%e2%9c%93.txt", "\xE2\x9C\x93.txt"},
      {"/style.css", "style.css"},
      {"style.css", "style.css"},
      {"/style.css//", "index.html"},  // only one trailing "/" is removed
  };
  // ASSERT stops at the first request that serves nothing at all, since served is not usable then.
  for (const auto& c : cases) {
    auto served = serve_asset(table(), c.request);
    ASSERT_TRUE(served) << c.request << ": " << served.error().to_string();
    EXPECT_EQ(served->key, c.served) << c.request;
  }
}

TEST(AssetLookup, ServesThePlainBytes) {
  // Entries are stored brotli-compressed, as the hash test below shows, and serve_asset hands back
  // the decompressed bytes with a MIME type.
  auto page = serve_asset(table(), "/about");
  ASSERT_TRUE(page);
  EXPECT_EQ(text_of(page->bytes), "<!doctype html><title>about</title><p>about page</p>\n");
  EXPECT_EQ(page->mime_type, "text/html");
  auto spaced = serve_asset(table(), "/with%20space.txt");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(text_of(spaced->bytes), "a file whose name has a space\n");
}

TEST(AssetLookup, WithoutAPageToFallBackOnAMissingPathFails) {
  // With no index.html in the table, a miss fails. The error names the decoded key with its
  // slashes trimmed, and "/" names index.html.
  const auto& bare = generated::shell_test_assets_without_index();
  EXPECT_TRUE(serve_asset(bare, "/only.txt"));
  for (const auto& [request, text] : std::vector<std::pair<std::string, std::string>>{
           {"/missing", "asset not found: missing"},
           {"/", "asset not found: index.html"},
           {"/a%20b/", "asset not found: a b"},
       }) {
    auto served = serve_asset(bare, request);
    ASSERT_FALSE(served) << request;
    EXPECT_EQ(served.error().to_string(), text);
  }
}

// Invalid escapes stay as typed. Decoded bytes that are not valid UTF-8 become U+FFFD, one per
// rejected byte or one per truncated sequence.
TEST(AssetLookup, PercentDecodingKeepsStrayPercentsAndReplacesBytesThatAreNotUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a%20b", "a b"},
      {"a%2Fb", "a/b"},
      {"100%", "100%"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"%ff", "\xEF\xBF\xBD"},
      {"%e2%9c", "\xEF\xBF\xBD"},              // a truncated sequence is one replacement
      {"%e2%9c%93", "\xE2\x9C\x93"},
      {"%c0%af", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong forms are not UTF-8
      {"%ed%a0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // nor are surrogates
      {"x%00y", std::string("x\0y", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode_lossy(c.in), c.out) << c.in;
}

TEST(AssetMime, ByExtensionThenByContent) {
  // The first eight bytes are the PNG signature, which sniffing recognises.
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
  const std::vector<std::uint8_t> html = {' ', '\n', '<', '!', 'D', 'O', 'C', 'T', 'Y', 'P', 'E', ' ',
                                          'h', 't', 'm', 'l', '>'};
  const std::vector<std::uint8_t> none = {'h', 'e', 'l', 'l', 'o'};
  struct Case {
    std::string path;
    const std::vector<std::uint8_t>* content;
    std::string mime;
  };
  // The extension decides first, case-insensitively, as with "logo.SVG". An unknown or absent
  // extension falls to the content, and a dot in a folder name is no extension.
  const Case cases[] = {
      {"index.html", &none, "text/html"},
      {"_app/immutable/entry/app.C3TFZ3UU.js", &none, "text/javascript"},
      {"module.mjs", &none, "text/javascript"},
      {"_app/immutable/assets/0.AbCd1234.css", &none, "text/css"},
      {"_app/version.json", &none, "application/json"},
      {"favicon.png", &none, "image/png"},
      {"logo.SVG", &none, "image/svg+xml"},
      {"font.woff2", &none, "font/woff2"},
      {"photo.jpeg", &none, "image/jpeg"},
      {"decoder.wasm", &none, "application/wasm"},
      {"icon.ico", &none, "image/vnd.microsoft.icon"},
      {"picture", &png, "image/png"},          // no extension: the content decides
      {"page", &html, "text/html"},
      {"archive.unknownext", &png, "image/png"},
      {"blob", &none, "application/octet-stream"},
      {"dir.d/noext", &none, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_mime_type(c.path, *c.content), c.mime) << c.path;
  auto sniffed = serve_asset(table(), "/picture");
  ASSERT_TRUE(sniffed);
  EXPECT_EQ(sniffed->mime_type, "image/png");
}

// The table has ten entries. find matches stored keys exactly, and those keys start with "/", so
// "index.html" and the request forms serve_asset accepts find nothing.
TEST(AssetTable, EveryKeyIsFoundInOneProbeAndNothingElseIs) {
  ASSERT_EQ(table().entries.size(), 10u);
  for (const auto& entry : table().entries) {
    const AssetEntry* found = table().find(entry.key);
    ASSERT_NE(found, nullptr) << entry.key;
    EXPECT_EQ(found->key, entry.key);
  }
  for (std::string key : {"index.html", "/index.htm", "/about.html/", "/", "", "/docs", "/_app"}) {
    EXPECT_EQ(table().find(key), nullptr) << key;
  }
}

// A SHA-256 digest is 32 bytes, so base64 gives 44 characters; the 64-byte buffer is cut to the
// length EVP_EncodeBlock reports.
std::string sha256_base64(const std::vector<std::uint8_t>& plain) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(plain.data(), plain.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out(64, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, len)));
  return out;
}

// Every ".js" entry is decompressed and hashed; the table must list exactly those, each as
// 'sha256-' plus 44 characters.
TEST(AssetTable, ScriptHashesAreTheDigestsOfThePlainScripts) {
  std::set<std::string> expected;
  for (const auto& entry : table().entries) {
    if (!entry.key.ends_with(".js")) continue;
    auto plain = brotli_decompress(entry.content);
    ASSERT_TRUE(plain) << entry.key;
    expected.insert("'sha256-" + sha256_base64(*plain) + "'");
  }
  std::set<std::string> listed(table().script_hashes.begin(), table().script_hashes.end());
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(listed.size(), 1u);
  for (const auto& h : listed) EXPECT_EQ(h.size(), std::string("'sha256-'").size() + 44) << h;
}

TEST(AssetTable, InlineScriptsOfPagesAreListedByTheirDigest) {
  // csp.html holds one inline script beside an external one; no other page has any.
  const std::string inline_script = "window.pvListedInlineRan = true;";
  const std::vector<std::uint8_t> plain(inline_script.begin(), inline_script.end());
  const std::vector<std::string> listed(table().inline_script_hashes.begin(), table().inline_script_hashes.end());
  EXPECT_EQ(listed, std::vector<std::string>{"'sha256-" + sha256_base64(plain) + "'"});
}

// The policy allows scripts only from 'self' and the listed hashes. connect-src adds the
// conductor's origin and, for a nonzero port, a loopback ws source.
TEST(PagePolicy, ScriptsComeFromTheOriginAndTheListedHashesOnly) {
  std::string scripts = "script-src 'self'";
  for (const auto& h : table().script_hashes) scripts += " " + std::string(h);
  for (const auto& h : table().inline_script_hashes) scripts += " " + std::string(h);
  EXPECT_EQ(
      page_content_security_policy(table(), "https://conductor.example.com/api/", 40123),
      "default-src 'self'; " + scripts +
          "; connect-src 'self' https://conductor.example.com ws://127.0.0.1:40123; style-src 'self' 'unsafe-inline';"
          " img-src 'self' data: blob:; font-src 'self' data:; media-src 'self' data: blob:; worker-src 'self' blob:;"
          " object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'");
  // Nothing in it allows eval or inline handlers.
  const std::string policy = page_content_security_policy(table(), "http://127.0.0.1:18091", 1);
  EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
  // find gives the first occurrence, so the only place 'unsafe-inline' may first appear is right
  // after style-src 'self'.
  EXPECT_EQ(policy.find("'unsafe-inline'"), policy.find("style-src") + std::string("style-src 'self' ").size());
  EXPECT_NE(policy.find("connect-src 'self' http://127.0.0.1:18091 ws://127.0.0.1:1;"), std::string::npos);
  // No frame server, no loopback source at all; never a wildcard port.
  EXPECT_NE(page_content_security_policy(table(), "https://c.example", 0).find("connect-src 'self' https://c.example;"),
            std::string::npos);
  // Ports at both ends of the range and zero never produce a wildcard port.
  for (const std::uint16_t port : {0, 1, 65535}) {
    EXPECT_EQ(page_content_security_policy(table(), "https://c.example", port).find(":*"), std::string::npos) << port;
  }
}

TEST(PagePolicy, TheConductorsOriginIsItsSchemeHostAndPort) {
  // The origin drops path, query, fragment and trailing "/", keeps an explicit port and IPv6
  // brackets, and returns a string without a scheme unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"https://conductor.pellwick.invalid", "https://conductor.pellwick.invalid"},
      {"https://conductor.example.com/", "https://conductor.example.com"},
      {"http://127.0.0.1:18091/api/v1?x=1", "http://127.0.0.1:18091"},
      {"http://[::1]:8080#top", "http://[::1]:8080"},
      {"no-scheme", "no-scheme"},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(url_origin(url), origin) << url;
}

// A one-entry table whose only content cannot be decompressed. "/" falls through to index.html,
// and the failed decompression is reported as not found.
TEST(AssetTable, CorruptContentIsReportedAsMissing) {
  static const AssetEntry entries[] = {{"/index.html", "not brotli at all"}};
  static const AssetDisplacement displacements[] = {{0, 0}};
  const AssetTable broken{0, displacements, entries, {}, {}};
  auto served = serve_asset(broken, "/");
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().to_string(), "asset not found: index.html");
}

}  // namespace
}  // namespace pv::viewer_app::shell
