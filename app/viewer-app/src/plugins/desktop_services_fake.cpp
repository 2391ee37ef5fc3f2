/*
 * Test fakes for the dialog and opener services. FakeDialogs records each dialog shown and answers
 * from a queue of scripted answers, oldest first, with no answer once the queue is empty; it calls
 * the callback at once. FakeOpener records opened urls and revealed paths, or fails while an error
 * is set.
 */
#include "pv/viewer_app/plugins/desktop_services.h"

namespace pv::viewer_app::plugins {

void FakeDialogs::answer_next(std::optional<std::vector<std::string>> paths) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(paths));
}

std::vector<FakeDialogs::Shown> FakeDialogs::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

void FakeDialogs::save(const FileDialogOptions& options, std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mu_);
    shown_.push_back({"save", options, {}});
    if (!answers_.empty()) {
      // A save takes only the first path of the scripted answer; an empty or absent answer means
      // cancelled.
      if (answers_.front() && !answers_.front()->empty()) answer = answers_.front()->front();
      answers_.erase(answers_.begin());
    }
  }
  // The callback runs after the lock is released, so it can call into the fake again while mu_ is
  // free.
  done(std::move(answer));
}

void FakeDialogs::open(const FileDialogOptions& options,
                       std::function<void(std::optional<std::vector<std::string>>)> done) {
  std::optional<std::vector<std::string>> answer;
  {
    std::lock_guard lock(mu_);
    shown_.push_back({"open", options, {}});
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.erase(answers_.begin());
    }
  }
  done(std::move(answer));
}

void FakeDialogs::message(const MessageOptions& options, std::function<void()> done) {
  {
    std::lock_guard lock(mu_);
    shown_.push_back({"message", {}, options});
  }
  done();
}

Result<void> FakeOpener::open_url(const std::string& url) {
  std::lock_guard lock(mu_);
  if (error_) return fail(*error_);
  opened_.push_back(url);
  return {};
}

Result<void> FakeOpener::reveal(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  if (error_) return fail(*error_);
  revealed_.push_back(paths);
  return {};
}

// Passing nullopt clears the error so later calls succeed again.
void FakeOpener::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  error_ = std::move(error);
}

std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<std::vector<std::string>> FakeOpener::revealed() const {
  std::lock_guard lock(mu_);
  return revealed_;
}

}  // namespace pv::viewer_app::plugins
