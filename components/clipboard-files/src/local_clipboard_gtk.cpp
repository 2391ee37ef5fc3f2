/*
 * Gives the program a blocking clipboard for text, pictures and file lists on top of GTK's
 * asynchronous clipboard, which is touched only on the main thread. Each public method builds a
 * start function and passes it to call. call runs it on the main thread, either directly or by
 * posting a job, and waits for the result under two deadlines. The start function issues GTK
 * requests whose C callbacks carry a heap-held reference to a shared Pending, and the last
 * callback in each chain finishes it. Reads check the offered targets before fetching anything,
 * and picture bytes become RGBA only after the wait, on the caller's thread.
 */
#include "pv/clipboard/local_clipboard_gtk.h"

#include <gtk/gtk.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <variant>

#include "pv/clipboard/file_list.h"

namespace pv::clipboard {

namespace {

using Clock = std::chrono::steady_clock;

// One call's meeting point between the waiting thread and its job on the main thread. Shared, so
// a job given up on can still finish into it.
template <class R>
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool taken = false;               // guarded by mu: the job has started on the main thread
  bool abandoned = false;           // guarded by mu: the caller gave up before the job started
  std::optional<Result<R>> result;  // guarded by mu

  // Only the first result is kept; a later call returns without notifying. The notify runs after
  // the lock is released, so woken waiters can take mu at once.
  void finish(Result<R> r) {
    {
      std::lock_guard lock(mu);
      if (result) return;
      result = std::move(r);
    }
    cv.notify_all();
  }
  // Polled by the main-thread path of call, which cannot block on cv because it must keep turning
  // the loop.
  bool done() {
    std::lock_guard lock(mu);
    return result.has_value();
  }
};

// GTK's C callbacks carry a heap-held reference to the call's Pending.
template <class R>
using PendingRef = std::shared_ptr<Pending<R>>;
// Each hold allocates one more owning reference for a C callback's user data. The callback must
// pass that pointer to release exactly once, or the holder and the Pending are never freed.
template <class R>
gpointer hold(const PendingRef<R>& p) {
  return new PendingRef<R>(p);
}
template <class R>
PendingRef<R> release(gpointer data) {
  auto* held = static_cast<PendingRef<R>*>(data);
  PendingRef<R> out = std::move(*held);
  delete held;
  return out;
}

// Null when GDK has no default display; call turns that into the no-desktop-clipboard failure.
GtkClipboard* desktop_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

struct PixbufUnref {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufUnref>;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};

// A missing name becomes an empty string, so the output keeps one entry per atom, in the same
// order.
std::vector<std::string> atom_names(GdkAtom* atoms, gint n) {
  std::vector<std::string> out;
  for (gint i = 0; i < n; ++i) {
    std::unique_ptr<gchar, GFreeDeleter> name(gdk_atom_name(atoms[i]));
    out.emplace_back(name ? name.get() : "");
  }
  return out;
}

bool offers(const std::vector<std::string>& targets, std::string_view target) {
  for (const auto& t : targets) {
    if (t == target) return true;
  }
  return false;
}

// Tight RGBA from a pixbuf of 8-bit samples with 3 or 4 channels (what gdk-pixbuf loaders give).
std::optional<RgbaImage> pixbuf_rgba(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  // Any other layout is reported as no picture rather than misread.
  if (width <= 0 || height <= 0 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4)) {
    return std::nullopt;
  }
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  // The output is tightly packed at four bytes per pixel; for 3-channel input, alpha is filled
  // with 255.
  RgbaImage image{static_cast<std::size_t>(width), static_cast<std::size_t>(height), {}};
  image.rgba.resize(image.width * image.height * 4);
  std::uint8_t* out = image.rgba.data();
  for (int y = 0; y < height; ++y) {
    // Rows may be padded, so each row starts at y times the rowstride, not at y × width ×
    // channels. For example, width 5 with 3 channels is 15 bytes of pixels, but the stride may be
    // 16.
    const guint8* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    for (int x = 0; x < width; ++x) {
      const guint8* px = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
      *out++ = px[0];
      *out++ = px[1];
      *out++ = px[2];
      *out++ = channels == 4 ? px[3] : 255;
    }
  }
  return image;
}

