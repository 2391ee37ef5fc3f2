// The GTK clipboard layer against a real X server, with xclip as the other program on the desktop.
// xclip answers any requested format with whatever it holds, so every read of what we offered first
// checks the offered formats (TARGETS), and every read of what xclip holds checks that we looked
// at TARGETS too (a text-only clipboard must not read as a picture or a file list).

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "pv/clipboard/clipboard_files.h"
#include "pv/clipboard/local_clipboard_gtk.h"
#include "xvfb_display.h"

namespace pv::clipboard {
namespace {

using namespace std::chrono_literals;
using test::run_command;
using test::xclip_targets;

// Set by DisplayEnvironment before any test runs; each fixture reads g_loop when it is
// constructed.
test::XvfbDisplay* g_display = nullptr;
GtkLoopThread* g_loop = nullptr;

// Starts one virtual X server and one GTK loop thread for the whole test program; a failed start
// reports its reason.
class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto display = test::XvfbDisplay::start();
    ASSERT_TRUE(display) << display.error().to_string();
    display_ = std::move(*display);
    auto loop = GtkLoopThread::start();
    ASSERT_TRUE(loop) << loop.error().to_string();
    loop_ = std::move(*loop);
    g_display = display_.get();
    g_loop = loop_.get();
  }
  // The loop thread is stopped before the display it connected to goes away.
  void TearDown() override {
    loop_.reset();
    display_.reset();
  }

 private:
  std::unique_ptr<test::XvfbDisplay> display_;
  std::unique_ptr<GtkLoopThread> loop_;
};

// Registered during static initialisation; gtest owns and deletes the environment.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

// Polls f every 10 ms until it returns true or the limit passes, then gives it one last try.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

bool has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A fixed test picture whose channel values wrap modulo 256 through the casts. With translucent
// set, alpha is 128 + x, so 33 columns run from 128 to 160.
RgbaImage gradient(std::size_t w, std::size_t h, bool translucent) {
  RgbaImage image{w, h, {}};
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      image.rgba.push_back(static_cast<std::uint8_t>(x * 7));
      image.rgba.push_back(static_cast<std::uint8_t>(y * 13));
      image.rgba.push_back(static_cast<std::uint8_t>(x + y));
      image.rgba.push_back(translucent ? static_cast<std::uint8_t>(128 + x) : 255);
    }
  }
  return image;
}

// The pixbuf wraps image's bytes without copying or freeing them and is released before returning;
// a failed save gives an empty string.
std::string png_of(const RgbaImage& image) {
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                               static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  const bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr) != 0;
  g_object_unref(pixbuf);
  std::string out = saved ? std::string(buffer, size) : std::string();
  g_free(buffer);
  return out;
}

// Unpacks PNG data to tight RGBA, adding opaque alpha to 3-channel pixels; nullopt if the loader
// rejects the data.
std::optional<RgbaImage> rgba_of_png(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr);
  std::optional<RgbaImage> out;
  if (ok) {
    GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader);
    const int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p), n = gdk_pixbuf_get_n_channels(p);
    const int stride = gdk_pixbuf_get_rowstride(p);
    const guint8* px = gdk_pixbuf_read_pixels(p);
    RgbaImage image{static_cast<std::size_t>(w), static_cast<std::size_t>(h), {}};
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const guint8* q = px + y * stride + x * n;
        image.rgba.insert(image.rgba.end(), {q[0], q[1], q[2], n == 4 ? q[3] : guint8{255}});
      }
    }
    out = std::move(image);
  }
  // The pixbuf belongs to the loader, so releasing the loader frees both.
  g_object_unref(loader);
  return out;
}

// xclip takes the clipboard with `data` offered as `target` alone.
void xclip_put(const std::string& target, const std::string& data) {
  ASSERT_EQ(run_command({"xclip", "-selection", "clipboard", "-i", "-t", target}, data).exit_code, 0);
  // Waits until the clipboard offers exactly TARGETS and target, which shows that xclip, not an
  // earlier owner, now holds it.
  ASSERT_TRUE(eventually([&] {
    return xclip_targets() == std::vector<std::string>{"TARGETS", target};
  })) << "xclip never offered "
      << target;
}

