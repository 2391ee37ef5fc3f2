#pragma once
// What the viewer sends to the host on the primary stream: pointer, keys, typed text, clipboard
// contents, host-control commands, file-operation requests, and the marker that announces the move
// of input to the direct connection. Pointer positions are fractions of the picture (0,0 top left);
// nothing here checks a range.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pv/json/codec.h"
#include "pv/proto/file_op.h"
#include "pv/proto/host_control.h"

namespace pv::proto {

// Physical keys, named as the browser's KeyboardEvent `code` values.
enum class KeyCode : std::uint8_t {
  KeyA,
  KeyB,
  KeyC,
  KeyD,
  KeyE,
  KeyF,
  KeyG,
  KeyH,
  KeyI,
  KeyJ,
  KeyK,
  KeyL,
  KeyM,
  KeyN,
  KeyO,
  KeyP,
  KeyQ,
  KeyR,
  KeyS,
  KeyT,
  KeyU,
  KeyV,
  KeyW,
  KeyX,
  KeyY,
  KeyZ,
  Digit0,
  Digit1,
  Digit2,
  Digit3,
  Digit4,
  Digit5,
  Digit6,
  Digit7,
  Digit8,
  Digit9,
  Space,
  Enter,
  Tab,
  Backspace,
  Escape,
  ArrowUp,
  ArrowDown,
  ArrowLeft,
  ArrowRight,
  Home,
  End,
  PageUp,
  PageDown,
  Delete,
  Insert,
  ShiftLeft,
  ShiftRight,
  ControlLeft,
  ControlRight,
  AltLeft,
  AltRight,
  MetaLeft,
  MetaRight,
  CapsLock,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  Minus,
  Equal,
  BracketLeft,
  BracketRight,
  Semicolon,
  Quote,
  Backquote,
  Backslash,
  Slash,
  Comma,
  Period,
  PrintScreen,
  Unknown,  // every key this build does not know
};
constexpr auto json_enum(KeyCode) {
  return json::EnumInfo<KeyCode, 85>{
      "KeyCode",
      {"KeyA",     "KeyB",     "KeyC",        "KeyD",         "KeyE",       "KeyF",        "KeyG",         "KeyH",
       "KeyI",     "KeyJ",     "KeyK",        "KeyL",         "KeyM",       "KeyN",        "KeyO",         "KeyP",
       "KeyQ",     "KeyR",     "KeyS",        "KeyT",         "KeyU",       "KeyV",        "KeyW",         "KeyX",
       "KeyY",     "KeyZ",     "Digit0",      "Digit1",       "Digit2",     "Digit3",      "Digit4",       "Digit5",
       "Digit6",   "Digit7",   "Digit8",      "Digit9",       "Space",      "Enter",       "Tab",          "Backspace",
       "Escape",   "ArrowUp",  "ArrowDown",   "ArrowLeft",    "ArrowRight", "Home",        "End",          "PageUp",
       "PageDown", "Delete",   "Insert",      "ShiftLeft",    "ShiftRight", "ControlLeft", "ControlRight", "AltLeft",
       "AltRight", "MetaLeft", "MetaRight",   "CapsLock",     "F1",         "F2",          "F3",           "F4",
       "F5",       "F6",       "F7",          "F8",           "F9",         "F10",         "F11",          "F12",
       "Minus",    "Equal",    "BracketLeft", "BracketRight", "Semicolon",  "Quote",       "Backquote",    "Backslash",
       "Slash",    "Comma",    "Period",      "PrintScreen",  "Unknown"},
      /*last_is_catch_all=*/true};
}
static_assert(json_enum(KeyCode{}).names[static_cast<std::size_t>(KeyCode::PrintScreen)] == "PrintScreen");
static_assert(json_enum(KeyCode{}).names[static_cast<std::size_t>(KeyCode::Unknown)] == "Unknown");

enum class MouseButtonKind : std::uint8_t { left, right, middle, back, forward, unknown };
constexpr auto json_enum(MouseButtonKind) {
  return json::EnumInfo<MouseButtonKind, 6>{
      "MouseButtonKind", {"left", "right", "middle", "back", "forward", "unknown"}, /*last_is_catch_all=*/true};
}

struct KeyModifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool meta = false;
  static constexpr std::string_view json_name = "KeyModifiers";
  static constexpr auto json_members = std::tuple{
      json::member("shift", &KeyModifiers::shift),
      json::member("ctrl", &KeyModifiers::ctrl),
      json::member("alt", &KeyModifiers::alt),
      json::member("meta", &KeyModifiers::meta),
  };
  friend bool operator==(const KeyModifiers&, const KeyModifiers&) = default;
};

