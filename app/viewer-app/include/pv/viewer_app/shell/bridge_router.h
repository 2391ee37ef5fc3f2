#pragma once
// The window shell's bridge, free of GTK: what a page call becomes (a grant check, then the
// dispatcher, the shell's own event listeners, or a plugin), and everything that goes back to the
// page (replies, events, channel messages) in one ordered queue that the main thread drains.
//
// Threads: handle_call() and page_gone() run on the main thread; emit(), channel sends and replies
// come from any thread and only queue; the queue is drained on the main thread by the transport.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pv/viewer_app/bridge/event_emitter.h"
#include "pv/viewer_app/bridge/invocation.h"
#include "pv/viewer_app/shell/grants.h"
#include "pv/viewer_app/shell/plugin.h"

namespace pv::viewer_app::shell {

// The text a channel send fails with once its page has gone.
inline constexpr std::string_view channel_gone_text = "channel closed: the page that owned it has gone";

// Everything that goes to the page, in the order it was queued. A delivery belongs to one page
// (its generation): a page that reloads starts a new generation, and what was queued for the old
// one is dropped. An action (a reply) runs on the main thread in its place in the order.
//
// Bulk deliveries (a download's bytes) wait in a lane of their own, in their own order, and go
// only when nothing else is waiting: the picture, replies and every other event overtake them.
class DeliveryQueue {
 public:
  // `wake` is called (from any thread) when the queue goes from empty to not empty; the transport
  // then drains it on the main thread.
  explicit DeliveryQueue(std::function<void()> wake);

  [[nodiscard]] std::uint64_t generation() const;
  // Main thread: the page has gone. Drops queued deliveries; actions stay.
  void next_generation();
  // After close() nothing is queued and wake is never called again (the shell is ending).
  void close();

  enum class Lane { ordered, bulk };
  // runCallback(callback, data) in the page of `generation`; false when that page has gone.
  bool push_callback(std::uint64_t generation, std::uint32_t callback, std::string data_json,
                     Lane lane = Lane::ordered);
  void push_action(std::function<void()> action);

  // The state of one per-call channel; its counter is advanced under the queue's lock so that
  // indexes follow the queue's order whichever threads send.
  struct ChannelState {
    std::uint32_t callback = 0;
    std::uint64_t generation = 0;
    std::uint64_t next_index = 0;
    bool ended = false;
  };
  // {index, message} on the channel; fails with channel_gone_text when its page has gone.
  Result<void> push_channel_message(ChannelState& channel, std::string_view message_json);
  // {index, end:true}, once; nothing when the page has gone.
  void push_channel_end(ChannelState& channel);

  // What the main thread runs next: a script of consecutive deliveries (at most `max_script_bytes`
  // unless a single delivery is larger), or one action.
  struct Batch {
    std::string script;
    std::size_t deliveries = 0;
    std::function<void()> action;
  };
  std::optional<Batch> take(std::size_t max_script_bytes);
  // The next script of bulk deliveries, whatever else waits (the caller takes the ordered lane
  // first).
  std::optional<Batch> take_bulk(std::size_t max_script_bytes);
  [[nodiscard]] bool empty() const;
  // Whether an action (a reply) waits anywhere in the queue.
  [[nodiscard]] bool holds_action() const;
  // Whether a bulk delivery waits.
  [[nodiscard]] bool holds_bulk() const;

  // The script that runs a list of deliveries: each runCallback in its own try, so a throwing
  // handler does not stop the ones after it.
  static void append_delivery(std::string& script, std::uint32_t callback, std::string_view data_json);
  static constexpr std::string_view script_prologue = "(function(r){";
  static constexpr std::string_view script_epilogue = "})(window.__PV_INTERNALS__.runCallback);";

 private:
  struct Delivery {
    std::uint32_t callback;
    std::string data_json;
  };
  using Item = std::variant<Delivery, std::function<void()>>;
  bool push_locked(Item item);  // mu_ held; true when the queue was empty
  void wake_if(bool needed);
  static Batch script_of(const std::vector<Delivery>& taken);