std::string xclip_get(const std::string& target) {
  return run_command({"xclip", "-selection", "clipboard", "-o", "-t", target}, {}, true).out;
}

class GtkClipboardTest : public ::testing::Test {
 protected:
  // Built for each test against the shared loop thread, with default options.
  std::shared_ptr<LocalClipboard> clipboard = make_gtk_clipboard(g_loop->main_thread());
};

TEST_F(GtkClipboardTest, TextFromAnotherProgramIsReadAndOursIsPastedThere) {
  const std::string theirs = "from xclip ✓ \"quoted\"\nsecond line";
  ASSERT_NO_FATAL_FAILURE(xclip_put("UTF8_STRING", theirs));
  // Retried until the read matches, since the read can run before xclip has taken the clipboard.
  EXPECT_TRUE(eventually([&] {
    auto read = clipboard->read_text();
    return read && *read == theirs;
  }));
  // A text-only clipboard holds no picture and no file list, whatever xclip would answer.
  auto image = clipboard->read_image();
  ASSERT_TRUE(image) << image.error().to_string();
  EXPECT_FALSE(*image);
  auto files = read_clipboard_file_paths(*clipboard);
  ASSERT_TRUE(files) << files.error().to_string();
  EXPECT_TRUE(files->empty());

  const std::string ours = "from the viewer ✓";
  ASSERT_TRUE(clipboard->write_text(ours));
  // Our write counts as visible to xclip only once its TARGETS include text.
  ASSERT_TRUE(eventually([] { return has(xclip_targets(), "UTF8_STRING"); }));
  EXPECT_FALSE(has(xclip_targets(), "image/png"));
  EXPECT_FALSE(has(xclip_targets(), "text/uri-list"));
  EXPECT_EQ(xclip_get("UTF8_STRING"), ours);
  auto back = clipboard->read_text();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ours) << "our own text reads back through the clipboard";
}

TEST_F(GtkClipboardTest, APictureFromAnotherProgramIsReadAndOursIsPastedThere) {
  const RgbaImage theirs = gradient(33, 17, true);
  ASSERT_NO_FATAL_FAILURE(xclip_put("image/png", png_of(theirs)));
  std::optional<RgbaImage> read;
  // An empty picture result is not a failure yet; only a decoded picture ends the wait.
  ASSERT_TRUE(eventually([&] {
    auto r = clipboard->read_image();
    if (r && *r) read = **r;
    return read.has_value();
  }));
  // Equal byte for byte, translucent alpha included, so the PNG trip through both programs changed
  // no sample.
  EXPECT_EQ(*read, theirs);
  auto text = clipboard->read_text();
  ASSERT_TRUE(text);
  EXPECT_FALSE(*text) << "a picture-only clipboard holds no text";

  const RgbaImage ours = gradient(20, 9, false);
  // This time the picture is opaque; the offer must carry image/png and no text target.
  ASSERT_TRUE(clipboard->write_image(ours));
  ASSERT_TRUE(eventually([] { return has(xclip_targets(), "image/png"); }));
  EXPECT_FALSE(has(xclip_targets(), "UTF8_STRING"));
  auto pasted = rgba_of_png(xclip_get("image/png"));
  ASSERT_TRUE(pasted);
  EXPECT_EQ(*pasted, ours);
}

TEST_F(GtkClipboardTest, AFileListIsOfferedInBothFormatsAndNothingElse) {
  const std::vector<std::string> paths = {"/tmp/pv clip/a.txt", "/tmp/Příloha.pdf"};
  // Goes through the clipboard_files layer, which offers both file-list formats through
  // write_file_list.
  ASSERT_TRUE(write_clipboard_file_paths(*clipboard, paths));
  ASSERT_TRUE(eventually([] { return has(xclip_targets(), "text/uri-list"); }));
  const auto targets = xclip_targets();
  EXPECT_TRUE(has(targets, "x-special/gnome-copied-files"));
  EXPECT_FALSE(has(targets, "UTF8_STRING")) << "a file list must not read as text";
  // Exact bytes: spaces and non-ASCII letters are percent-encoded, every uri-list line ends in
  // CRLF, and the GNOME form leads with its verb and has no final newline.
  EXPECT_EQ(xclip_get("text/uri-list"), "file:///tmp/pv%20clip/a.txt\r\nfile:///tmp/P%C5%99%C3%ADloha.pdf\r\n");
  EXPECT_EQ(xclip_get("x-special/gnome-copied-files"),
            "copy\nfile:///tmp/pv%20clip/a.txt\nfile:///tmp/P%C5%99%C3%ADloha.pdf");
  auto back = read_clipboard_file_paths(*clipboard);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, paths);
  // A file list offers no text target, so a text read finds nothing.
  auto text = clipboard->read_text();
  ASSERT_TRUE(text);
  EXPECT_FALSE(*text);
}