namespace input_event {

struct MouseMove {
  float x = 0;
  float y = 0;
  static constexpr std::string_view json_name = "MouseMove";
  static constexpr auto json_members = std::tuple{json::member("x", &MouseMove::x), json::member("y", &MouseMove::y)};
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
struct MouseButton {
  MouseButtonKind button = MouseButtonKind::left;
  bool pressed = false;  // false: released
  float x = 0;
  float y = 0;
  static constexpr std::string_view json_name = "MouseButton";
  static constexpr auto json_members = std::tuple{
      json::member("button", &MouseButton::button),
      json::member("pressed", &MouseButton::pressed),
      json::member("x", &MouseButton::x),
      json::member("y", &MouseButton::y),
  };
  friend bool operator==(const MouseButton&, const MouseButton&) = default;
};
struct MouseScroll {
  float dx = 0;  // wheel deltas as the browser reports them
  float dy = 0;
  float x = 0;
  float y = 0;
  static constexpr std::string_view json_name = "MouseScroll";
  static constexpr auto json_members = std::tuple{
      json::member("dx", &MouseScroll::dx),
      json::member("dy", &MouseScroll::dy),
      json::member("x", &MouseScroll::x),
      json::member("y", &MouseScroll::y),
  };
  friend bool operator==(const MouseScroll&, const MouseScroll&) = default;
};
struct Key {
  KeyCode key = KeyCode::Unknown;
  bool pressed = false;
  KeyModifiers mods;
  bool repeat = false;  // an auto-repeated press
  static constexpr std::string_view json_name = "Key";
  static constexpr auto json_members = std::tuple{
      json::member("key", &Key::key),
      json::member("pressed", &Key::pressed),
      json::member("mods", &Key::mods),
      json::member("repeat", &Key::repeat),
  };
  friend bool operator==(const Key&, const Key&) = default;
};
struct ClipboardText {
  std::string text;
  static constexpr std::string_view json_name = "ClipboardText";
  static constexpr auto json_members = std::tuple{json::member("text", &ClipboardText::text)};
  friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};
// The one character a key press without Control, Alt or Meta produced.
struct TypeChar {
  std::string text;
  static constexpr std::string_view json_name = "TypeChar";
  static constexpr auto json_members = std::tuple{json::member("text", &TypeChar::text)};
  friend bool operator==(const TypeChar&, const TypeChar&) = default;
};
// Announces that input moves to the direct connection; written on the relay's stream.
struct SwapMarker {
  static constexpr std::string_view json_name = "SwapMarker";
  static constexpr auto json_members = std::tuple{};
  friend bool operator==(const SwapMarker&, const SwapMarker&) = default;
};
struct HostControl {
  HostControlCmd cmd;
  static constexpr std::string_view json_name = "HostControl";
  static constexpr auto json_members = std::tuple{json::member("cmd", &HostControl::cmd)};
  friend bool operator==(const HostControl&, const HostControl&) = default;
};
struct FileOp {
  FileOpRequest req;
  static constexpr std::string_view json_name = "FileOp";
  static constexpr auto json_members = std::tuple{json::member("req", &FileOp::req)};
  friend bool operator==(const FileOp&, const FileOp&) = default;
};
// Host paths of files already uploaded into the host's paste folder.
struct SetClipboardFiles {
  std::vector<std::string> paths;
  static constexpr std::string_view json_name = "SetClipboardFiles";
  static constexpr auto json_members = std::tuple{json::member("paths", &SetClipboardFiles::paths)};
  friend bool operator==(const SetClipboardFiles&, const SetClipboardFiles&) = default;
};
// The bytes of a PNG file, unchecked.
struct ClipboardImage {
  Bytes png;
  static constexpr std::string_view json_name = "ClipboardImage";
  static constexpr auto json_members = std::tuple{json::member("png", &ClipboardImage::png)};
  friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};
struct Unknown {
  static constexpr std::string_view json_name = "Unknown";
  static constexpr auto json_members = std::tuple{};
  static constexpr bool json_catch_all = true;
  friend bool operator==(const Unknown&, const Unknown&) = default;
};

}  // namespace input_event

struct InputEvent
    : json::TaggedVariant<input_event::MouseMove, input_event::MouseButton, input_event::MouseScroll, input_event::Key,
                          input_event::ClipboardText, input_event::TypeChar, input_event::SwapMarker,
                          input_event::HostControl, input_event::FileOp, input_event::SetClipboardFiles,
                          input_event::ClipboardImage, input_event::Unknown> {
  using TaggedVariant::TaggedVariant;
  static constexpr std::string_view json_name = "InputEvent";
  static constexpr std::string_view json_tag_key = "kind";

  // Appends the compact JSON object, `kind` first. Cannot fail: a non-finite float is written as null.
  void serialize(std::string& out) const;
  // From the `event` argument of the send-input command (a value tree): the event's own tag must be
  // text; inside `cmd` and `req` an integer tag selects by position.
  static Result<InputEvent> deserialize(const json::Value& v);
};

}  // namespace pv::proto
