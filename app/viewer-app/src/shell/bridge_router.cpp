/*
 * Routes the page's bridge calls and delivers its replies and events back. handle_call checks the
 * origin and grants, parses arguments, then sends the call to the application's own handler, the
 * event listen and unlisten commands or a named plugin; every answer goes through a reply sink
 * onto the DeliveryQueue. The queue holds two lanes under one lock, an ordered one mixing reply
 * actions with script deliveries and a bulk lane for download chunks, emptied by take and
 * take_bulk after the wake callback fires. A generation counter, raised when the page goes away,
 * makes channels and deliveries made for the old page drop out.
 */
#include "pv/viewer_app/shell/bridge_router.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "pv/json/codec.h"
#include "pv/json/parse.h"
#include "pv/json/writer.h"
#include "pv/viewer_app/bridge/dispatcher.h"

namespace pv::viewer_app::shell {

namespace {

// Channel references from the page have this form, e.g. "__CHANNEL__:7".
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
constexpr std::string_view kBulkEvent = "multi-file-transfer-chunk-event";

// A per-call channel of the page. Its state is guarded by the queue's lock.
class ShellChannel final : public bridge::DataChannel {
 public:
  // Captures the queue's generation at creation, so once the page is replaced its messages fail
  // instead of reaching the new page.
  ShellChannel(std::shared_ptr<DeliveryQueue> queue, std::uint32_t callback, std::uint64_t generation)
      : queue_(std::move(queue)) {
    state_.callback = callback;
    state_.generation = generation;
  }
  // Dropping the last owner tells the page the channel ended.
  ~ShellChannel() override { queue_->push_channel_end(state_); }
  Result<void> send(std::string json) override { return queue_->push_channel_message(state_, json); }

 private:
  std::shared_ptr<DeliveryQueue> queue_;
  DeliveryQueue::ChannelState state_;
};

// Matching is symmetric: `any` on either side matches everything, `any_label` matches any non-app
// kind with the same label, and otherwise kind and label must both be equal.
bool hears(const EventTarget& listener, const EventTarget& to) {
  using K = EventTarget::Kind;
  if (listener.kind == K::any || to.kind == K::any) return true;
  if (listener.kind == K::any_label) return to.kind != K::app && to.label == listener.label;
  if (to.kind == K::any_label) return listener.kind != K::app && listener.label == to.label;
  return listener.kind == to.kind && listener.label == to.label;
}

// Only an unsigned integer JSON value fits; negative, fractional or values above UINT32_MAX are
// rejected with the field's name.
Result<std::uint32_t> read_u32(const json::Value* v, std::string_view name) {
  if (v == nullptr) return fail("missing field `" + std::string(name) + "`");
  if (v->kind() == json::Value::Kind::unsigned_int && v->as_u64() <= UINT32_MAX) {
    return static_cast<std::uint32_t>(v->as_u64());
  }
  return fail("invalid type: " + json::describe(*v) + ", expected u32 for `" + std::string(name) + "`");
}

std::string invalid_args_text(std::string_view command, std::string_view detail) {
  std::string out = "invalid args for command ";
  out.append(command).append(": ").append(detail);
  return out;
}

}  // namespace

// ---- DeliveryQueue ---------------------------------------------------------------------------

DeliveryQueue::DeliveryQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

std::uint64_t DeliveryQueue::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

// Drops pending deliveries and the whole bulk lane but keeps queued actions, so replies to calls
// already made still run.
void DeliveryQueue::next_generation() {
  std::lock_guard lock(mu_);
  ++generation_;
  std::erase_if(items_, [](const Item& i) { return std::holds_alternative<Delivery>(i); });
  bulk_.clear();
}

// After this every push is refused, and the action count restarts at zero with the emptied queue.
void DeliveryQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  items_.clear();
  bulk_.clear();
  actions_ = 0;
}

// True when both lanes were empty; otherwise a drain is already due and needs no second wake.
bool DeliveryQueue::push_locked(Item item) {
  const bool was_empty = items_.empty() && bulk_.empty();
  items_.push_back(std::move(item));
  return was_empty;
}

void DeliveryQueue::wake_if(bool needed) {
  // Outside the lock: the transport's wake may run the drain at once.
  if (needed && wake_) wake_();
}

