#include <gio/gunixfdlist.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "binary_call_protocol.h"
#include "gtk_shell_impl.h"
#include "pv/base/log.h"
#include "pv/json/base64.h"
#include "pv/viewer_app/shell/bridge_script.h"
#include "pv/viewer_app/shell/shared_bytes.h"

namespace pv::viewer_app::shell {

namespace {

// One evaluate_javascript call carries at most this much (unless one delivery is larger), and at
// most this many calls are under way at once: while the page is busy, what is queued meanwhile
// goes out together in the next call. A reply does not wait for that: the deliveries before it go
// out at once, and it follows them on the same connection to the page, so the page still runs
// them first. (A page's call waiting for a script to finish before its answer could even leave
// made every file chunk's write and credit wait a round trip of the page's busiest moments.)
constexpr std::size_t kMaxScriptBytes = 8u << 20;
constexpr int kMaxInFlight = 2;
// A download's bytes go only while nothing else waits, two batches at most under way. Sent to the
// web-process module with their texts beside a small script, a batch costs the page's main thread
// little, so it may hold all that a host's usual credit lets through; as a whole script (no
// module) it costs the picture more, and goes in smaller pieces.
constexpr int kMaxBulkInFlight = 2;
constexpr std::size_t kMaxBulkBatchBytes = 8u << 20;
constexpr std::size_t kMaxBulkScriptBytes = 1u << 20;
// A call whose bytes are a file's (a chunk, a write of a download's batch), and how long such
// calls must have stopped before the allocator is asked to give memory back.
constexpr std::uint64_t kBigCallBytes = 256u << 10;
constexpr guint kQuietMs = 2000;

// A JSC property as a string; nothing when it is missing or not a string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  if (v != nullptr && jsc_value_is_string(v)) out = take_string(jsc_value_to_string(v));
  if (v != nullptr) g_object_unref(v);
  return out;
}

// An answer's text as WebKit and GLib take text: UTF-8 up to the first NUL (WebKit turns invalid
// UTF-8 into no text at all, and GLib refuses it in a message's parameters). Whatever else the
// answer holds becomes U+FFFD.
std::string valid_text(std::string text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  return take_string(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

// What the page is told of calls left unanswered when the shell goes.
constexpr std::string_view kShellClosedText = "the window shell closed";

// The reply to a script message carries the answer as its error message: "o" + the result's JSON
// text, "e" + the error text, or "b" + the bytes' base64 text (the reply does not carry an
// ArrayBuffer; the page's bridge turns the text back into one, and the binary path, below, carries
// bytes as they are). A reply *value* would have to be a script value: WebKit serialises it
// through the shared script context it keeps for itself, which it lets go when idle and makes
// anew, so a value made in any other context (the message's, kept from the call, or one of ours)
// crosses script engines, and one made while WebKit disposes a context on another thread is made
// in a context that is gone. The error message is plain text: no script engine is entered here.
void send_answer(WebKitScriptMessageReply* reply, const bridge::Answer& answer) {
  std::string text;
  if (!answer) {
    text = "e" + answer.error();
  } else if (auto bytes = bytes_of_answer(*answer)) {
    text = "b";
    pv::base64::encode_append(text, *bytes);
  } else {
    text = "o" + *answer;
  }
  webkit_script_message_reply_return_error_message(reply, valid_text(std::move(text)).c_str());
}

// The answer of a binary call (binary_call_protocol.h): bytes go into the call's shared memory.
void send_binary_answer(WebKitUserMessage* message, int memory, const bridge::Answer& answer) {
  char kind = 'o';
  std::string text;
  std::uint64_t count = 0;
  if (!answer) {
    kind = 'e';
    text = answer.error();
  } else if (auto bytes = bytes_of_answer(*answer)) {
    if (auto written = write_shared_bytes(memory, *bytes); written) {
      kind = 'b';
      count = bytes->size();
    } else {
      kind = 'e';
      text = written.error().to_string();
    }
  } else {
    text = *answer;
  }
  text = valid_text(std::move(text));
  GVariant* params =
      g_variant_new(binary_call::answer_type, static_cast<guchar>(kind), text.c_str(), static_cast<guint64>(count));
  webkit_user_message_send_reply(message, webkit_user_message_new(binary_call::message_name, params));
}

// An answer given on a thread other than the main one, on its way there.
struct AnswerOnItsWay {
  std::function<void(bridge::Answer)> answer;
  bridge::Answer value;
};

gboolean answer_idle(gpointer data) {
  auto* on_its_way = static_cast<AnswerOnItsWay*>(data);
  on_its_way->answer(std::move(on_its_way->value));
  return G_SOURCE_REMOVE;
}

void delete_answer(gpointer data) { delete static_cast<AnswerOnItsWay*>(data); }

gboolean drain_idle(gpointer data) {
  auto* alive = static_cast<std::shared_ptr<GtkShell::Impl::Alive>*>(data);
  if (GtkShell* shell = (*alive)->shell) shell->drain();
  return G_SOURCE_REMOVE;
}

void delete_alive(gpointer data) { delete static_cast<std::shared_ptr<GtkShell::Impl::Alive>*>(data); }

}  // namespace

std::string_view bridge_script() { return kBridgeScript; }

void GtkShell::ScriptMessages::note_big_bytes(Impl& impl) {
  impl.big_bytes_at = g_get_monotonic_time();
  if (impl.trim_armed) return;
  impl.trim_armed = true;
  g_timeout_add_full(G_PRIORITY_LOW, kQuietMs, trim_when_quiet, new std::shared_ptr<Impl::Alive>(impl.alive),
                     delete_alive);
}

gboolean GtkShell::ScriptMessages::trim_when_quiet(gpointer data) {
  GtkShell* shell = (*static_cast<std::shared_ptr<Impl::Alive>*>(data))->shell;
  if (shell == nullptr) return G_SOURCE_REMOVE;
  Impl& impl = *shell->impl_;
  if (g_get_monotonic_time() - impl.big_bytes_at < gint64{kQuietMs} * 1000) return G_SOURCE_CONTINUE;
  impl.trim_armed = false;
  // Without this the runtime threads' arenas keep several megabytes of a big transfer's buffers
  // (below the mapping threshold) long after it has ended.
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

std::function<void()> GtkShell::ScriptMessages::wake(Impl& impl) {
  return [impl = &impl, alive = std::weak_ptr<Impl::Alive>(impl.alive)] {
    // Any thread: one drain scheduled at a time.
    auto strong = alive.lock();
    if (!strong || impl->drain_scheduled.exchange(true)) return;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain_idle, new std::shared_ptr<Impl::Alive>(std::move(strong)), delete_alive);
  };
}

// ---- Answers owed ----------------------------------------------------------------------------------

std::function<void(bridge::Answer)> GtkShell::ScriptMessages::owe(Impl& impl,
                                                                  std::function<void(const bridge::Answer&)> send) {
  const std::uint64_t number = impl.next_owed++;
  impl.owed.emplace(number, std::move(send));
  return [alive = std::weak_ptr<Impl::Alive>(impl.alive), number](bridge::Answer answer) {
    answer_owed(alive, number, std::move(answer));
  };
}

void GtkShell::ScriptMessages::answer_owed(const std::weak_ptr<Impl::Alive>& alive, std::uint64_t number,
                                           bridge::Answer answer) {
  auto strong = alive.lock();
  if (!strong) return;
  if (std::this_thread::get_id() != strong->main_thread) {
    // The router answers on the main thread; an answer given anywhere else comes round by the
    // main loop.
    g_idle_add_full(G_PRIORITY_DEFAULT, answer_idle,
                    new AnswerOnItsWay{[alive, number](bridge::Answer a) { answer_owed(alive, number, std::move(a)); },
                                       std::move(answer)},
                    delete_answer);
    return;
  }
  GtkShell* shell = strong->shell;
  if (shell == nullptr) return;
  auto& owed = shell->impl_->owed;
  auto found = owed.find(number);
  if (found == owed.end()) return;
  auto send = std::move(found->second);
  owed.erase(found);
  send(answer);
}

void GtkShell::ScriptMessages::settle_owed(Impl& impl) {
  auto owed = std::exchange(impl.owed, {});
  for (auto& [number, send] : owed) send(tl::unexpected(std::string(kShellClosedText)));
}

// ---- From the page -------------------------------------------------------------------------------

Result<WebKitUserContentManager*> GtkShell::ScriptMessages::create_content(GtkShell& shell) {
  // The page-side script in the application's pages only, and the message handler.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"pv://localhost/*", nullptr};
  const std::string script(bridge_script());
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, "pv", nullptr)) {
    g_object_unref(content);
    return fail("register the bridge's message handler");
  }
  g_signal_connect(content, "script-message-with-reply-received::pv", G_CALLBACK(on_script_message), &shell);
  return content;
}

