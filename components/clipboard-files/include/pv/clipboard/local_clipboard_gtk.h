#pragma once
// The desktop clipboard through GTK 3 (GDK_SELECTION_CLIPBOARD of the default display). Each call
// posts one job to the GTK main thread and waits for it with a bound: the job must be picked up
// within `take_timeout` (else "clipboard busy") and the clipboard's owner must deliver within
// `answer_timeout` (else "clipboard owner did not answer in time"); a job given up on finishes on
// the main thread and its result is dropped. Called on the main thread itself, a call runs its job
// there and turns the main loop until the answer comes, so it never waits on itself.
//
// Reads look at the offered formats (TARGETS) first and fetch only a format that is offered: some
// owners (xclip) answer any request with their data, whatever its format.

#include <chrono>
#include <memory>

#include "pv/clipboard/local_clipboard.h"
#include "pv/clipboard/main_thread.h"

namespace pv::clipboard {

struct GtkClipboardOptions {
  // For the main thread to pick a job up: long enough for a loaded machine, where the loop may
  // be slow to turn, short enough that a stuck loop does not hold the watchers for long.
  std::chrono::milliseconds take_timeout{5000};
  std::chrono::milliseconds answer_timeout{5000};  // for the owner of the clipboard to deliver
};

std::shared_ptr<LocalClipboard> make_gtk_clipboard(std::shared_ptr<MainThread> main_thread,
                                                   GtkClipboardOptions options = {});

}  // namespace pv::clipboard