// The file list a job hands to GTK; freed by GTK's clear callback once another owner takes over.
struct OfferedFiles {
  // Both forms are rendered before the job runs, so serve_files only copies bytes when another
  // program asks.
  std::string uri_list;
  std::string gnome;
};
// The info values are registered with each target in write_file_list; serve_files uses them to
// pick the form.
constexpr guint kInfoUriList = 0;
constexpr guint kInfoGnome = 1;

// Any info other than kInfoUriList gets the GNOME form. The bytes go out as 8-bit units, without a
// trailing NUL, under whichever target was requested.
void serve_files(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
  const auto* files = static_cast<const OfferedFiles*>(owner);
  const std::string& text = info == kInfoUriList ? files->uri_list : files->gnome;
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(text.data()),
                         static_cast<gint>(text.size()));
}
// Runs when GTK drops this offer, for instance when the clipboard is set again, and frees the copy
// GTK was given.
void clear_files(GtkClipboard*, gpointer owner) { delete static_cast<OfferedFiles*>(owner); }

class GtkLocalClipboard final : public LocalClipboard {
 public:
  GtkLocalClipboard(std::shared_ptr<MainThread> main_thread, GtkClipboardOptions options)
      : main_(std::move(main_thread)), options_(options) {}

  // TARGETS is asked first, so an owner offering no text yields an empty optional instead of a
  // conversion attempt. The text request then finishes the same Pending through a second held
  // reference.
  Result<std::optional<std::string>> read_text() override {
    using R = std::optional<std::string>;
    return call<R>([](const PendingRef<R>& p, GtkClipboard* cb) {
      gtk_clipboard_request_targets(
          cb,
          [](GtkClipboard* c, GdkAtom* atoms, gint n, gpointer data) {
            auto pending = release<R>(data);
            if (atoms == nullptr || gtk_targets_include_text(atoms, n) == 0) return pending->finish(R());
            gtk_clipboard_request_text(
                c,
                [](GtkClipboard*, const gchar* text, gpointer d) {
                  auto inner = release<R>(d);
                  // A null text means the owner did not convert, and it is also reported as no
                  // text.
                  inner->finish(text != nullptr ? R(std::string(text)) : R());
                },
                hold(pending));
          },
          hold(p));
    });
  }

  // The result type carries the pixbuf rather than RGBA. The targets are checked first, so a
  // text-only owner is never asked for a picture.
  Result<std::optional<RgbaImage>> read_image() override {
    using R = std::optional<PixbufPtr>;
    auto got = call<R>([](const PendingRef<R>& p, GtkClipboard* cb) {
      gtk_clipboard_request_targets(
          cb,
          [](GtkClipboard* c, GdkAtom* atoms, gint n, gpointer data) {
            auto pending = release<R>(data);
            if (atoms == nullptr || gtk_targets_include_image(atoms, n, FALSE) == 0) return pending->finish(R());
            gtk_clipboard_request_image(
                c,
                [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer d) {
                  auto inner = release<R>(d);
                  if (pixbuf == nullptr) return inner->finish(R());
                  // GTK's pixbuf is only lent for the duration of the callback, so a separate
                  // reference is taken before it is stored.
                  inner->finish(R(PixbufPtr(GDK_PIXBUF(g_object_ref(pixbuf)))));
                },
                hold(pending));
          },
          hold(p));
    });
    // A failed call passes its error on, and success without a pixbuf means no picture.
    // pixbuf_rgba can still give nullopt for a layout it does not handle.
    if (!got) return fail(std::move(got.error()));
    if (!*got) return std::optional<RgbaImage>();
    // Converted here, off the main thread.
    return pixbuf_rgba(got->value().get());
  }

  Result<void> write_text(std::string text) override {
    // Setting is synchronous, so the job finishes its Pending before it returns; map turns the
    // monostate into Result<void>.
    return call<std::monostate>([text = std::move(text)](const PendingRef<std::monostate>& p, GtkClipboard* cb) {
             gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
             p->finish(std::monostate{});
           })
        .map([](std::monostate) {});
  }

