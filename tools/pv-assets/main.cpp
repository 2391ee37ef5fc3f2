// pv-assets: compiles a folder (the front end's build output) into a C++ source holding the asset
// table: every file Brotli-compressed, a perfect-hash index over the keys, and the SHA-256 hash of
// every script.
//
//   pv-assets <input folder> <output .cpp> <function name> [--quality N]
//
// The output defines `const pv::viewer_app::shell::AssetTable& <function name>()` in namespace
// pv::viewer_app::shell::generated. Files are read in path order, so the same input gives the same
// output.

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pv/viewer_app/shell/assets.h"

namespace fs = std::filesystem;
namespace shell = pv::viewer_app::shell;

namespace {

struct File {
  std::string key;         // "/" + relative path
  std::string compressed;  // Brotli
  std::string sha256_b64;  // of the plain bytes
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string compress(const std::string& plain, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// The text of every script element of an HTML page that has no src attribute: what a page's
// policy must list by hash for the page's own start-up script to run. The page is our own build
// output, so plain tag matching suffices (no comments or CDATA around scripts).
std::vector<std::string> inline_scripts(const std::string& html) {
  std::string lower(html);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  std::vector<std::string> scripts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = lower.find("<script", at);
    if (open == std::string::npos) break;
    const std::size_t tag_end = lower.find('>', open);
    if (tag_end == std::string::npos) break;
    const std::size_t close = lower.find("</script", tag_end);
    if (close == std::string::npos) break;
    const std::string tag = lower.substr(open, tag_end - open);
    const bool external = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                          tag.find("\nsrc=") != std::string::npos;
    if (!external) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return scripts;
}

std::string sha256_base64(const std::string& plain) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(plain.data(), plain.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("sha256 failed");
  }
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Hash and displace: keys fall into buckets; the largest buckets are placed first, each with the
// first displacement pair that puts all of its keys into free slots.
struct Index {
  std::uint64_t seed = 0;
  std::vector<shell::AssetDisplacement> displacements;
  std::vector<std::size_t> slot_of;  // file index -> slot
};

std::optional<Index> try_build(const std::vector<File>& files, std::uint64_t seed) {
  const auto n = static_cast<std::uint32_t>(files.size());
  const std::uint32_t buckets = std::max<std::uint32_t>(1, (n + 3) / 4);
  std::vector<shell::AssetHashParts> parts;
  for (const auto& f : files) parts.push_back(shell::asset_hash_parts(shell::asset_hash(seed, f.key)));
  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < files.size(); ++i) members[parts[i].bucket_hash % buckets].push_back(i);
  std::vector<std::uint32_t> order(buckets);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return members[a].size() > members[b].size(); });

  Index index{seed, std::vector<shell::AssetDisplacement>(buckets, {0, 0}), std::vector<std::size_t>(files.size())};
  std::vector<bool> taken(n, false);
  for (std::uint32_t b : order) {
    if (members[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        std::vector<std::uint32_t> slots;
        bool ok = true;
        for (std::size_t i : members[b]) {
          const std::uint32_t s = shell::asset_slot(parts[i], {d1, d2}, n);
          if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
            ok = false;
            break;
          }
          slots.push_back(s);
        }
        if (!ok) continue;
        for (std::size_t k = 0; k < slots.size(); ++k) {
          taken[slots[k]] = true;
          index.slot_of[members[b][k]] = slots[k];
        }
        index.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return index;
}

// A C++ string literal for arbitrary bytes: printable ASCII as is, everything else as a three-digit
// octal escape (which never swallows a following digit).
void append_literal(std::ostream& out, const std::string& bytes) {
  std::size_t column = 0;
  out << '"';
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      ++column;
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out << esc;
      column += 4;
    }
  }
  out << '"';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: pv-assets <input folder> <output .cpp> <function name> [--quality N]\n";
    return 2;
  }
  const fs::path input = argv[1];
  const fs::path output = argv[2];
  const std::string function = argv[3];
  int quality = 9;
  for (int i = 4; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--quality") quality = std::stoi(argv[i + 1]);
  }
  try {
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(input)) {
      if (e.is_regular_file()) paths.push_back(e.path());
    }
    std::sort(paths.begin(), paths.end());
    std::vector<File> files;
    for (const auto& p : paths) {
      const std::string plain = read_file(p);
      files.push_back(File{"/" + fs::relative(p, input).generic_string(), compress(plain, quality), sha256_base64(plain)});
    }
    if (files.empty()) throw std::runtime_error("no files in " + input.string());

    std::optional<Index> index;
    std::mt19937_64 seeds(0x5eed);
    for (int attempt = 0; attempt < 1000 && !index; ++attempt) index = try_build(files, seeds());
    if (!index) throw std::runtime_error("no perfect hash found");

    std::vector<std::size_t> by_slot(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) by_slot[index->slot_of[i]] = i;

    std::ostringstream out;
    out << "// Generated by pv-assets from the front end's build output. Do not edit.\n"
        << "#include \"pv/viewer_app/shell/assets.h\"\n\n"
        << "namespace pv::viewer_app::shell::generated {\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      out << "constexpr char content_" << i << "[] =\n    ";
      append_literal(out, files[i].compressed);
      out << ";\n";
    }
    out << "\nconstexpr AssetEntry entries[] = {\n";
    for (std::size_t slot : by_slot) {
      out << "    {";
      append_literal(out, files[slot].key);
      out << ", {content_" << slot << ", " << files[slot].compressed.size() << "}},\n";
    }
    out << "};\n\nconstexpr AssetDisplacement displacements[] = {\n";
    for (const auto& d : index->displacements) out << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
    out << "};\n\n";
    std::vector<std::string> hashes;
    std::vector<std::string> inline_hashes;
    for (std::size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      if (f.key.ends_with(".js")) hashes.push_back("'sha256-" + f.sha256_b64 + "'");
      if (f.key.ends_with(".html")) {
        for (const auto& script : inline_scripts(read_file(paths[i]))) {
          const std::string h = "'sha256-" + sha256_base64(script) + "'";
          if (std::find(inline_hashes.begin(), inline_hashes.end(), h) == inline_hashes.end())
            inline_hashes.push_back(h);
        }
      }
    }
    auto write_list = [&out](const char* name, const std::vector<std::string>& list) {
      out << "constexpr std::string_view " << name << "[] = {\n";
      for (const auto& h : list) out << "    \"" << h << "\",\n";
      if (list.empty()) out << "    \"\",\n";
      out << "};\n";
    };
    write_list("script_hashes", hashes);
    write_list("inline_script_hashes", inline_hashes);
    out << "\n}  // namespace\n\n"
        << "const AssetTable& " << function << "() {\n"
        << "  static constexpr AssetTable table{" << index->seed << "ull, displacements, entries,\n"
        << "                                    std::span<const std::string_view>(script_hashes, " << hashes.size()
        << "),\n"
        << "                                    std::span<const std::string_view>(inline_script_hashes, "
        << inline_hashes.size() << ")};\n"
        << "  return table;\n}\n\n}  // namespace pv::viewer_app::shell::generated\n";

    // Written only when it changed, so an unchanged front end does not rebuild the executable.
    const std::string text = out.str();
    std::error_code ec;
    if (fs::exists(output, ec) && read_file(output) == text) return 0;
    fs::create_directories(output.parent_path(), ec);
    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) throw std::runtime_error("cannot write " + output.string());
  } catch (const std::exception& e) {
    std::cerr << "pv-assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