void GtkShell::ScriptMessages::connect_binary_calls(GtkShell& shell, WebKitWebView* view) {
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), &shell);
}

gboolean GtkShell::ScriptMessages::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                                     WebKitScriptMessageReply* reply, gpointer data) {
  GtkShell* shell = static_cast<GtkShell*>(data);
  // The message's value is read here and now, while WebKit holds it; nothing of it is kept.
  std::shared_ptr<WebKitScriptMessageReply> held(webkit_script_message_reply_ref(reply),
                                                 webkit_script_message_reply_unref);

  PageCall call;
  auto* view = static_cast<WebKitWebView*>(shell->web_view());
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  call.origin = CallOrigin{main_window_label, main_window_label, uri != nullptr && is_app_uri(uri)};
  call.answer = owe(*shell->impl_, [held](const bridge::Answer& answer) { send_answer(held.get(), answer); });

  auto command = jsc_value_is_object(value) ? string_property(value, "cmd") : std::nullopt;
  if (!command) {
    call.answer(tl::unexpected(std::string("malformed bridge message")));
    return TRUE;
  }
  call.command = std::move(*command);
  call.headers_json = string_property(value, "headers").value_or("{}");
  // Bytes come as base64 text: the whole body, or beside the arguments as their `bytes`.
  if (auto raw = string_property(value, "raw64")) {
    auto bytes = pv::base64::decode(*raw);
    if (!bytes) {
      call.answer(tl::unexpected(std::string("malformed binary argument")));
      return TRUE;
    }
    if (auto args = string_property(value, "args")) {
      call.body = PageCall::TextWithBytes{std::move(*args), std::move(*bytes)};
    } else {
      call.body = bridge::RawBody{std::move(*bytes)};
    }
  } else {
    call.body = string_property(value, "args").value_or("{}");
  }
  shell->router_->handle_call(std::move(call));
  // A synchronous command has answered by now: its reply goes out without another trip round the
  // loop (behind anything queued before it, as always).
  shell->drain();
  return TRUE;
}