bool DeliveryQueue::push_callback(std::uint64_t generation, std::uint32_t callback, std::string data_json,
                                  Lane lane) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // A delivery made for an older page generation is discarded and reported by returning false.
    if (closed_ || generation != generation_) return false;
    if (lane == Lane::bulk) {
      wake = items_.empty() && bulk_.empty();
      bulk_.push_back(Delivery{callback, std::move(data_json)});
    } else {
      wake = push_locked(Delivery{callback, std::move(data_json)});
    }
  }
  wake_if(wake);
  return true;
}

void DeliveryQueue::push_action(std::function<void()> action) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // A reply does not wait for the scripts under way (the drain sends what is ahead of it at
    // once): the first one queued wakes the drain even when the queue was not empty.
    wake = push_locked(std::move(action)) || actions_ == 0;
    // Counts the actions in items_; take lowers it and holds_action reads it.
    ++actions_;
  }
  wake_if(wake);
}

Result<void> DeliveryQueue::push_channel_message(ChannelState& channel, std::string_view message_json) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || channel.ended || channel.generation != generation_) return fail(std::string(channel_gone_text));
    // Messages are numbered from 0 per channel: after three messages the end record carries index
    // 3.
    std::string data = R"({"index":)";
    data += std::to_string(channel.next_index++);
    data += R"(,"message":)";
    data.append(message_json);
    data.push_back('}');
    wake = push_locked(Delivery{channel.callback, std::move(data)});
  }
  wake_if(wake);
  return {};
}

void DeliveryQueue::push_channel_end(ChannelState& channel) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // The ended flag makes the end record go out at most once, and nothing is sent to a closed
    // queue or for a stale generation.
    if (closed_ || channel.ended || channel.generation != generation_) return;
    channel.ended = true;
    wake = push_locked(
        Delivery{channel.callback, R"({"index":)" + std::to_string(channel.next_index) + R"(,"end":true})"});
  }
  wake_if(wake);
}

// Each delivery gets its own try/catch, so one throwing callback does not stop the rest of the
// batch.
void DeliveryQueue::append_delivery(std::string& script, std::uint32_t callback, std::string_view data_json) {
  script += "try{r(";
  script += std::to_string(callback);
  script.push_back(',');
  script.append(data_json);
  script += ")}catch(e){console.error(e)}";
}

std::optional<DeliveryQueue::Batch> DeliveryQueue::take(std::size_t max_script_bytes) {
  std::vector<Delivery> taken;
  {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    // An action at the front is returned alone, never mixed into a script.
    if (auto* action = std::get_if<std::function<void()>>(&items_.front())) {
      Batch batch;
      batch.action = std::move(*action);
      items_.pop_front();
      --actions_;
      return batch;
    }
    std::size_t bytes = 0;
    // Taking stops at the next action, so a reply is not returned before the script deliveries
    // queued ahead of it.
    while (!items_.empty() && std::holds_alternative<Delivery>(items_.front())) {
      auto& d = std::get<Delivery>(items_.front());
      // At least one delivery is taken even if it exceeds the limit, and 40 bytes per delivery
      // allow for the wrapper; with a limit of 100 and deliveries of 50 and 30 bytes, the first
      // counts 90 and 90 + 30 > 100 stops before the second.
      if (!taken.empty() && bytes + d.data_json.size() > max_script_bytes) break;
      bytes += d.data_json.size() + 40;
      taken.push_back(std::move(d));
      items_.pop_front();
    }
  }
  return script_of(taken);
}

std::optional<DeliveryQueue::Batch> DeliveryQueue::take_bulk(std::size_t max_script_bytes) {
  std::vector<Delivery> taken;
  {
    std::lock_guard lock(mu_);
    if (bulk_.empty()) return std::nullopt;
    std::size_t bytes = 0;
    // The same budget as take, applied to the bulk lane, which holds no actions.
    while (!bulk_.empty() && (taken.empty() || bytes + bulk_.front().data_json.size() <= max_script_bytes)) {
      bytes += bulk_.front().data_json.size() + 40;
      taken.push_back(std::move(bulk_.front()));
      bulk_.pop_front();
    }
  }
  return script_of(taken);
}