TEST_F(GtkClipboardTest, AFileListFromAnotherProgramIsReadInEitherFormat) {
  struct Case {
    std::string target;
    std::string data;
  };
  // The uri-list case holds a comment line and an https entry, and both must be dropped; the GNOME
  // case has no final newline.
  const std::vector<Case> cases = {
      {"text/uri-list", "# copied\r\nfile:///home/a/one.txt\r\nfile:///home/a/t%C5%99i.txt\r\nhttps://x/y\r\n"},
      {"x-special/gnome-copied-files", "copy\nfile:///home/a/one.txt\nfile:///home/a/t%C5%99i.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_NO_FATAL_FAILURE(xclip_put(c.target, c.data));
    std::vector<std::string> read;
    EXPECT_TRUE(eventually([&] {
      auto r = read_clipboard_file_paths(*clipboard);
      if (r) read = *r;
      // An empty list means xclip's data has not reached us yet, so polling continues.
      return !read.empty();
    }));
    EXPECT_EQ(read, (std::vector<std::string>{"/home/a/one.txt", "/home/a/tři.txt"}));
  }
}

TEST_F(GtkClipboardTest, AMainThreadThatDoesNotTakeTheJobMakesTheClipboardBusy) {
  // take_timeout is short and answer_timeout long, so a stalled loop shows up as busy rather than
  // as a timeout.
  auto impatient = make_gtk_clipboard(g_loop->main_thread(), {.take_timeout = 100ms, .answer_timeout = 5000ms});
  std::atomic<bool> release{false};
  // Blocks the loop thread until release is set, so the read's job cannot start within 100 ms.
  g_loop->main_thread()->post([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  auto read = impatient->read_text();
  // Released only after the read has returned, so the stall covers the whole take window.
  release = true;
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "clipboard busy");
  // The job given up on runs later and changes nothing; the next call works.
  ASSERT_TRUE(impatient->write_text("after the stall"));
  auto text = impatient->read_text();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "after the stall");
}

TEST_F(GtkClipboardTest, ACallOnTheMainThreadItselfDoesNotWaitOnItself) {
  ASSERT_TRUE(clipboard->write_text("asked on the main thread"));
  std::atomic<int> state{0};  // 1: right, 2: wrong
  // Runs read_text on the loop thread itself. call must run the job inline and turn the loop, or
  // it would wait for a job that can only run after it returns.
  g_loop->main_thread()->post([&] {
    auto read = clipboard->read_text();
    state = read && *read == "asked on the main thread" ? 1 : 2;
  });
  // The test thread only watches state, so a hang would show up as the 10 s limit passing.
  ASSERT_TRUE(eventually([&] { return state != 0; }));
  EXPECT_EQ(state, 1);
}

TEST(GtkClipboardWithoutLoop, NoMainLoopMeansBusyNotAHang) {
  // A main thread that never runs its jobs (a loop that is not there).
  struct Nowhere final : MainThread {
    // Drops every job, so take_timeout always expires.
    void post(std::function<void()>) override {}
    [[nodiscard]] bool is_current() const override { return false; }
  };
  // With both deadlines at 50 ms, the read fails as busy after about 50 ms instead of blocking.
  auto clipboard = make_gtk_clipboard(std::make_shared<Nowhere>(), {.take_timeout = 50ms, .answer_timeout = 50ms});
  auto read = clipboard->read_text();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().to_string(), "clipboard busy");
}

}  // namespace
}  // namespace pv::clipboard
