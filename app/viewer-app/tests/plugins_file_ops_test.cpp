/*
 * Tests the file layer directly, without the router: OpenFile handles shaped by OpenOptions flags,
 * the whole-file and tree helpers, and LineReader. Each test makes its own TempTree, so its files
 * start absent. Most failures are checked by their exact text, which is the operation, the path
 * and the system's message. pattern_bytes supplies data whose slices can be compared by offset
 * after seeks and partial reads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "plugins_test_support.h"
#include "pv/viewer_app/plugins/file_ops.h"

namespace pv::viewer_app::plugins {
namespace {
namespace fs = std::filesystem;
using testing::pattern_bytes;
using testing::TempTree;

TEST(OpenFile, BinaryRoundTripWithSeekAndPartialReads) {
  TempTree tree;
  const fs::path file = tree.path() / "blob.bin";
  // 300,000 bytes, so every write and read below can be checked against a slice at a known offset.
  const auto data = pattern_bytes(300'000);

  OpenOptions w;
  w.write = w.create = w.truncate = true;
  auto out = OpenFile::open(file, w);
  ASSERT_TRUE(out) << out.error().to_string();
  // Written in uneven pieces, the middle one after seeking past a gap that the next write fills.
  ASSERT_EQ(*(*out)->write(std::span(data).first(1000)), 1000U);
  // Seeking past the end leaves a gap from 1000 to 200,000, which only the write at 157 fills.
  ASSERT_EQ(*(*out)->seek(200'000, SeekFrom::start), 200'000U);
  ASSERT_EQ(*(*out)->write(std::span(data).subspan(200'000)), 100'000U);
  ASSERT_EQ(*(*out)->seek(1000, SeekFrom::start), 1000U);
  // Covers 1000 up to 200,000 exactly, so the file read back equals data byte for byte.
  ASSERT_EQ(*(*out)->write(std::span(data).subspan(1000, 199'000)), 199'000U);
  ASSERT_TRUE((*out)->close());

  OpenOptions r;
  r.read = true;
  auto in = OpenFile::open(file, r);
  ASSERT_TRUE(in);
  // -10 from the end of 300,000 gives 299,990, and the read of 64 that follows returns only those
  // 10 bytes.
  EXPECT_EQ(*(*in)->seek(-10, SeekFrom::end), 299'990U);
  auto tail = (*in)->read(64);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, std::vector<std::uint8_t>(data.end() - 10, data.end())) << "a short read only at the end";
  EXPECT_TRUE((*in)->read(64)->empty()) << "nothing once at the end";

  ASSERT_EQ(*(*in)->seek(12'345, SeekFrom::start), 12'345U);
  auto a = (*in)->read(1);
  ASSERT_EQ(a->size(), 1U);
  EXPECT_EQ((*a)[0], data[12'345]);
  // Seeking to 12,345 and reading 1 byte leaves the position at 12,346, so +99 from current gives
  // 12,445.
  EXPECT_EQ(*(*in)->seek(99, SeekFrom::current), 12'445U);
  auto b = (*in)->read(50'000);
  EXPECT_EQ(*b, std::vector<std::uint8_t>(data.begin() + 12'445, data.begin() + 62'445));

  ASSERT_EQ(*(*in)->seek(0, SeekFrom::start), 0U);
  std::vector<std::uint8_t> whole;
  // In reads of 65,536 this takes four full chunks, then one of 37,856, and an empty read ends the
  // loop.
  while (true) {
    auto chunk = (*in)->read(65'536);
    ASSERT_TRUE(chunk);
    if (chunk->empty()) break;
    whole.insert(whole.end(), chunk->begin(), chunk->end());
  }
  EXPECT_EQ(whole, data);
  EXPECT_EQ(*read_whole_file(file), data);
}

TEST(OpenFile, ClosedHandleAndBadArgumentsFailNamingThePath) {
  TempTree tree;
  const fs::path file = tree.path() / "x.bin";
  OpenOptions none;
  auto refused = OpenFile::open(file, none);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("open needs read, write or append"), std::string::npos);

  OpenOptions r;
  r.read = true;
  auto missing = OpenFile::open(file, r);
  ASSERT_FALSE(missing);
  // Without create, a missing file fails with the operation, the path and the system's message.
  EXPECT_EQ(missing.error().to_string(), "open " + file.string() + ": No such file or directory");

  OpenOptions w;
  w.write = w.create = true;
  auto f = OpenFile::open(file, w);
  ASSERT_TRUE(f);
  // A negative absolute position is refused while the handle is still open.
  EXPECT_FALSE((*f)->seek(-1, SeekFrom::start));
  ASSERT_TRUE((*f)->close());
  // The closed handle can still be called. Its writes fail with the descriptor error and still
  // name the path.
  EXPECT_EQ((*f)->write(pattern_bytes(3)).error().to_string(), "write " + file.string() + ": Bad file descriptor");
  EXPECT_FALSE((*f)->read(1));
  EXPECT_TRUE((*f)->close()) << "closing twice is harmless";

  auto g = OpenFile::open(file, r);
  ASSERT_TRUE(g);
  // max_read bounds a single read, so one byte over it is refused rather than allocated.
  EXPECT_FALSE((*g)->read(OpenFile::max_read + 1)) << "the page cannot make the shell allocate without bound";
  EXPECT_FALSE((*g)->write(pattern_bytes(1))) << "opened for reading only";
}

TEST(OpenFile, AppendAndCreateNew) {
  TempTree tree;
  const fs::path file = tree.path() / "log.txt";
  tree.write("log.txt", "one\n");
  OpenOptions a;
  a.append = true;
  auto f = OpenFile::open(file, a);
  ASSERT_TRUE(f);
  (*f)->seek(0, SeekFrom::start);
  // In append mode a write goes to the end whatever the position, so the seek to 0 above does not
  // make two\n overwrite one\n.
  const std::string two = "two\n";
  (*f)->write(std::span(reinterpret_cast<const std::uint8_t*>(two.data()), two.size()));
  (*f)->close();
  EXPECT_EQ(tree.read("log.txt"), "one\ntwo\n");

  OpenOptions n;
  n.write = n.create_new = true;
  // create_new refuses a file that already exists and succeeds for a fresh name.
  EXPECT_FALSE(OpenFile::open(file, n));
  EXPECT_TRUE(OpenFile::open(tree.path() / "new.txt", n));
}

TEST(FileOps, TreeOperationsOnDotNames) {
  TempTree tree;
  const fs::path base = tree.path() / ".pellwick" / "a" / "b";
  MkdirOptions rec;
  rec.recursive = true;
  ASSERT_TRUE(make_dir(base, rec));
  ASSERT_TRUE(make_dir(base, rec)) << "an existing folder is fine when recursive";
  auto again = make_dir(base, MkdirOptions{});
  ASSERT_FALSE(again);
  // Without recursive, an existing folder is an error carrying the system's text.
  EXPECT_EQ(again.error().to_string(), "mkdir " + base.string() + ": File exists");
  tree.write(".pellwick/a/file", "x");
  EXPECT_FALSE(make_dir(tree.path() / ".pellwick/a/file/sub", rec)) << "a file in the way";

  const auto bytes = pattern_bytes(5000);
  ASSERT_TRUE(write_whole_file(base / ".hidden.bin", bytes, WriteOptions{}));
  WriteOptions app;
  app.append = true;
  // The append lands after the first 5000 bytes, which gives the 10,000 checked below.
  ASSERT_TRUE(write_whole_file(base / ".hidden.bin", bytes, app));
  EXPECT_EQ(read_whole_file(base / ".hidden.bin")->size(), 10'000U);
  WriteOptions no_create;
  no_create.create = false;
  // With create turned off, a missing file is not made.
  EXPECT_FALSE(write_whole_file(base / "absent", bytes, no_create));

  fs::create_symlink(base / ".hidden.bin", base / "link");
  // read_dir lists only the entries of base, without . or .., and marks the link as a link rather
  // than as the file it points to.
  auto entries = read_dir(base);
  ASSERT_TRUE(entries);
  std::set<std::string> names;
  for (const auto& e : *entries) {
    names.insert(e.name);
    if (e.name == "link") {
      EXPECT_TRUE(e.is_symlink);
    }
    if (e.name == ".hidden.bin") {
      EXPECT_TRUE(e.is_file);
    }
  }
  EXPECT_EQ(names, (std::set<std::string>{".hidden.bin", "link"}));

  // stat follows the link to the 10,000-byte file, while lstat reports the link itself.
  auto st = stat_path(base / "link");
  auto lst = lstat_path(base / "link");
  ASSERT_TRUE(st && lst);
  EXPECT_TRUE(st->is_file);
  EXPECT_EQ(st->size, 10'000U);
  EXPECT_TRUE(lst->is_symlink);
  EXPECT_TRUE(stat_path(base)->is_directory);
  EXPECT_GT(*st->mtime_ms, 1'600'000'000'000);

  // The copy answers the number of bytes it copied.
  ASSERT_EQ(*copy_regular_file(base / ".hidden.bin", tree.path() / "copy.bin"), 10'000U);
  ASSERT_TRUE(rename_path(tree.path() / "copy.bin", tree.path() / "moved.bin"));
  EXPECT_FALSE(*path_exists(tree.path() / "copy.bin"));
  EXPECT_TRUE(*path_exists(tree.path() / "moved.bin"));
  auto bad_rename = rename_path(tree.path() / "nope", tree.path() / "x");
  EXPECT_EQ(bad_rename.error().to_string(),
            "rename " + (tree.path() / "nope").string() + " to " + (tree.path() / "x").string() +
                ": No such file or directory");

  // Without recursion a folder with contents is refused with the system's text; with it, the whole
  // tree is removed.
  auto not_empty = remove_path(tree.path() / ".pellwick", false);
  ASSERT_FALSE(not_empty);
  EXPECT_EQ(not_empty.error().to_string(), "remove " + (tree.path() / ".pellwick").string() + ": Directory not empty");
  ASSERT_TRUE(remove_path(tree.path() / ".pellwick", true));
  EXPECT_FALSE(*path_exists(tree.path() / ".pellwick"));
  EXPECT_FALSE(remove_path(tree.path() / ".pellwick", true)) << "removing what is gone fails naming it";
  // Reading a folder as a file fails under the operation name read_file.
  EXPECT_EQ(read_whole_file(tree.path()).error().to_string(), "read_file " + tree.str() + ": Is a directory");
}

TEST(LineReader, SplitsLinesAndReplacesBadBytes) {
  TempTree tree;
  // The explicit length 21 reaches through the final 0xff byte, which is not valid UTF-8.
  tree.write("lines.txt", std::string("first\r\nsecond\n\nlast \xff", 21));
  auto reader = LineReader::open(tree.path() / "lines.txt");
  ASSERT_TRUE(reader);
  std::vector<std::string> got;
  while (true) {
    // next answers a failure, an empty optional at the end, or the next line.
    auto line = (*reader)->next();
    ASSERT_TRUE(line);
    if (!*line) break;
    got.push_back(**line);
  }
  // CRLF and LF both end a line, the blank line is kept, and the last line needs no newline. The
  // bad byte becomes the UTF-8 form of the replacement character U+FFFD.
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "", "last \xEF\xBF\xBD"}));
  EXPECT_FALSE(*(*reader)->next()) << "stays at the end";
}

}  // namespace
}  // namespace pv::viewer_app::plugins