DeliveryQueue::Batch DeliveryQueue::script_of(const std::vector<Delivery>& taken) {
  Batch batch;
  std::size_t size = script_prologue.size() + script_epilogue.size();
  // 48 bytes per delivery covers the wrapper, at most 45 bytes with a ten-digit callback number.
  for (const auto& d : taken) size += d.data_json.size() + 48;
  batch.script.reserve(size);
  batch.script.append(script_prologue);
  for (const auto& d : taken) append_delivery(batch.script, d.callback, d.data_json);
  batch.script.append(script_epilogue);
  batch.deliveries = taken.size();
  return batch;
}

bool DeliveryQueue::empty() const {
  std::lock_guard lock(mu_);
  return items_.empty() && bulk_.empty();
}

bool DeliveryQueue::holds_bulk() const {
  std::lock_guard lock(mu_);
  return !bulk_.empty();
}

bool DeliveryQueue::holds_action() const {
  std::lock_guard lock(mu_);
  return actions_ > 0;
}

// Cuts each base64 value of a "bytes_b64" key out of the script: the values are concatenated in
// `texts` with their lengths in `lengths`, and the script becomes a function of one array whose
// element b[i] stands in each place. Example: r(3,{"bytes_b64":"AAAA"}) becomes
// (function(b){r(3,{"bytes_b64":b[0]})}) with texts "AAAA" and lengths [4]. An unterminated value
// or one with a non-base64 character gives nullopt.
std::optional<SplitScript> split_bulk_script(std::string_view script) {
  // Inside a JSON string every quote is escaped, so this text with its bare quotes is a key.
  constexpr std::string_view kKey = R"("bytes_b64":")";
  const auto is_base64 = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  };
  SplitScript out;
  out.function_script.reserve(script.size() / 8 + 64);
  // The texts are most of the script: room for all of them at once, not grown (and copied) as
  // they come.
  out.texts.reserve(script.size());
  out.function_script += "(function(b){";
  std::size_t pos = 0;
  for (;;) {
    const std::size_t key = script.find(kKey, pos);
    if (key == std::string_view::npos) break;
    const std::size_t start = key + kKey.size();
    const std::size_t end = script.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view text = script.substr(start, end - start);
    if (!std::all_of(text.begin(), text.end(), is_base64)) return std::nullopt;
    // Copies the script from the last cut up to, but not including, the value's opening quote.
    out.function_script.append(script.substr(pos, start - 1 - pos));
    out.function_script += "b[" + std::to_string(out.lengths.size()) + "]";
    out.texts.append(text);
    out.lengths.push_back(text.size());
    pos = end + 1;
  }
  out.function_script.append(script.substr(pos));
  out.function_script += "})";
  return out;
}

// ---- BridgeRouter ----------------------------------------------------------------------------

Result<std::uint32_t> read_channel_reference(const json::Value& v) {
  // The digits after the prefix must be non-empty, all decimal and fit in 32 bits: "__CHANNEL__:"
  // and "__CHANNEL__:7x" both fail.
  if (v.is_string() && v.as_string().starts_with(kChannelPrefix)) {
    const std::string_view digits = std::string_view(v.as_string()).substr(kChannelPrefix.size());
    std::uint32_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) return id;
  }
  return fail("invalid type: " + json::describe(v) + R"(, expected a channel reference "__CHANNEL__:<id>")");
}

// The queue is shared with channels and reply sinks that can outlive the router; close marks it
// closed so their later pushes are dropped.
BridgeRouter::BridgeRouter(Options options)
    : options_(std::move(options)), queue_(std::make_shared<DeliveryQueue>(options_.wake)) {}

BridgeRouter::~BridgeRouter() { close(); }

void BridgeRouter::close() {
  queue_->close();
  resources_.close_all();
}

void BridgeRouter::add_plugin(std::shared_ptr<Plugin> plugin) {
  std::string name(plugin->name());
  // A plugin with the same name replaces the earlier one.
  plugins_[name] = std::move(plugin);
}

std::size_t BridgeRouter::listener_count() const {
  std::lock_guard lock(listeners_mu_);
  return listeners_.size();
}

