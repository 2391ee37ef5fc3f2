/*
 * Carries three pieces of the shell's plugin plumbing. Event targets and event names arrive from
 * the page as JSON and are checked here. A mutex-guarded table hands out numeric ids for open
 * resources and closes them outside its lock. Bytes answers travel as ordinary answer strings: the
 * raw bytes sit behind a fixed marker that no JSON text can start with, and the read side spots an
 * answer by that marker.
 */
#include "pv/viewer_app/shell/plugin.h"

#include <utility>

#include "pv/json/codec.h"

namespace pv::viewer_app::shell {

namespace {

// The marker in front of a bytes answer's raw bytes. A JSON text never starts with a NUL.
constexpr std::string_view kBytesPrefix{"\0pv-bytes\0", 10};

// The only characters an event name may hold: ASCII letters, digits, and the four marks `-`, `/`,
// `:` and `_`.
bool event_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
         c == ':' || c == '_';
}

}  // namespace

// Finds the object's `kind` in the table below by exact, case-sensitive match. Labelled kinds also
// need a string `label`; other kinds ignore one. For example, {"kind":"Window","label":"main"}
// gives a window target labelled "main", {"kind":"App","label":"x"} gives an app target with no
// label, and {"kind":"window"} fails as an unknown variant.
Result<EventTarget> read_event_target(const json::Value& v) {
  if (!v.is_object()) return fail("invalid type: " + json::describe(v) + ", expected an event target object");
  const json::Value* kind = v.find("kind");
  if (kind == nullptr || !kind->is_string()) return fail("missing field `kind`");
  struct KindName {
    std::string_view name;
    EventTarget::Kind kind;
    bool labelled;
  };
  // `labelled` marks the kinds whose JSON must carry a `label` string; the rest leave the target's
  // label empty.
  static constexpr KindName kinds[] = {
      {"Any", EventTarget::Kind::any, false},
      {"AnyLabel", EventTarget::Kind::any_label, true},
      {"App", EventTarget::Kind::app, false},
      {"Window", EventTarget::Kind::window, true},
      {"Webview", EventTarget::Kind::webview, true},
      {"WebviewWindow", EventTarget::Kind::webview_window, true},
  };
  for (const auto& k : kinds) {
    if (kind->as_string() != k.name) continue;
    EventTarget target{k.kind, {}};
    if (k.labelled) {
      const json::Value* label = v.find("label");
      if (label == nullptr || !label->is_string()) return fail("missing field `label`");
      target.label = label->as_string();
    }
    return target;
  }
  return fail("unknown variant `" + kind->as_string() +
              "`, expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, `WebviewWindow`");
}

// An empty name fails, as does any name with a character outside event_name_char. "file-drop:done"
// passes; "a b" and "é" fail.
Result<void> check_event_name(std::string_view name) {
  bool ok = !name.empty();
  for (char c : name) ok = ok && event_name_char(c);
  if (!ok) return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  return {};
}

// Each call takes the current counter as the new id and advances it. On wrap-around the counter
// skips 0 and starts again at 1.
ResourceId ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mu_);
  ResourceId id = next_++;
  if (next_ == 0) next_ = 1;  // 0 is never an id
  entries_[id] = std::move(resource);
  return id;
}

std::shared_ptr<Resource> ResourceTable::get(ResourceId id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

// Returns false for an id that is not in the table. The entry is taken out before close() runs, so
// a concurrent get() already finds nothing while the resource is closing.
bool ResourceTable::close(ResourceId id) {
  std::shared_ptr<Resource> taken;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    taken = std::move(it->second);
    entries_.erase(it);
  }
  // Outside the lock: closing may block on the file system.
  taken->close();
  return true;
}

// Swaps the whole map out under the lock, then closes every taken resource without it. Resources
// added meanwhile go into the emptied table and are left open.
void ResourceTable::close_all() {
  std::unordered_map<ResourceId, std::shared_ptr<Resource>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(entries_);
  }
  for (auto& [id, r] : taken) r->close();
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// The marker followed by the bytes as they are. The result is not JSON and may hold any byte, NULs
// included.
std::string bytes_answer(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(kBytesPrefix.size() + bytes.size());
  out.append(kBytesPrefix);
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return out;
}

// Spots a bytes answer by its leading marker. The span points into `answer` itself, so it is valid
// only while that text lives. An answer holding just the marker gives an empty span, not nullopt.
std::optional<std::span<const std::uint8_t>> bytes_of_answer(std::string_view answer) {
  if (!answer.starts_with(kBytesPrefix)) return std::nullopt;
  answer.remove_prefix(kBytesPrefix.size());
  return std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
}

// Same test as bytes_of_answer, but copies the bytes out so they outlive `answer`.
std::optional<std::vector<std::uint8_t>> read_bytes_answer(std::string_view answer) {
  auto bytes = bytes_of_answer(answer);
  if (!bytes) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

void resolve_bytes(bridge::Reply& reply, std::span<const std::uint8_t> bytes) {
  reply.resolve(bytes_answer(bytes));
}

}  // namespace pv::viewer_app::shell
