#pragma once
// File lists in the two clipboard formats of the Linux desktops, as pure text functions:
//   text/uri-list                 one URI per line, CRLF after each (RFC 2483); '#' lines are comments
//   x-special/gnome-copied-files  "copy" (or "cut"), then one URI per line, LF-separated
// Paths become file: URIs with every byte outside the unreserved set percent-encoded, and back.

#include <string>
#include <string_view>
#include <vector>

#include "pv/base/error.h"

namespace pv::clipboard {

// The file: URI of each path, in order. Error "not an absolute path: {path}" for the first path
// that does not start with '/' (relative paths mean nothing to the program that pastes them).
Result<std::vector<std::string>> file_uris(const std::vector<std::string>& paths);

std::string uri_list_text(const std::vector<std::string>& uris);
std::string gnome_copied_files_text(const std::vector<std::string>& uris);

// The URIs of either format, in order, without comments, blank lines or the leading verb.
std::vector<std::string> parse_uri_list(std::string_view text);
std::vector<std::string> parse_gnome_copied_files(std::string_view text);

// The local path of each file: URI, in order, as UTF-8 text (bytes that are not valid UTF-8 become
// U+FFFD); other URIs, and those that do not decode, are left out.
std::vector<std::string> paths_from_uris(const std::vector<std::string>& uris);

}  // namespace pv::clipboard
