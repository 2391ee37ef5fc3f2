/*
 * Pure conversions built on GLib: file_uris and paths_from_uris turn absolute paths into file:
 * URIs and back, the text functions join URIs into the two clipboard formats, and the parse
 * functions split such text back through split_lines.
 */
#include "pv/clipboard/file_list.h"

#include <glib.h>

#include <memory>

namespace pv::clipboard {

namespace {

// Lets unique_ptr free GLib-allocated strings with g_free, including on early returns.
struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

// Splits on LF and drops one CR before it, so CRLF and LF text both work. A final line end adds no
// empty line, but inner blank lines stay: "a\r\n\r\nb" gives a, empty, b.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> file_uris(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    // A path containing a NUL is refused because c_str() would cut it short and name a different
    // file.
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
      return fail("not an absolute path: " + path);
    }
    GError* error = nullptr;
    GString_ uri(g_filename_to_uri(path.c_str(), nullptr, &error));
    if (!uri) {
      std::string text = error != nullptr ? error->message : "cannot make a URI";
      g_clear_error(&error);
      return fail(std::move(text));
    }
    out.emplace_back(uri.get());
  }
  return out;
}

std::string uri_list_text(const std::vector<std::string>& uris) {
  std::string out;
  for (const auto& uri : uris) {
    out += uri;
    out += "\r\n";
  }
  return out;
}

std::string gnome_copied_files_text(const std::vector<std::string>& uris) {
  std::string out = "copy";
  for (const auto& uri : uris) {
    out += '\n';
    out += uri;
  }
  return out;
}

std::vector<std::string> parse_uri_list(std::string_view text) {
  std::vector<std::string> out;
  for (auto& line : split_lines(text)) {
    if (line.empty() || line.front() == '#') continue;
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> parse_gnome_copied_files(std::string_view text) {
  auto lines = split_lines(text);
  std::vector<std::string> out;
  // Starts at 1 to skip the verb line, whatever verb it holds.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].empty()) out.push_back(std::move(lines[i]));
  }
  return out;
}

std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const auto& uri : uris) {
    gchar* host_name = nullptr;
    GString_ path(g_filename_from_uri(uri.c_str(), &host_name, nullptr));
    GString_ host(host_name);
    // g_filename_from_uri gives no path for non-file URIs, so those are skipped along with empty
    // paths.
    if (!path || *path == '\0') continue;
    // A file on another machine is no path here.
    if (host && std::string_view(host.get()) != "localhost") continue;
    GString_ valid(g_utf8_make_valid(path.get(), -1));
    out.emplace_back(valid.get());
  }
  return out;
}

}  // namespace pv::clipboard
