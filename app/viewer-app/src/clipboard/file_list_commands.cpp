/*
 * Runs the two file-list clipboard commands on the blocking pool and turns their outcome into
 * command results. Each command wraps its clipboard call in a job and hands it to run_job, which
 * awaits it on the runtime's blocking pool and turns a thrown exception into a failed Result
 * carrying a prefix, while cancellation is rethrown. The result is therefore nested: the outer
 * Result reports that the job threw, and the inner one carries what the clipboard call returned.
 * Either failure becomes a failed CommandResult; on success the setter answers the JSON text null
 * and the reader a JSON list of paths.
 */
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <exception>

#include "pv/base/log.h"
#include "pv/clipboard/clipboard_files.h"
#include "pv/json/codec.h"
#include "pv/viewer_app/clipboard/clipboard_sync.h"

namespace pv::viewer_app::clipboard {

namespace asio = boost::asio;

namespace {

// The command's answer when its blocking job threw instead of returning.
template <class T, class Job>
asio::awaitable<Result<T>> run_job(bridge::AsyncRuntime& runtime, Job job, std::string_view join_prefix) {
  try {
    auto blocking = bridge::run_blocking(runtime, std::move(job));
    T value = co_await std::move(blocking);
    co_return Result<T>(std::move(value));
  } catch (const boost::system::system_error& e) {
    // A cancelled task must stay cancelled: turning the abort into an ordinary failure would let
    // the awaiting coroutine carry on as if the command had merely failed.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(std::string(join_prefix) + e.what());
  } catch (const std::exception& e) {
    co_return fail(std::string(join_prefix) + e.what());
  }
}

}  // namespace

asio::awaitable<bridge::CommandResult> set_clipboard_files(bridge::AsyncRuntime& runtime,
                                                           std::shared_ptr<LocalClipboard> clipboard,
                                                           bridge::SetClipboardFilesArgs args) {
  // The count is taken here because the paths are moved into the job on the next lines, and the
  // success log below still needs it.
  const std::size_t n = args.paths.size();
  log::info(log::target::app, "set_clipboard_files invoked", {log::field("n", n)});
  // The lambda owns the paths and its own copy of the shared pointer, so both outlive this frame
  // while the job runs on another thread.
  auto write = [clipboard, paths = std::move(args.paths)]() -> Result<void> {
    return pv::clipboard::write_clipboard_file_paths(*clipboard, paths);
  };
  auto job = run_job<Result<void>>(runtime, std::move(write), "set_clipboard_files join: ");
  Result<Result<void>> joined = co_await std::move(job);
  // Outer failure means the job threw. The inner failure checked next is an error the clipboard
  // write itself reported, which is also logged.
  if (!joined) co_return fail(joined.error().to_string());
  if (!*joined) {
    std::string text = joined->error().to_string();
    log::warn(log::target::app, "set_clipboard_files failed", {log::field("error", text)});
    co_return fail(std::move(text));
  }
  log::info(log::target::app, "set_clipboard_files OK (CF_HDROP set)", {log::field("n", n)});
  co_return std::string("null");
}

asio::awaitable<bridge::CommandResult> read_local_clipboard_files(bridge::AsyncRuntime& runtime,
                                                                  std::shared_ptr<LocalClipboard> clipboard) {
  using Paths = Result<std::vector<std::string>>;
  auto read = [clipboard]() -> Paths { return pv::clipboard::read_clipboard_file_paths(*clipboard); };
  auto job = run_job<Paths>(runtime, std::move(read), "read_local_clipboard_files join: ");
  Result<Paths> joined = co_await std::move(job);
  if (!joined) co_return fail(joined.error().to_string());
  if (!*joined) co_return fail(joined->error().to_string());
  const auto& paths = **joined;
  // An empty list is answered without a log line.
  if (!paths.empty()) {
    log::info(log::target::app, "read_local_clipboard_files: CF_HDROP present", {log::field("n", paths.size())});
  }
  co_return json::string_list_to_json(paths);
}

}  // namespace pv::viewer_app::clipboard