  Result<void> write_image(RgbaImage image) override {
    // Rejects sizes that cannot become an int width, height and rowstride, and buffers whose
    // length is not width × height × 4. For example, 20 × 9 needs exactly 720 bytes.
    if (image.width == 0 || image.height == 0 || image.width > INT_MAX / 4 || image.height > INT_MAX ||
        image.rgba.size() != image.width * image.height * 4) {
      return fail("picture does not fit the clipboard");
    }
    const int width = static_cast<int>(image.width);
    const int height = static_cast<int>(image.height);
    // g_bytes_new copies the pixels, so image may go away. The pixbuf keeps its own reference to
    // the bytes, which is why ours is dropped right after.
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    // Held through shared_ptr so the lambda stays copyable, as a job passed on as std::function
    // must be.
    auto pixbuf = std::make_shared<PixbufPtr>(
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4));
    g_bytes_unref(bytes);
    return call<std::monostate>([pixbuf](const PendingRef<std::monostate>& p, GtkClipboard* cb) {
             gtk_clipboard_set_image(cb, pixbuf->get());
             p->finish(std::monostate{});
           })
        .map([](std::monostate) {});
  }

  // Fails at the Result level only when call fails. A missing list, or an owner that sends
  // nothing, is reported inside FileListRead through offered and why, with the targets kept.
  Result<FileListRead> read_file_list() override {
    using R = FileListRead;
    return call<R>([](const PendingRef<R>& p, GtkClipboard* cb) {
      gtk_clipboard_request_targets(
          cb,
          [](GtkClipboard* c, GdkAtom* atoms, gint n, gpointer data) {
            auto pending = release<R>(data);
            FileListRead read;
            // When atoms is null, no names are read even if n is nonzero.
            read.targets = atom_names(atoms, atoms != nullptr ? n : 0);
            const bool uri_list = offers(read.targets, uri_list_target);
            read.offered = uri_list || offers(read.targets, gnome_copied_files_target);
            if (!read.offered) {
              read.why = "no file list on the clipboard";
              return pending->finish(std::move(read));
            }
            // Both formats carry the same list; text/uri-list is the standard one.
            const std::string_view target = uri_list ? uri_list_target : gnome_copied_files_target;
            // Carries the Pending, the partly filled read and the chosen format through the
            // contents callback's single user-data pointer. There it is owned by a unique_ptr, so
            // it is freed on every path.
            struct Fetch {
              PendingRef<R> pending;
              FileListRead read;
              bool uri_list;
            };
            gtk_clipboard_request_contents(
                c, gdk_atom_intern(std::string(target).c_str(), FALSE),
                [](GtkClipboard*, GtkSelectionData* selection, gpointer d) {
                  std::unique_ptr<Fetch> fetch(static_cast<Fetch*>(d));
                  // A negative length, or no selection at all, means the owner delivered nothing.
                  // The read stays offered, with why set and no paths.
                  const gint length = selection != nullptr ? gtk_selection_data_get_length(selection) : -1;
                  if (length < 0) {
                    fetch->read.why = "the owner sent no file list";
                  } else {
                    const std::string_view text(reinterpret_cast<const char*>(gtk_selection_data_get_data(selection)),
                                                static_cast<std::size_t>(length));
                    // paths_from_uris drops entries that are not local file URIs, so an offered
                    // list can still yield no paths.
                    fetch->read.paths =
                        paths_from_uris(fetch->uri_list ? parse_uri_list(text) : parse_gnome_copied_files(text));
                  }
                  fetch->pending->finish(std::move(fetch->read));
                },
                new Fetch{std::move(pending), std::move(read), uri_list});
          },
          hold(p));
    });
  }

  Result<void> write_file_list(std::vector<std::string> paths) override {
    // Paths become URIs before any main-thread work, so a relative path fails here and the
    // clipboard is left alone.
    auto uris = file_uris(paths);
    if (!uris) return fail(std::move(uris.error()));
    // Shared so the job stays copyable. Each run hands GTK a fresh copy, because clear_files
    // deletes whatever GTK was given.
    auto files = std::make_shared<OfferedFiles>(OfferedFiles{uri_list_text(*uris), gnome_copied_files_text(*uris)});
    return call<std::monostate>([files](const PendingRef<std::monostate>& p, GtkClipboard* cb) {
             const GtkTargetEntry targets[] = {
                 {const_cast<gchar*>(uri_list_target.data()), 0, kInfoUriList},
                 {const_cast<gchar*>(gnome_copied_files_target.data()), 0, kInfoGnome},
             };
             auto* owned = new OfferedFiles(*files);
             // On success GTK owns owned, and it calls clear_files for any earlier offer it
             // replaces.
             if (gtk_clipboard_set_with_data(cb, targets, G_N_ELEMENTS(targets), serve_files, clear_files, owned) ==
                 0) {
               delete owned;  // GTK keeps no callback of a failed set
               return p->finish(fail("the desktop refused the clipboard"));
             }
             p->finish(std::monostate{});
           })
        .map([](std::monostate) {});
  }

 private:
  // Runs `start(pending, clipboard)` on the main thread and waits for it to finish `pending`.
  template <class R, class Start>
  Result<R> call(Start start) {
    // Shared among this frame, the job and any GTK callbacks, so work that outlives a caller who
    // timed out still has somewhere to finish.
    auto pending = std::make_shared<Pending<R>>();
    // The job claims the Pending under mu before touching GTK. If the caller has already given up,
    // it does nothing, so a stalled job never changes the clipboard later.
    auto job = [pending, start = std::move(start)]() mutable {
      {
        std::lock_guard lock(pending->mu);
        if (pending->abandoned) return;
        pending->taken = true;
      }
      GtkClipboard* cb = desktop_clipboard();
      if (cb == nullptr) return pending->finish(fail(std::string(no_desktop_clipboard_text)));
      start(pending, cb);
    };

    // On the main thread, posting and then waiting would wait on this same thread. So the job runs
    // at once, and the loop is turned here so GTK's callbacks can deliver the answer.
    if (main_->is_current()) {
      job();
      turn_main_loop_until([&] { return pending->done(); }, options_.answer_timeout);
      std::lock_guard lock(pending->mu);
      // Timed out: a callback may still finish the Pending later, but nobody reads it.
      if (!pending->result) return fail(std::string(clipboard_timeout_text));
      return std::move(*pending->result);
    }

    // Example: with take_timeout at 100 ms and a loop stuck for 200 ms, the call reports busy
    // after about 100 ms, and the job later finds abandoned set.
    main_->post(std::move(job));
    std::unique_lock lock(pending->mu);
    if (!pending->cv.wait_for(lock, options_.take_timeout, [&] { return pending->taken || pending->result; })) {
      // Set under the same lock the job checks, so the job has either started, in which case the
      // predicate held, or it will see abandoned and return.
      pending->abandoned = true;
      return fail(std::string(clipboard_busy_text));
    }
    // The job has started, so a timeout here leaves it running, and its result is dropped when it
    // comes.
    if (!pending->cv.wait_for(lock, options_.answer_timeout, [&] { return pending->result.has_value(); })) {
      return fail(std::string(clipboard_timeout_text));
    }
    return std::move(*pending->result);
  }

  // Only on the main thread: runs the default context until `done` or the time is up.
  template <class Done>
  static void turn_main_loop_until(Done done, std::chrono::milliseconds limit) {
    // g_main_context_iteration blocks until some source is ready. The ticker makes each blocking
    // wait end within about 20 ms, so a quiet loop still sees the deadline.
    const auto deadline = Clock::now() + limit;
    // Wakes the blocking iteration now and then so the deadline is seen.
    const guint ticker = g_timeout_add(
        20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(ticker);
  }

  // main_ decides how jobs reach the loop and whether the caller is already on it; options_
  // supplies call's two deadlines.
  const std::shared_ptr<MainThread> main_;
  const GtkClipboardOptions options_;
};

}  // namespace

// The returned clipboard needs main_thread to run its jobs; if they never run, every call fails as
// busy after take_timeout.
std::shared_ptr<LocalClipboard> make_gtk_clipboard(std::shared_ptr<MainThread> main_thread,
                                                   GtkClipboardOptions options) {
  return std::make_shared<GtkLocalClipboard>(std::move(main_thread), options);
}

}  // namespace pv::clipboard
