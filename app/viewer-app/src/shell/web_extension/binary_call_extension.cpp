// The window shell's module in WebKit's web process: it gives the application's own pages the
// bridge's binary path (binary_call_protocol.h), and runs a download's chunk deliveries with their
// texts beside the script. Bytes cross between the processes in shared memory (memfds passed with
// the user message) instead of as text inside a script, which is what makes file transfers
// through the bridge fast.
//
// Everything here runs on the web process's main thread. The module is built without the
// sanitizers (the web process is not instrumented) and links only GLib and WebKit.

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "../binary_call_protocol.h"

namespace {

namespace protocol = pv::viewer_app::shell::binary_call;

WebKitWebExtension* extension_of_module = nullptr;

// The script context of each page's main frame while it shows one of the application's pages (the
// world the bridge script runs in), for the deliveries that come beside a script.
std::unordered_map<guint64, JSCContext*> page_contexts;

// Shared memory kept for the next calls: making and first touching fresh memory costs more than
// the copy itself. A memory that has grown past kKeepBytes is let go instead of kept.
constexpr std::size_t kKeepMemories = 4;
constexpr off_t kKeepBytes = 8 << 20;
std::vector<int> kept_memories;

int take_memory() {
  if (!kept_memories.empty()) {
    const int fd = kept_memories.back();
    kept_memories.pop_back();
    return fd;
  }
  return memfd_create("pv-bridge-bytes", MFD_CLOEXEC);
}

void give_back_memory(int fd) {
  if (fd < 0) return;
  const off_t size = lseek(fd, 0, SEEK_END);
  if (kept_memories.size() < kKeepMemories && size >= 0 && size <= kKeepBytes) {
    kept_memories.push_back(fd);
  } else {
    close(fd);
  }
}

bool write_all_at(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all_at(int fd, std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, data + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One call under way: the page's promise functions and the shared memory.
struct PendingCall {
  JSCValue* resolve = nullptr;
  JSCValue* reject = nullptr;
  int memory = -1;

  ~PendingCall() {
    if (resolve != nullptr) g_object_unref(resolve);
    if (reject != nullptr) g_object_unref(reject);
    give_back_memory(memory);
  }
  void settle(JSCValue* with, JSCValue* value) {
    JSCValue* out = jsc_value_function_call(with, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    if (out != nullptr) g_object_unref(out);
  }
  void settle_text(JSCValue* with, const std::string& text) {
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(with), text.c_str());
    settle(with, v);
    g_object_unref(v);
  }
};

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  GError* error = nullptr;
  WebKitUserMessage* answer = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (answer == nullptr) {
    call->settle_text(call->reject, std::string("the window shell did not answer: ") +
                                        (error != nullptr ? error->message : "unknown error"));
    if (error != nullptr) g_error_free(error);
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(answer);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::answer_type))) {
    call->settle_text(call->resolve, "emalformed answer from the window shell");
    g_object_unref(answer);
    return;
  }
  guchar kind = 0;
  const char* text = nullptr;
  guint64 count = 0;
  g_variant_get(params, "(y&st)", &kind, &text, &count);
  if (kind == 'b') {
    JSCContext* context = jsc_value_get_context(call->resolve);
    JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, static_cast<gsize>(count));
    gsize length = 0;
    auto* into = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array, &length));
    if (length != count || (count > 0 && !read_all_at(call->memory, into, static_cast<std::size_t>(count)))) {
      call->settle_text(call->resolve, "ethe answer's bytes could not be read");
    } else {
      JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
      call->settle(call->resolve, buffer);
      g_object_unref(buffer);
    }
    g_object_unref(array);
  } else if (kind == 'o' || kind == 'e') {
    call->settle_text(call->resolve, std::string(1, static_cast<char>(kind)) + text);
  } else {
    call->settle_text(call->resolve, "emalformed answer from the window shell");
  }
  g_object_unref(answer);
}