gboolean GtkShell::ScriptMessages::on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  GtkShell* shell = static_cast<GtkShell*>(data);
  const char* name = webkit_user_message_get_name(message);
  if (name == nullptr || std::string_view(name) != binary_call::message_name) return FALSE;
  std::shared_ptr<WebKitUserMessage> held(WEBKIT_USER_MESSAGE(g_object_ref(message)), g_object_unref);

  // The call's shared memory: ours to close once the answer is in it.
  GUnixFDList* descriptors = webkit_user_message_get_fd_list(message);
  const int fd = descriptors != nullptr && g_unix_fd_list_get_length(descriptors) == 1
                     ? g_unix_fd_list_get(descriptors, 0, nullptr)
                     : -1;
  std::shared_ptr<int> memory(new int(fd), [](int* f) {
    if (*f >= 0) ::close(*f);
    delete f;
  });

  PageCall call;
  // The message came from this window's web view; the page in it must be one of ours, as for
  // the script messages.
  const char* uri = webkit_web_view_get_uri(view);
  call.origin = CallOrigin{main_window_label, main_window_label, uri != nullptr && is_app_uri(uri)};
  call.answer = owe(*shell->impl_,
                    [held, memory](const bridge::Answer& answer) { send_binary_answer(held.get(), *memory, answer); });

  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(binary_call::call_type))) {
    call.answer(tl::unexpected(std::string("malformed bridge message")));
    return TRUE;
  }
  const char* command = nullptr;
  const char* args = nullptr;
  const char* headers = nullptr;
  gboolean has_bytes = FALSE;
  guint64 count = 0;
  g_variant_get(params, "(&s&s&sbt)", &command, &args, &headers, &has_bytes, &count);
  call.command = command;
  call.headers_json = *headers != '\0' ? headers : "{}";
  if (has_bytes) {
    if (count >= kBigCallBytes) note_big_bytes(*shell->impl_);
    auto bytes = read_shared_bytes(*memory, count);
    if (!bytes) {
      call.answer(tl::unexpected("malformed binary argument: " + bytes.error().to_string()));
      return TRUE;
    }
    if (*args != '\0') {
      call.body = PageCall::TextWithBytes{args, std::move(*bytes)};
    } else {
      call.body = bridge::RawBody{std::move(*bytes)};
    }
  } else {
    call.body = std::string(*args != '\0' ? args : "{}");
  }
  shell->router_->handle_call(std::move(call));
  shell->drain();
  return TRUE;
}

// ---- To the page ---------------------------------------------------------------------------------

namespace {

struct ScriptUnderWay {
  std::shared_ptr<GtkShell::Impl::Alive> alive;
  bool bulk;
  // A bulk script sent to the web-process module: the whole script, run the usual way if the
  // module did not take it, and the shared memory that held its texts.
  std::string whole;
  UniqueFd memory{-1};
};

// Shared memory for the bulk road's texts, kept for the next batches while a download goes on
// (fresh memory costs its page faults in both processes every time) and let go when it is over.
constexpr std::size_t kKeepBulkMemories = kMaxBulkInFlight;

}  // namespace

