#pragma once
// The updater's work: filling the endpoint's placeholders, reading the update manifest, comparing
// versions, downloading the package with progress, and verifying its minisign signature with the
// configured public key. On Linux nothing is installed: the system's package manager installs
// updates, so an install step ends with updates_by_package_manager_text once the download has
// verified.
//
// The HTTP calls are BLOCKING (run them on the blocking pool). Addresses follow the conductor's
// transport rule: https, or plain http to a loopback name for local testing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pv/base/error.h"
#include "pv/json/value.h"

namespace pv::viewer_app::plugins {

inline constexpr std::string_view updates_by_package_manager_text =
    "updates are installed by the system's package manager";

// The updater's settings: {"endpoints": [url, ...], "pubkey": base64 of the minisign key file}.
struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};
Result<UpdaterConfig> read_updater_config(const json::Value& settings);

// Our names for this system and processor: "linux", and "x86_64", "aarch64", "armv7", "i686" or
// "riscv64".
std::string_view update_target();
std::string_view update_arch();

// The endpoint with "{{target}}", "{{arch}}", "{{current_version}}" and "{{bundle_type}}" replaced.
std::string fill_endpoint(std::string_view endpoint, std::string_view target, std::string_view arch,
                          std::string_view current_version, std::string_view bundle_type);

// A semantic version: major.minor.patch, an optional pre-release after "-" and build after "+"
// (ignored when comparing). A leading "v" is accepted.
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers
  static Result<Version> parse(std::string_view text);
};
// <0, 0, >0 in semantic-version precedence.
int compare_versions(const Version& a, const Version& b);

// What the manifest offers for this platform.
struct UpdateOffer {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;  // the manifest's pub_date, as given
  std::optional<std::string> body;  // the release notes
  std::string url;                  // the package's address
  std::string signature;            // the package's minisign signature (text or base64 of it)
  std::string raw_json;             // the whole manifest
};

// Reads a manifest: {"version", "notes"?, "pub_date"?, "platforms": {"<target>-<arch>": {"url",
// "signature"}}}, or the flat form with "url" and "signature" beside "version". Returns the offer
// when its version is newer than `current_version`, nullopt when it is not.
Result<std::optional<UpdateOffer>> read_update_manifest(std::string_view manifest_json, std::string_view platform_key,
                                                        std::string_view current_version);

struct HttpOptions {
  std::stop_token stop;
  std::chrono::milliseconds connect_timeout{15'000};
};

// Asks each endpoint in turn (placeholders filled) and returns the first answer's offer: a 204
// answer means no update; any other status outside 200-299 or a transport failure moves on to the
// next endpoint, and when every one failed the last failure is returned.
Result<std::optional<UpdateOffer>> check_for_update(const UpdaterConfig& config, std::string_view current_version,
                                                    std::string_view bundle_type, const HttpOptions& options = {});

// Progress of a download: the total when the answer announced one, then every received chunk.
struct DownloadProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::uint64_t chunk_length)> chunk;
};

// The largest package the updater downloads.
inline constexpr std::uint64_t max_update_size = 512ULL * 1024 * 1024;

// Downloads the offer's package and verifies its signature with the configured key before
// returning it. Errors name the step: "download update: ...", "verify update signature: ...".
Result<std::vector<std::uint8_t>> download_update(const UpdateOffer& offer, std::string_view pubkey,
                                                  const DownloadProgress& progress, const HttpOptions& options = {});

}  // namespace pv::viewer_app::plugins