std::string string_of(JSCValue* v) {
  if (!jsc_value_is_string(v)) return {};
  char* s = jsc_value_to_string(v);
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

// The page's __pvBinaryCall(cmd, argsJson, headersJson, bytes, resolve, reject) (the bridge
// script wraps it in a promise). `data` holds the page's id.
void binary_call(JSCValue* cmd, JSCValue* args, JSCValue* headers, JSCValue* bytes, JSCValue* resolve,
                 JSCValue* reject, gpointer data) {
  auto call = std::make_unique<PendingCall>();
  call->resolve = JSC_VALUE(g_object_ref(resolve));
  call->reject = JSC_VALUE(g_object_ref(reject));
  WebKitWebPage* page = extension_of_module != nullptr
                            ? webkit_web_extension_get_page(extension_of_module, GPOINTER_TO_UINT(data))
                            : nullptr;
  if (page == nullptr) {
    call->settle_text(call->reject, "the page has gone");
    return;
  }
  call->memory = take_memory();
  if (call->memory < 0) {
    call->settle_text(call->reject, std::string("no shared memory for the call: ") + std::strerror(errno));
    return;
  }
  const bool has_bytes = jsc_value_is_typed_array(bytes);
  guint64 count = 0;
  if (has_bytes) {
    gsize elements = 0;
    auto* from = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(bytes, &elements));
    count = jsc_value_typed_array_get_size(bytes);
    if (count > 0 && !write_all_at(call->memory, from, static_cast<std::size_t>(count))) {
      call->settle_text(call->reject, std::string("the call's bytes could not be shared: ") + std::strerror(errno));
      return;
    }
  }
  GUnixFDList* descriptors = g_unix_fd_list_new();
  if (g_unix_fd_list_append(descriptors, call->memory, nullptr) < 0) {
    g_object_unref(descriptors);
    call->settle_text(call->reject, "the call's shared memory could not be passed");
    return;
  }
  const std::string command = string_of(cmd);
  const std::string args_text = string_of(args);
  const std::string headers_text = string_of(headers);
  GVariant* params = g_variant_new(protocol::call_type, command.c_str(), args_text.c_str(), headers_text.c_str(),
                                   has_bytes ? TRUE : FALSE, count);
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(protocol::message_name, params, descriptors);
  g_object_unref(descriptors);
  webkit_web_page_send_message_to_view(page, message, nullptr, on_answer, call.release());
}