  std::function<void()> wake_;
  mutable std::mutex mu_;  // guards everything below
  std::deque<Item> items_;
  std::deque<Delivery> bulk_;
  std::size_t actions_ = 0;  // of items_
  std::uint64_t generation_ = 1;
  bool closed_ = false;
};

// A script of bulk deliveries with each chunk's base64 text taken out of it: `function_script`
// evaluates to a function of one argument, the array of those texts in order, that makes the
// same runCallback calls. Nothing when a chunk's text is not plain base64 (the script then goes
// whole).
struct SplitScript {
  std::string function_script;
  std::string texts;
  std::vector<std::uint64_t> lengths;
};
std::optional<SplitScript> split_bulk_script(std::string_view script);

// One call as the page made it, before the grant check.
struct PageCall {
  std::string command;
  // The arguments as JSON text, raw bytes, or JSON text with its `bytes` key beside it as bytes.
  struct TextWithBytes {
    std::string args_json;
    std::vector<std::uint8_t> bytes;
  };
  std::variant<std::string, bridge::RawBody, TextWithBytes> body;
  std::string headers_json;  // "{}" when none
  CallOrigin origin;
  // Delivers the answer in the page (the transport's; the router queues it through the queue and
  // runs it on the main thread). It may be copied and dropped on any thread, so it holds nothing
  // that must be released on the main one.
  std::function<void(bridge::Answer)> answer;
};

// Runs own commands: true when it took the invocation (the dispatcher's dispatch_command); false
// leaves the reply unanswered and the router rejects with "Command {id} not found".
using OwnCommandHandler = std::function<bool(bridge::Invocation)>;

class BridgeRouter final : public bridge::EventEmitter, public EventBroadcaster {
 public:
  struct Options {
    const GrantTable* grants = &GrantTable::application();
    AppInfo app;
    std::map<std::string, json::Value, std::less<>> plugin_settings;  // by module
    Desktop* desktop = nullptr;                                        // main thread
    std::function<void()> wake;                                        // see DeliveryQueue
  };
  explicit BridgeRouter(Options options);
  ~BridgeRouter() override;

  // Set before the first call (setup): where own commands go, and the managed state and runtime
  // the plugins get.
  void set_own_commands(OwnCommandHandler handler) { own_ = std::move(handler); }
  void set_core(bridge::ManagedState* managed, bridge::AsyncRuntime* runtime) {
    managed_ = managed;
    runtime_ = runtime;
  }
  // Main thread, at build time, in registration order; a second plugin of a name replaces the first.
  void add_plugin(std::shared_ptr<Plugin> plugin);

  // Main thread: one call from a page.
  void handle_call(PageCall call);
  // Main thread: the page has reloaded or closed. Its listeners, channels, handles and queued
  // deliveries go.
  void page_gone();

  // Any thread. The event name is checked; every listener whose target matches hears it.
  Result<void> emit(std::string_view event, std::string payload_json) override;
  Result<void> emit_to(const EventTarget& target, std::string_view event, std::string payload_json) override;

  [[nodiscard]] DeliveryQueue& queue() { return *queue_; }
  [[nodiscard]] std::shared_ptr<DeliveryQueue> shared_queue() { return queue_; }
  [[nodiscard]] ResourceTable& resources() { return resources_; }
  [[nodiscard]] std::size_t listener_count() const;

  // The shell is ending: nothing more is queued.
  void close();

 private:
  struct Listener {
    std::uint32_t id;
    std::string event;
    EventTarget target;
    std::uint32_t handler;
  };
  void listen(bridge::Invocation& inv);
  void unlisten(bridge::Invocation& inv);
  Result<void> deliver_event(const EventTarget* to, std::string_view event, std::string_view payload_json);
  bridge::ChannelResolver channel_resolver();

  Options options_;
  std::shared_ptr<DeliveryQueue> queue_;
  OwnCommandHandler own_;
  bridge::ManagedState* managed_ = nullptr;
  bridge::AsyncRuntime* runtime_ = nullptr;
  std::map<std::string, std::shared_ptr<Plugin>, std::less<>> plugins_;  // main thread
  ResourceTable resources_;
  mutable std::mutex listeners_mu_;  // guards listeners_ and next_listener_; taken before the queue's lock
  std::vector<Listener> listeners_;
  std::uint32_t next_listener_ = 1;
};

// The page's channel reference "__CHANNEL__:<id>" read into its callback id.
Result<std::uint32_t> read_channel_reference(const json::Value& v);

}  // namespace pv::viewer_app::shell
