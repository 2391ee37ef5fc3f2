/*
 * Checks the updater one layer at a time: minisign key and signature parsing and verification,
 * semantic-version ordering, reading an update manifest for one platform, filling endpoint
 * templates and reading the updater's settings. The UpdaterLoopback fixture then runs
 * check_for_update and download_update end to end against a LoopbackHttp server, with packages
 * signed at test time by MinisignTestKey. Counting the server's recorded targets before and after
 * a call shows which requests the updater made, such as whether a package was fetched before its
 * signature was refused.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <numeric>

#include "plugins_test_support.h"
#include "plugins_update_support.h"
#include "pv/viewer_app/plugins/minisign.h"
#include "pv/viewer_app/plugins/updater.h"
#include "pv/viewer_app/shell/app_context.h"

namespace pv::viewer_app::plugins {
namespace {
using testing::LoopbackHttp;
using testing::MinisignTestKey;

// A view over the string's bytes without copying; the string must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Minisign, VerifiesBothAlgorithmsAndRefusesTampering) {
  const MinisignTestKey key;
  const MinisignTestKey other;
  const std::string data = "the update package";
  auto pub = parse_minisign_public_key(key.setting());
  ASSERT_TRUE(pub) << pub.error().to_string();
  EXPECT_TRUE(parse_minisign_public_key(key.public_file())) << "the file text itself is accepted too";

  // Each mode is verified against the data and against data differing in its last letter; the 'D'
  // or 'd' record byte must come back as the prehashed flag.
  for (bool prehashed : {true, false}) {
    auto sig = parse_minisign_signature(key.sign_file(data, prehashed));
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->prehashed, prehashed);
    EXPECT_TRUE(verify_minisign(*pub, *sig, bytes_of(data))) << "prehashed=" << prehashed;
    EXPECT_EQ(verify_minisign(*pub, *sig, bytes_of("the update packagE")).error().to_string(),
              "signature does not match the data");
  }
  // The signature record stays intact but the trusted comment is replaced after parsing, so only
  // the global signature over signature plus comment can catch it.
  auto forged_comment = parse_minisign_signature(key.sign_file(data));
  forged_comment->trusted_comment = "timestamp:2 file:other";
  EXPECT_EQ(verify_minisign(*pub, *forged_comment, bytes_of(data)).error().to_string(),
            "trusted comment signature does not match");
  // A signature by a second key is refused with a message of its own, not the data-mismatch one.
  auto foreign = parse_minisign_signature(other.sign_file(data));
  auto refused = verify_minisign(*pub, *foreign, bytes_of(data));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("signature was made with another key"));

  // Empty text, text outside the base64 alphabet and one well-formed base64 string must each be
  // refused by both parsers.
  for (const char* junk : {"", "not base64 at all!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKYWJj"}) {
    EXPECT_FALSE(parse_minisign_signature(junk)) << junk;
    EXPECT_FALSE(parse_minisign_public_key(junk)) << junk;
  }
}

// The real minisign tool's files read and verify here.
TEST(Minisign, AcceptsTheMinisignToolsFiles) {
  testing::TempTree tree;
  const std::string dir = tree.str();
  // -W makes the secret key without a password so the tool runs unattended; the signature lands in
  // pkg.minisig beside the package, under the given trusted comment.
  const std::string cmd = "cd '" + dir + "' && minisign -G -W -p k.pub -s k.key >/dev/null 2>&1 && " +
                          "printf 'package bytes' > pkg && minisign -S -s k.key -m pkg -t 'trusted text' >/dev/null 2>&1";
  // The skip comes before the command runs, so machines without the tool skip rather than fail.
  if (std::system("command -v minisign >/dev/null") != 0) GTEST_SKIP() << "minisign is not installed";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto pub = parse_minisign_public_key(tree.read("k.pub"));
  auto sig = parse_minisign_signature(tree.read("pkg.minisig"));
  ASSERT_TRUE(pub && sig);
  EXPECT_EQ(sig->trusted_comment, "trusted text");
  EXPECT_TRUE(verify_minisign(*pub, *sig, bytes_of("package bytes")));
  EXPECT_FALSE(verify_minisign(*pub, *sig, bytes_of("package bytez")));
}

TEST(Minisign, TheApplicationsKeyReads) {
  auto key = parse_minisign_public_key(shell::updater_public_key);
  ASSERT_TRUE(key) << key.error().to_string();
  EXPECT_EQ(shell::updater_public_key.size(), 152U);
}

TEST(Version, ParsesAndOrdersSemanticVersions) {
  // Semantic-versioning order: a pre-release sorts before its release, numeric identifiers compare
  // as numbers (beta.2 before beta.11), numeric before alphanumeric (alpha.1 before alpha.beta), a
  // prefix before a longer list (alpha before alpha.1), and 0.10.0 after 0.7.2.
  const char* ascending[] = {"0.7.0", "0.7.1-alpha", "0.7.1-alpha.1", "0.7.1-alpha.beta", "0.7.1-beta.2",
                             "0.7.1-beta.11", "0.7.1-rc.1", "0.7.1", "0.7.2", "0.10.0", "1.0.0"};
  // Both directions of each adjacent pair are checked along the whole list.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = Version::parse(ascending[i]);
    auto b = Version::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i];
    EXPECT_LT(compare_versions(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(compare_versions(*b, *a), 0);
  }
  // A leading v and build metadata are dropped before comparing, so v0.7.1+build.5 equals 0.7.1.
  EXPECT_EQ(compare_versions(*Version::parse("v0.7.1+build.5"), *Version::parse("0.7.1")), 0);
  // Refused: too few or too many parts, a leading zero, a non-numeric part, an empty pre-release
  // or identifier, and a leading hyphen.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "-1.2.3"}) {
    EXPECT_FALSE(Version::parse(bad)) << bad;
  }
}

TEST(Manifest, ReadsPlatformEntryAndComparesVersions) {
  const std::string manifest = R"({"version":"0.8.0","notes":"Fixes","pub_date":"2026-12-01T10:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://u/p.tar.gz","signature":"SIG"},
                 "windows-x86_64":{"url":"https://u/p.msi","signature":"W"}}})";
  // The outer result is the reading outcome; the inner optional holds an offer only when the
  // manifest's version is newer than the current one.
  auto offer = read_update_manifest(manifest, "linux-x86_64", "0.7.1");
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->version, "0.8.0");
  EXPECT_EQ((*offer)->current_version, "0.7.1");
  EXPECT_EQ((*offer)->url, "https://u/p.tar.gz");
  EXPECT_EQ((*offer)->signature, "SIG");
  EXPECT_EQ((*offer)->body, "Fixes");
  EXPECT_EQ((*offer)->date, "2026-12-01T10:00:00Z");
  EXPECT_EQ((*offer)->raw_json, manifest);

  // Same and older versions succeed with an empty offer rather than an error.
  EXPECT_FALSE(*read_update_manifest(manifest, "linux-x86_64", "0.8.0")) << "same version: no update";
  EXPECT_FALSE(*read_update_manifest(manifest, "linux-x86_64", "0.9.0")) << "older: no update";
  // Without platforms, url and signature are read from the top level.
  auto flat = read_update_manifest(R"({"version":"1.0.0","url":"https://u/f","signature":"S"})", "linux-x86_64",
                                   "0.7.1");
  ASSERT_TRUE(flat && *flat);
  EXPECT_EQ((*flat)->url, "https://u/f");

  struct Bad {
    const char* json;
    const char* error;
  } const bad[] = {
      {R"({"version":"0.8.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "read update manifest: no entry for platform linux-x86_64"},
      {R"({"version":"0.8.0","platforms":{"linux-x86_64":{"url":"u"}}})",
       "read update manifest: the entry for linux-x86_64 lacks `url` or `signature`"},
      {R"({"notes":"x"})", "read update manifest: missing `version`"},
      {R"({"version":"eight"})", "read update manifest: invalid version eight"},
      {R"([1,2])", "read update manifest: not a JSON object"},
  };
  for (const auto& b : bad) {
    auto r = read_update_manifest(b.json, "linux-x86_64", "0.7.1");
    ASSERT_FALSE(r) << b.json;
    EXPECT_EQ(r.error().to_string(), b.error);
  }
  // Unparseable JSON only has to fail; its message is not pinned.
  EXPECT_FALSE(read_update_manifest("{", "linux-x86_64", "0.7.1"));
}

TEST(Updater, FillsEndpointAndReadsSettings) {
  // Every placeholder is replaced, the query string included: {{target}} by linux, {{arch}} by
  // x86_64, {{current_version}} by 0.7.1 and {{bundle_type}} by deb.
  EXPECT_EQ(fill_endpoint("https://c.example/api/v1/updates/viewer/{{target}}-{{arch}}.json?v={{current_version}}&b="
                          "{{bundle_type}}",
                          "linux", "x86_64", "0.7.1", "deb"),
            "https://c.example/api/v1/updates/viewer/linux-x86_64.json?v=0.7.1&b=deb");
  // The target is pinned to linux, so this test expects to run there; the architecture only has to
  // be non-empty.
  EXPECT_EQ(update_target(), "linux");
  EXPECT_FALSE(update_arch().empty());
  auto cfg = read_updater_config(json::Value(json::Object{{"endpoints", json::Array{"https://e"}}, {"pubkey", "K"}}));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->endpoints, std::vector<std::string>{"https://e"});
  // Both endpoints and pubkey are required; leaving out either makes reading fail.
  EXPECT_FALSE(read_updater_config(json::Value(json::Object{{"pubkey", "K"}})));
  EXPECT_FALSE(read_updater_config(json::Value(json::Object{{"endpoints", json::Array{"https://e"}}})));
}

class UpdaterLoopback : public ::testing::Test {
 protected:
  // Serves a manifest for the running platform whose single entry points back at this server's
  // package path, with the signature text placed as given.
  void serve_manifest(std::string_view signature, std::string version = "0.8.0") {
    const std::string platform = std::string(update_target()) + "-" + std::string(update_arch());
    server.route("/api/v1/updates/viewer/" + platform + ".json",
                 {200, R"({"version":")" + version + R"(","notes":"n","pub_date":"2026-12-01T00:00:00Z",)" +
                           R"("platforms":{")" + platform + R"(":{"url":")" + server.origin() +
                           R"(/pkg/update.tar.gz","signature":")" + std::string(signature) + R"("}}})"});
    server.route("/pkg/update.tar.gz", {200, package});
  }
  UpdaterConfig config() const {
    // The endpoint keeps its {{target}}-{{arch}} placeholders for check_for_update to fill, and
    // the key is given in its settings form.
    return {{server.origin() + "/api/v1/updates/viewer/{{target}}-{{arch}}.json"}, key.setting()};
  }

  MinisignTestKey key;
  LoopbackHttp server;
  std::string package = std::string(300'000, 'p') + "end";
};

TEST_F(UpdaterLoopback, CheckAddressesTheFilledEndpointAndOffersNewerVersion) {
  serve_manifest(key.sign_for_manifest(package));
  auto offer = check_for_update(config(), "0.7.1", "deb");
  ASSERT_TRUE(offer) << offer.error().to_string();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "0.8.0");
  const std::string expected_path =
      "/api/v1/updates/viewer/" + std::string(update_target()) + "-" + std::string(update_arch()) + ".json";
  // Exactly one request, to the filled path: checking does not fetch the package.
  EXPECT_EQ(server.targets(), std::vector<std::string>{expected_path});

  serve_manifest(key.sign_for_manifest(package), "0.7.1");
  EXPECT_FALSE(*check_for_update(config(), "0.7.1", "deb")) << "the running version is not an update";
}

TEST_F(UpdaterLoopback, EndpointsAreTriedInTurn) {
  serve_manifest(key.sign_for_manifest(package));
  server.route("/broken.json", {500, "oops"});
  server.route("/none.json", {204, ""});
  UpdaterConfig cfg = config();
  // The broken endpoint is tried first; its failure passes the turn to the working one.
  cfg.endpoints.insert(cfg.endpoints.begin(), server.origin() + "/broken.json");
  auto offer = check_for_update(cfg, "0.7.1", "deb");
  ASSERT_TRUE(offer && *offer) << "a failing endpoint passes the turn to the next";

  cfg.endpoints = {server.origin() + "/none.json"};
  auto none = check_for_update(cfg, "0.7.1", "deb");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "204 means no update";

  cfg.endpoints = {server.origin() + "/broken.json"};
  auto failed = check_for_update(cfg, "0.7.1", "deb");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "check for update at " + server.origin() + "/broken.json: HTTP 500");

  cfg.endpoints = {"http://updates.example.com/x.json"};
  auto insecure = check_for_update(cfg, "0.7.1", "deb");
  ASSERT_FALSE(insecure);
  EXPECT_NE(insecure.error().to_string().find("http://updates.example.com/x.json"), std::string::npos);
  // Four requests in all: broken.json and the manifest on the first check, then none.json, then
  // broken.json again; the plain-http remote endpoint is refused without a request, its message
  // naming the URL.
  EXPECT_EQ(server.targets().size(), 4U) << "nothing was fetched over plain http to a remote name";
}

TEST_F(UpdaterLoopback, DownloadWithGoodSignatureReportsProgress) {
  serve_manifest(key.sign_for_manifest(package));
  auto offer = check_for_update(config(), "0.7.1", "deb");
  ASSERT_TRUE(offer && *offer);
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0;
  int starts = 0;
  // The first callback runs once at the start with the announced total, if any; the second runs
  // per received chunk, so the chunks must sum to the package's 300003 bytes.
  DownloadProgress progress{[&](std::optional<std::uint64_t> n) {
                              ++starts;
                              total = n;
                            },
                            [&](std::uint64_t n) { received += n; }};
  auto bytes = download_update(**offer, key.setting(), progress);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), package);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(total, package.size());
  EXPECT_EQ(received, package.size());
}

TEST_F(UpdaterLoopback, BadMissingAndForeignSignaturesAreRefused) {
  const MinisignTestKey stranger;
  struct Case {
    std::string signature;
    std::string error_start;
    bool fetched;  // whether the package was downloaded before the refusal
  } const cases[] = {
      {key.sign_for_manifest("a different package"), "verify update signature: signature does not match the data", true},
      {"", "verify update signature: signature:", false},
      {stranger.sign_for_manifest(package), "verify update signature: signature was made with another key", true},
  };
  // Each case reroutes the manifest with a new signature, then compares request counts: 2 means
  // manifest and package, 1 means the empty signature was refused before the package was fetched.
  for (const auto& c : cases) {
    serve_manifest(c.signature);
    const auto before = server.targets().size();
    auto offer = check_for_update(config(), "0.7.1", "deb");
    ASSERT_TRUE(offer && *offer);
    auto bytes = download_update(**offer, key.setting(), {});
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().to_string().starts_with(c.error_start)) << bytes.error().to_string();
    EXPECT_EQ(server.targets().size() - before, c.fetched ? 2U : 1U);
  }
  server.route("/pkg/update.tar.gz", {404, "gone"});
  serve_manifest(key.sign_for_manifest(package));
  // serve_manifest routes the package path back to 200, so the 404 must be set after it.
  server.route("/pkg/update.tar.gz", {404, "gone"});
  auto offer = check_for_update(config(), "0.7.1", "deb");
  // A package answered with 404 fails with the download's own error, not a signature error.
  auto missing = download_update(**offer, key.setting(), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("download update: HTTP 404")) << missing.error().to_string();
}

}  // namespace
}  // namespace pv::viewer_app::plugins