bool is_app_page(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view u(uri);
  const std::string_view origin(protocol::page_origin);
  if (!u.starts_with(origin)) return false;
  const std::string_view rest = u.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  const guint64 page_id = webkit_web_page_get_id(page);
  if (auto old = page_contexts.find(page_id); old != page_contexts.end()) {
    g_object_unref(old->second);
    page_contexts.erase(old);
  }
  if (!is_app_page(webkit_frame_get_uri(frame))) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  page_contexts.emplace(page_id, JSC_CONTEXT(g_object_ref(context)));
  JSCValue* native = jsc_value_new_function(context, nullptr, G_CALLBACK(binary_call),
                                            GUINT_TO_POINTER(static_cast<guint>(webkit_web_page_get_id(page))),
                                            nullptr, G_TYPE_NONE, 6, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE,
                                            JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  static constexpr const char* kWrapper =
      "(function (n) { return function (cmd, args, headers, bytes) {"
      " return new Promise(function (resolve, reject) { n(cmd, args, headers, bytes, resolve, reject); }); }; })";
  JSCValue* wrapper = jsc_context_evaluate(context, kWrapper, -1);
  JSCValue* function = jsc_value_function_call(wrapper, JSC_TYPE_VALUE, native, G_TYPE_NONE);
  JSCValue* global = jsc_context_get_global_object(context);
  // Configurable, so that the bridge script can take it away from the page's globals.
  jsc_value_object_define_property_data(global, protocol::page_function, JSC_VALUE_PROPERTY_CONFIGURABLE, function);
  g_object_unref(global);
  g_object_unref(function);
  g_object_unref(wrapper);
  g_object_unref(native);
  g_object_unref(context);
}

void reply_empty(WebKitUserMessage* message, const char* name) {
  webkit_user_message_send_reply(message, webkit_user_message_new(name, nullptr));
}

// A script of deliveries and the texts that go beside it (binary_call_protocol.h): the function
// it evaluates to is called with the texts as strings, in the application's page only.
void run_bulk(WebKitWebPage* page, WebKitUserMessage* message) {
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* descriptors = webkit_user_message_get_fd_list(message);
  const int memory = descriptors != nullptr && g_unix_fd_list_get_length(descriptors) == 1
                         ? g_unix_fd_list_get(descriptors, 0, nullptr)
                         : -1;
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) close(fd);
    }
  } closer{memory};
  if (!is_app_page(webkit_web_page_get_uri(page))) {
    reply_empty(message, protocol::bulk_done_name);  // nothing of it runs
    return;
  }
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::bulk_type)) || memory < 0) {
    reply_empty(message, protocol::bulk_refused_name);
    return;
  }
  const char* script = nullptr;
  GVariant* lengths_variant = nullptr;
  g_variant_get(params, "(&s@at)", &script, &lengths_variant);
  gsize count = 0;
  const auto* lengths =
      static_cast<const guint64*>(g_variant_get_fixed_array(lengths_variant, &count, sizeof(guint64)));
  std::size_t total = 0;
  for (gsize i = 0; i < count; ++i) total += static_cast<std::size_t>(lengths[i]);
  // The texts are read where they lie: the memory is mapped, not copied, before each becomes a
  // string.
  struct stat st {};
  void* mapped = nullptr;
  if (total > 0 && (fstat(memory, &st) != 0 || st.st_size < 0 || static_cast<std::size_t>(st.st_size) < total ||
                    (mapped = mmap(nullptr, total, PROT_READ, MAP_SHARED, memory, 0)) == MAP_FAILED)) {
    g_variant_unref(lengths_variant);
    reply_empty(message, protocol::bulk_refused_name);
    return;
  }
  struct Unmapper {
    void* at;
    std::size_t size;
    ~Unmapper() {
      if (at != nullptr) munmap(at, size);
    }
  } unmapper{mapped, total};
  const char* texts_at = static_cast<const char*>(mapped);
  auto found = page_contexts.find(webkit_web_page_get_id(page));
  if (found == page_contexts.end()) {
    g_variant_unref(lengths_variant);
    reply_empty(message, protocol::bulk_refused_name);
    return;
  }
  JSCContext* context = JSC_CONTEXT(g_object_ref(found->second));
  JSCValue* function = jsc_context_evaluate(context, script, -1);
  JSCValue* texts = jsc_value_new_array(context, G_TYPE_NONE);
  std::size_t at = 0;
  for (gsize i = 0; i < count; ++i) {
    const auto length = static_cast<std::size_t>(lengths[i]);
    GBytes* bytes = g_bytes_new_static(texts_at + at, length);
    JSCValue* text = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    jsc_value_object_set_property_at_index(texts, static_cast<guint>(i), text);
    g_object_unref(text);
    at += length;
  }
  if (function != nullptr && jsc_value_is_function(function)) {
    JSCValue* out = jsc_value_function_call(function, JSC_TYPE_VALUE, texts, G_TYPE_NONE);
    if (out != nullptr) g_object_unref(out);
  }
  jsc_context_clear_exception(context);
  g_object_unref(texts);
  if (function != nullptr) g_object_unref(function);
  g_object_unref(context);
  g_variant_unref(lengths_variant);
  reply_empty(message, protocol::bulk_done_name);
}

gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (name == nullptr || std::string_view(name) != protocol::bulk_message_name) return FALSE;
  run_bulk(page, message);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  extension_of_module = extension;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