bridge::ChannelResolver BridgeRouter::channel_resolver() {
  return [queue = queue_](const json::Value& v) -> Result<std::shared_ptr<bridge::DataChannel>> {
    auto id = read_channel_reference(v);
    if (!id) return fail(std::move(id.error()));
    return std::make_shared<ShellChannel>(queue, *id, queue->generation());
  };
}

void BridgeRouter::handle_call(PageCall call) {
  // Every answer takes its place in the page's queue, behind what was queued before it; the
  // first one wins.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  bridge::ReplySink sink = [queue = queue_, answer = std::move(call.answer), answered](bridge::Answer a) {
    // The flag makes only the first answer count; later answers, from any path below, are ignored.
    if (answered->exchange(true)) return;
    queue->push_action([answer, a = std::move(a)]() mutable { answer(std::move(a)); });
  };
  const std::string& command = call.command;
  // A call from a non-local origin is refused before its arguments are read.
  if (!call.origin.local) {
    sink(tl::unexpected(not_allowed_text(command)));
    return;
  }

  bridge::Invocation inv;
  inv.command = command;
  auto* with_bytes = std::get_if<PageCall::TextWithBytes>(&call.body);
  // Both text bodies, with or without bytes, are parsed; a raw body is passed on unparsed.
  if (auto* text = with_bytes != nullptr ? &with_bytes->args_json : std::get_if<std::string>(&call.body)) {
    auto parsed = json::parse(*text);
    if (!parsed) {
      sink(tl::unexpected(invalid_args_text(command, parsed.error().to_string())));
      return;
    }
    // Every command reads its arguments by key: an array, a number or null would otherwise read
    // as a record with every key absent and run the command with its defaults.
    if (!parsed->is_object()) {
      sink(tl::unexpected(
          invalid_args_text(command, "invalid type: " + json::describe(*parsed) + ", expected a JSON object")));
      return;
    }
    if (with_bytes != nullptr) {
      inv.body = bridge::KeyedBytes{std::move(*parsed), std::move(with_bytes->bytes)};
    } else {
      inv.body = std::move(*parsed);
    }
  } else {
    inv.body = std::get<bridge::RawBody>(std::move(call.body));
  }
  inv.channels = channel_resolver();
  inv.reply = bridge::Reply(sink);

  const auto decision = check_command(*options_.grants, command, call.origin);
  if (decision.kind == GrantDecision::Kind::refused) {
    inv.reply.release();
    sink(tl::unexpected(not_allowed_text(command)));
    return;
  }
  if (decision.kind == GrantDecision::Kind::own_command) {
    // An unset own-command handler, or one returning false, gives "command not found".
    if (!own_ || !own_(std::move(inv))) sink(tl::unexpected(bridge::command_not_found_text(command)));
    return;
  }

  const auto id = split_plugin_id(command);
  // Listen and unlisten are handled here, not by a plugin.
  if (id->module == "event" && id->command == "listen") return listen(inv);
  if (id->module == "event" && id->command == "unlisten") return unlisten(inv);

  auto plugin = plugins_.find(id->module);
  if (plugin == plugins_.end() || managed_ == nullptr || runtime_ == nullptr || options_.desktop == nullptr) {
    inv.reply.release();
    sink(tl::unexpected(bridge::command_not_found_text(command)));
    return;
  }
  // Headers that are empty, unparsable or not an object become an empty object.
  json::Value headers = json::Object{};
  if (auto parsed = json::parse(call.headers_json.empty() ? std::string_view("{}") : call.headers_json);
      parsed && parsed->is_object()) {
    headers = std::move(*parsed);
  }
  // A static null value gives the context a settings reference that stays valid when the module
  // has no settings.
  static const json::Value no_settings;
  auto settings = options_.plugin_settings.find(id->module);
  PluginContext context{
      call.origin.window_label,
      call.origin.webview_label,
      options_.grants->global_scope(id->module),
      settings == options_.plugin_settings.end() ? no_settings : settings->second,
      headers,
      options_.app,
      *managed_,
      *runtime_,
      *this,
      *options_.desktop,
      resources_,
  };
  if (!plugin->second->handle(id->command, inv, context)) {
    inv.reply.release();
    sink(tl::unexpected(bridge::command_not_found_text(command)));
  }
}

