/*
 * Tests the conversion between absolute paths and file URIs, and the two clipboard text forms that
 * carry URI lists.
 */
#include "pv/clipboard/file_list.h"

#include <gtest/gtest.h>

namespace pv::clipboard {
namespace {

TEST(FileList, PathsBecomePercentEncodedFileUrisAndComeBackUnchanged) {
  struct Case {
    std::string path;
    std::string uri;
  };
  // Spaces, '#', '%', a newline and each byte of multi-byte UTF-8 are percent-encoded, while '/'
  // and plain letters stay as they are; every case must decode back to the same path.
  const std::vector<Case> cases = {
      {"/tmp/a.txt", "file:///tmp/a.txt"},
      {"/tmp/b c.txt", "file:///tmp/b%20c.txt"},
      {"/home/ana/Příloha #1.pdf", "file:///home/ana/P%C5%99%C3%ADloha%20%231.pdf"},
      {"/tmp/emoji 😀", "file:///tmp/emoji%20%F0%9F%98%80"},
      {"/tmp/100%\n", "file:///tmp/100%25%0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto uris = file_uris({c.path});
    ASSERT_TRUE(uris) << uris.error().to_string();
    ASSERT_EQ(uris->size(), 1u);
    EXPECT_EQ((*uris)[0], c.uri);
    EXPECT_EQ(paths_from_uris(*uris), std::vector<std::string>{c.path});
  }
}

TEST(FileList, ARelativeOrEmptyPathFailsTheWholeList) {
  // One bad entry rejects the whole list, and the error names that entry; '~' is not expanded.
  for (const std::string bad : {"a.txt", "", "./b", "~/c"}) {
    auto uris = file_uris({"/ok", bad});
    ASSERT_FALSE(uris) << bad;
    EXPECT_EQ(uris.error().to_string(), "not an absolute path: " + bad);
  }
}

TEST(FileList, BothFormatsAreWrittenAsTheDesktopsWriteThem) {
  const std::vector<std::string> uris = {"file:///a", "file:///b%20c"};
  // The uri-list form ends every line with CRLF, the last line included. The GNOME form starts
  // with its verb line and joins entries with LF, with no final newline.
  EXPECT_EQ(uri_list_text(uris), "file:///a\r\nfile:///b%20c\r\n");
  EXPECT_EQ(gnome_copied_files_text(uris), "copy\nfile:///a\nfile:///b%20c");
  EXPECT_EQ(gnome_copied_files_text({}), "copy");
  EXPECT_EQ(parse_uri_list(uri_list_text(uris)), uris);
  EXPECT_EQ(parse_gnome_copied_files(gnome_copied_files_text(uris)), uris);
}

// Parsing accepts LF or CRLF, a missing final line break, and either verb.
TEST(FileList, ParsingSkipsCommentsBlankLinesAndTheVerb) {
  EXPECT_EQ(parse_uri_list("# from a file manager\r\nfile:///a\r\n\r\nfile:///b\n"),
            (std::vector<std::string>{"file:///a", "file:///b"}));
  EXPECT_EQ(parse_uri_list("file:///no-line-break"), std::vector<std::string>{"file:///no-line-break"});
  EXPECT_EQ(parse_gnome_copied_files("cut\nfile:///a\n\nfile:///b\n"),
            (std::vector<std::string>{"file:///a", "file:///b"}));
  EXPECT_TRUE(parse_gnome_copied_files("copy").empty());
  EXPECT_TRUE(parse_uri_list("").empty());
}

TEST(FileList, OnlyLocalFileUrisBecomePathsAndBadBytesBecomeReplacementCharacters) {
  // Other schemes, non-URIs and remote hosts are dropped, and localhost counts as local. An
  // escaped byte that is not valid UTF-8 becomes a replacement character.
  EXPECT_EQ(
      paths_from_uris({"https://example.com/a", "file:///x", "not a uri", "file://remote-host/y", "file:///%FFz"}),
      (std::vector<std::string>{"/x", "/\xEF\xBF\xBDz"}));
  EXPECT_EQ(paths_from_uris({"file://localhost/etc/hosts"}), std::vector<std::string>{"/etc/hosts"});
}

}  // namespace
}  // namespace pv::clipboard
