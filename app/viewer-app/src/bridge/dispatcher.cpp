/*
 * Maps command names to handler bodies and runs the matching body for each incoming invocation.
 * The table holds one entry per CommandTable name and is built once. The constructor first gives
 * every entry a failing body, then lets the sync and account installers replace theirs, so later
 * installs win. Lookup is a linear scan by name. Sync bodies answer on the calling thread; task
 * bodies run as coroutines spawned on the runtime's executor and answer through the invocation's
 * reply.
 */
#include "pv/viewer_app/bridge/dispatcher.h"

#include <fmt/format.h>

#include "pv/runtime/task.h"
#include "pv/viewer_app/bridge/account_handlers.h"
#include "pv/viewer_app/bridge/sync_commands.h"

namespace pv::viewer_app::bridge {

std::string command_not_found_text(std::string_view command) { return fmt::format("Command {} not found", command); }

std::string not_available_text(std::string_view command) {
  return fmt::format("command {} is not available yet", command);
}

std::string unmanaged_state_text(std::string_view param, std::string_view command) {
  return fmt::format("state for parameter `{}` of command `{}` is not managed: register it at setup", param, command);
}

// The function-local static is initialised once, on first use, and C++ makes that initialisation
// thread-safe; later calls return the same vector.
const std::vector<std::string_view>& CommandDispatcher::command_names() {
  static const std::vector<std::string_view> names =
      std::apply([](auto... a) { return std::vector<std::string_view>{decltype(a)::command...}; }, CommandTable{});
  return names;
}

CommandDispatcher::CommandDispatcher(AppHandle app, std::shared_ptr<ManagedState> managed, AsyncRuntime& runtime)
    : app_(std::move(app)), managed_(std::move(managed)), runtime_(runtime), context_{app_, *managed_, runtime_} {
  // Every name starts with no body; install_unavailable_commands then gives each one a failing
  // body before the real installers run.
  for (auto name : command_names()) table_.push_back(Entry{name, nullptr, nullptr});
  install_unavailable_commands(*this);
  install_sync_commands(*this);
  install_account_commands(*this);
}

CommandDispatcher::Entry* CommandDispatcher::find(std::string_view name) {
  for (auto& e : table_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Sets the sync body and clears the task body, so dispatch_command, which checks sync first, never
// runs a body that was replaced.
void CommandDispatcher::install(std::string_view name, SyncEntry entry) {
  Entry* e = find(name);
  e->sync = std::move(entry.fn);
  e->task = nullptr;
}

void CommandDispatcher::install(std::string_view name, TaskEntry entry) {
  Entry* e = find(name);
  e->task = std::move(entry.fn);
  e->sync = nullptr;
}

// Returns false only when the name is not in the table; otherwise returns true once a sync body
// has answered or a task body has been spawned.
bool CommandDispatcher::dispatch_command(Invocation invocation) {
  Entry* entry = find(invocation.command);
  if (entry == nullptr) {
    invocation.reply.release();
    return false;
  }
  if (entry->sync) {
    invocation.reply.answer((*entry->sync)(context_, invocation));
    return true;
  }
  // The task holds the body (so a later set_handler cannot pull it away) and the whole invocation;
  // nothing keeps its handle: it answers through the reply, and a task dropped at shutdown rejects
  // through the reply's destructor.
  (void)rt::spawn(
      runtime_.executor(),
      [body = entry->task, ctx = context_, inv = std::move(invocation)]() mutable -> boost::asio::awaitable<void> {
        Answer answer = co_await (*body)(ctx, inv);
        inv.reply.answer(std::move(answer));
      });
  return true;
}

}  // namespace pv::viewer_app::bridge