void BridgeRouter::listen(bridge::Invocation& inv) {
  const auto* body = std::get_if<json::Value>(&inv.body);
  // A body that is not a plain JSON value, such as one carrying bytes, is treated as having no
  // `event`.
  const json::Value* event = body != nullptr && body->is_object() ? body->find("event") : nullptr;
  if (event == nullptr || !event->is_string()) {
    return inv.reply.reject(invalid_args_text(inv.command, "missing field `event`"));
  }
  if (auto ok = check_event_name(event->as_string()); !ok) return inv.reply.reject(ok.error().to_string());
  EventTarget target;
  // A missing or null target leaves the default EventTarget.
  if (const json::Value* t = body->find("target"); t != nullptr && !t->is_null()) {
    auto read = read_event_target(*t);
    if (!read) return inv.reply.reject(invalid_args_text(inv.command, read.error().to_string()));
    target = std::move(*read);
  }
  auto handler = read_u32(body->find("handler"), "handler");
  if (!handler) return inv.reply.reject(invalid_args_text(inv.command, handler.error().to_string()));
  std::uint32_t id = 0;
  {
    std::lock_guard lock(listeners_mu_);
    // Ids come from an increasing counter, and the reply is the id as JSON number text.
    id = next_listener_++;
    listeners_.push_back(Listener{id, event->as_string(), std::move(target), *handler});
  }
  inv.reply.resolve(std::to_string(id));
}

void BridgeRouter::unlisten(bridge::Invocation& inv) {
  const auto* body = std::get_if<json::Value>(&inv.body);
  const json::Value* event = body != nullptr && body->is_object() ? body->find("event") : nullptr;
  if (event == nullptr || !event->is_string()) {
    return inv.reply.reject(invalid_args_text(inv.command, "missing field `event`"));
  }
  auto id = read_u32(body->find("eventId"), "eventId");
  if (!id) return inv.reply.reject(invalid_args_text(inv.command, id.error().to_string()));
  {
    std::lock_guard lock(listeners_mu_);
    // Only a listener with both the id and the event name is removed; if none matches, the reply
    // is still null.
    std::erase_if(listeners_, [&](const Listener& l) { return l.id == *id && l.event == event->as_string(); });
  }
  inv.reply.resolve("null");
}

void BridgeRouter::page_gone() {
  {
    std::lock_guard lock(listeners_mu_);
    listeners_.clear();
    queue_->next_generation();
  }
  resources_.close_all();
  for (auto& [name, plugin] : plugins_) plugin->page_gone();
}

// With `to` null the event goes to every listener of that name, otherwise only to listeners whose
// target hears `to`; payload_json is inserted as given, so it must already be JSON.
Result<void> BridgeRouter::deliver_event(const EventTarget* to, std::string_view event, std::string_view payload_json) {
  if (auto ok = check_event_name(event); !ok) return ok;
  // A download's bytes yield to everything else the page is sent (the picture above all): the
  // transfer's own pacing (credits, acknowledgements) goes on in the ordered lane meanwhile.
  const auto lane = event == kBulkEvent ? DeliveryQueue::Lane::bulk : DeliveryQueue::Lane::ordered;
  std::lock_guard lock(listeners_mu_);
  const std::uint64_t generation = queue_->generation();
  for (const auto& l : listeners_) {
    if (l.event != event || (to != nullptr && !hears(l.target, *to))) continue;
    std::string data = R"({"event":)";
    json::append_escaped(data, event);
    data += R"(,"id":)" + std::to_string(l.id) + R"(,"payload":)";
    data.append(payload_json);
    data.push_back('}');
    // push_callback's result is ignored: a closed queue drops the delivery while this call still
    // succeeds.
    queue_->push_callback(generation, l.handler, std::move(data), lane);
  }
  return {};
}

// No target, so every listener of the event hears it.
Result<void> BridgeRouter::emit(std::string_view event, std::string payload_json) {
  return deliver_event(nullptr, event, payload_json);
}

Result<void> BridgeRouter::emit_to(const EventTarget& target, std::string_view event, std::string payload_json) {
  return deliver_event(&target, event, payload_json);
}

}  // namespace pv::viewer_app::shell