void GtkShell::drain() {
  impl_->drain_scheduled = false;
  auto& queue = router_->queue();
  for (;;) {
    std::optional<DeliveryQueue::Batch> batch;
    if (impl_->in_flight < kMaxInFlight || queue.holds_action()) batch = queue.take(kMaxScriptBytes);
    const bool bulk = !batch && impl_->bulk_in_flight < kMaxBulkInFlight && impl_->in_flight < kMaxInFlight;
    if (bulk) batch = queue.take_bulk(bulk_road_open() ? kMaxBulkBatchBytes : kMaxBulkScriptBytes);
    if (!batch) return;
    if (batch->action) {
      batch->action();
      continue;
    }
    auto* view = static_cast<WebKitWebView*>(web_view());
    if (view == nullptr) continue;
    if (bulk) {
      ++impl_->bulk_in_flight;
      if (send_bulk(view, batch->script)) continue;
      // Not sent beside its texts: the whole script goes the usual way.
    } else {
      ++impl_->in_flight;
    }
    evaluate(view, std::move(batch->script), bulk);
  }
}

void GtkShell::evaluate(void* web_view, std::string script, bool bulk) {
  webkit_web_view_evaluate_javascript(
      static_cast<WebKitWebView*>(web_view), script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ScriptUnderWay> under_way(static_cast<ScriptUnderWay*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) {
          log::debug(log::target::app, "shell: page delivery failed", {log::field("error", error->message)});
          g_error_free(error);
        }
        if (GtkShell* shell = under_way->alive->shell) shell->delivered(under_way->bulk);
      },
      new ScriptUnderWay{impl_->alive, bulk, {}, UniqueFd(-1)});
}

void GtkShell::delivered(bool bulk) {
  if (bulk) {
    --impl_->bulk_in_flight;
  } else {
    --impl_->in_flight;
  }
  drain();
}

bool GtkShell::bulk_road_open() const { return !web_extensions_.empty() && !impl_->bulk_road_refused; }

bool GtkShell::send_bulk(void* web_view, std::string& script) {
  if (!bulk_road_open()) return false;
  auto split = split_bulk_script(script);
  if (!split) return false;
  UniqueFd memory(-1);
  if (!impl_->bulk_memories.empty()) {
    memory = std::move(impl_->bulk_memories.back());
    impl_->bulk_memories.pop_back();
  } else {
    memory = UniqueFd(memfd_create("pv-bulk-texts", MFD_CLOEXEC));
  }
  const auto* texts = reinterpret_cast<const std::uint8_t*>(split->texts.data());
  if (memory.get() < 0 || !write_shared_bytes(memory.get(), {texts, split->texts.size()})) return false;
  GUnixFDList* descriptors = g_unix_fd_list_new();
  if (g_unix_fd_list_append(descriptors, memory.get(), nullptr) < 0) {
    g_object_unref(descriptors);
    return false;
  }
  GVariant* lengths = g_variant_new_fixed_array(G_VARIANT_TYPE_UINT64, split->lengths.data(), split->lengths.size(),
                                                sizeof(std::uint64_t));
  GVariant* params = g_variant_new_tuple(
      std::array<GVariant*, 2>{g_variant_new_string(split->function_script.c_str()), lengths}.data(), 2);
  WebKitUserMessage* message =
      webkit_user_message_new_with_fd_list(binary_call::bulk_message_name, params, descriptors);
  g_object_unref(descriptors);
  webkit_web_view_send_message_to_page(
      static_cast<WebKitWebView*>(web_view), message, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ScriptUnderWay> under_way(static_cast<ScriptUnderWay*>(data));
        GError* error = nullptr;
        WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error);
        const char* reply_name = reply != nullptr ? webkit_user_message_get_name(reply) : nullptr;
        const bool refused = reply_name != nullptr && std::string_view(reply_name) == binary_call::bulk_refused_name;
        if (reply != nullptr) g_object_unref(reply);
        GtkShell* shell = under_way->alive->shell;
        if (shell == nullptr) {
          if (error != nullptr) g_error_free(error);
          return;
        }
        auto& kept = shell->impl_->bulk_memories;
        if (kept.size() < kKeepBulkMemories) kept.push_back(std::move(under_way->memory));
        if (error == nullptr && !refused) {
          shell->delivered(true);
          if (shell->impl_->bulk_in_flight == 0 && !shell->router_->queue().holds_bulk()) kept.clear();
          return;
        }
        // The module did not take it (it is not loaded, or it could not read or run this one):
        // this batch goes as a whole script, and so do the next ones when no module heard it.
        log::debug(log::target::app, "shell: bulk delivery beside the script failed",
                   {log::field("error", error != nullptr ? error->message : "refused by the module")});
        if (error != nullptr) {
          if (g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE)) {
            shell->impl_->bulk_road_refused = true;
          }
          g_error_free(error);
        }
        if (auto* view = shell->web_view()) {
          shell->evaluate(view, std::move(under_way->whole), true);
        } else {
          shell->delivered(true);
        }
      },
      new ScriptUnderWay{impl_->alive, true, std::move(script), std::move(memory)});
  return true;
}

}  // namespace pv::viewer_app::shell
