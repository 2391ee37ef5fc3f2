// Input events as the page hands them to the send-input command, and as the session writes them.
#include "pv/proto/input_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "wire_roundtrip.h"

namespace {

using pv::proto::InputEvent;
using pv::test::Row;

// The send-input path: a parsed argument through the event's reader, then its writer.
std::string send_input(std::string_view text) {
  // Duplicate members collapse with the last value kept, so the send-input path sees one value per
  // key. Repeated members are only refused on the frame path tested further down.
  auto v = pv::json::parse(text, pv::json::DuplicateKeys::last_wins);
  // A parse failure is prefixed like a read failure, so one row table can state both kinds of
  // error as plain expected strings.
  if (!v) return "ERR " + v.error().to_string();
  // The event is read from the already parsed value tree, not from text. This is why the nested
  // cmd and req members below are read from buffered values, where positional forms still select
  // fields.
  auto ev = InputEvent::deserialize(*v);
  if (!ev) return "ERR " + ev.error().to_string();
  // serialize appends to out, so a fresh string is needed for each call to get exactly one event's
  // text.
  std::string out;
  ev->serialize(out);
  return "OK " + out;
}

// Object form is accepted in any member order, but writing always puts kind first and the other
// members in declared order. An unrecognised kind in object form becomes Unknown even with odd
// members such as "scale":"big". In array form, an unknown tag is treated as a member-less
// variant, so ["Pinch",1] fails on its extra element.
TEST(InputEvent, ReadsAndWritesEveryForm) {
  // Each row holds input text and the exact outcome of reading it and writing it back. Names are
  // matched case-sensitively throughout: "mousemove", "Left" and "keya" fall to the unknown
  // alternatives rather than matching.
  const Row rows[] = {
      // pointer, any member order, `kind` written first; unknown members vanish
      {R"({"kind":"MouseMove","x":0.5,"y":0.25})", R"(OK {"kind":"MouseMove","x":0.5,"y":0.25})"},
      {R"({"y":0.25,"x":0.5,"z":[1],"kind":"MouseMove"})", R"(OK {"kind":"MouseMove","x":0.5,"y":0.25})"},
      {R"(["MouseMove",0.5,0.25])", R"(OK {"kind":"MouseMove","x":0.5,"y":0.25})"},
      {R"(["MouseMove",0.5])", "ERR invalid length 1, expected struct variant InputEvent::MouseMove with 2 elements"},
      {R"(["MouseMove",0.5,0.25,1])", "ERR invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"MouseMove","x":0.5})", "ERR missing field `y`"},
      // 32-bit floats: integers accepted, shortest text that reads back, overflow to infinity written null
      {R"({"kind":"MouseMove","x":1,"y":-3})", R"(OK {"kind":"MouseMove","x":1.0,"y":-3.0})"},
      {R"({"kind":"MouseMove","x":0.1,"y":1.7})", R"(OK {"kind":"MouseMove","x":0.1,"y":1.7})"},
      {R"({"kind":"MouseMove","x":1e39,"y":-1e39})", R"(OK {"kind":"MouseMove","x":null,"y":null})"},
      {R"({"kind":"MouseMove","x":null,"y":0})", "ERR invalid type: null, expected f32"},
      {R"({"kind":"MouseMove","x":"1","y":0})", "ERR invalid type: string \"1\", expected f32"},
      {R"({"kind":"MouseButton","button":"back","pressed":true,"x":0,"y":1})",
       R"(OK {"kind":"MouseButton","button":"back","pressed":true,"x":0.0,"y":1.0})"},
      {R"({"kind":"MouseButton","button":"Left","pressed":false,"x":0,"y":0})",
       R"(OK {"kind":"MouseButton","button":"unknown","pressed":false,"x":0.0,"y":0.0})"},
      {R"({"kind":"MouseButton","button":2,"pressed":false,"x":0,"y":0})",
       "ERR invalid type: integer `2`, expected enum MouseButtonKind"},
      {R"({"kind":"MouseButton","button":"left","pressed":1,"x":0,"y":0})",
       "ERR invalid type: integer `1`, expected a boolean"},
      {R"(["MouseScroll",0,-120,0.5,0.5])", R"(OK {"kind":"MouseScroll","dx":0.0,"dy":-120.0,"x":0.5,"y":0.5})"},
      // keys
      {R"({"kind":"Key","key":"KeyA","pressed":true,"mods":{"shift":false,"ctrl":true,"alt":false,"meta":false},"repeat":false})",
       R"(OK {"kind":"Key","key":"KeyA","pressed":true,"mods":{"shift":false,"ctrl":true,"alt":false,"meta":false},"repeat":false})"},
      {R"({"kind":"Key","key":"Numpad0","pressed":true,"mods":[true,false,false,false],"repeat":true})",
       R"(OK {"kind":"Key","key":"Unknown","pressed":true,"mods":{"shift":true,"ctrl":false,"alt":false,"meta":false},"repeat":true})"},
      {R"(["Key",{"KeyZ":null},false,[false,false,false,true],false])",
       R"(OK {"kind":"Key","key":"KeyZ","pressed":false,"mods":{"shift":false,"ctrl":false,"alt":false,"meta":true},"repeat":false})"},
      {R"({"kind":"Key","key":"keya","pressed":true,"mods":[false,false,false,false],"repeat":false})",
       R"(OK {"kind":"Key","key":"Unknown","pressed":true,"mods":{"shift":false,"ctrl":false,"alt":false,"meta":false},"repeat":false})"},
      {R"({"kind":"Key","key":"F13","pressed":true,"mods":[false,false,false,false],"repeat":false})",
       R"(OK {"kind":"Key","key":"Unknown","pressed":true,"mods":{"shift":false,"ctrl":false,"alt":false,"meta":false},"repeat":false})"},
      {R"({"kind":"Key","key":5,"pressed":true,"mods":[false,false,false,false],"repeat":false})",
       "ERR invalid type: integer `5`, expected enum KeyCode"},
      {R"({"kind":"Key","key":-1,"pressed":true,"mods":[false,false,false,false],"repeat":false})",
       "ERR invalid type: integer `-1`, expected enum KeyCode"},
      {R"({"kind":"Key","key":{"KeyA":1},"pressed":true,"mods":[false,false,false,false],"repeat":false})",
       "ERR invalid type: integer `1`, expected unit variant"},
      {R"({"kind":"Key","key":"KeyA","pressed":true,"mods":[false,false,false,false]})", "ERR missing field `repeat`"},
      {R"({"kind":"Key","key":"KeyA","pressed":true,"repeat":false})", "ERR missing field `mods`"},
      {R"({"kind":"Key","key":"KeyA","pressed":true,"mods":{"shift":false,"ctrl":true,"alt":false},"repeat":false})",
       "ERR missing field `meta`"},
      {R"({"kind":"Key","key":"KeyA","pressed":true,"mods":[true],"repeat":false})",
       "ERR invalid length 1, expected struct KeyModifiers with 4 elements"},
      {R"({"kind":"Key","key":"KeyA","pressed":true,"mods":[true,true,true,true,true],"repeat":false})",
       "ERR invalid length 5, expected 4 elements in sequence"},
      {R"({"kind":"Key","key":"KeyA","pressed":true,"mods":"ctrl","repeat":false})",
       "ERR invalid type: string \"ctrl\", expected struct KeyModifiers"},
      // texts: a line break escaped, non-ASCII written as its UTF-8 bytes; empty texts and lists pass
      {"{\"kind\":\"ClipboardText\",\"text\":\"a\\nb \\u00e9\xc3\xa9\"}",
       "OK {\"kind\":\"ClipboardText\",\"text\":\"a\\nb \xc3\xa9\xc3\xa9\"}"},
      {R"({"kind":"TypeChar","text":""})", R"(OK {"kind":"TypeChar","text":""})"},
      {R"(["TypeChar"])", "ERR invalid length 0, expected struct variant InputEvent::TypeChar with 1 element"},
      {R"({"kind":"SetClipboardFiles","paths":[]})", R"(OK {"kind":"SetClipboardFiles","paths":[]})"},
      {R"({"kind":"SetClipboardFiles","paths":["C:\\a",7]})", "ERR invalid type: integer `7`, expected a string"},
      // png: strict standard base64
      {R"({"kind":"ClipboardImage","png":""})", R"(OK {"kind":"ClipboardImage","png":""})"},
      {R"({"kind":"ClipboardImage","png":"iVBORw=="})", R"(OK {"kind":"ClipboardImage","png":"iVBORw=="})"},
      {R"({"kind":"ClipboardImage","png":"iVBORw"})", "ERR Invalid padding"},
      {R"({"kind":"ClipboardImage","png":"iV-_Rw=="})", "ERR Invalid symbol 45, offset 2."},
      {R"({"kind":"ClipboardImage","png":"iVBO\nRw=="})", "ERR Invalid symbol 10, offset 4."},
      {R"({"kind":"ClipboardImage","png":[137,80]})", "ERR invalid type: sequence, expected a base64 string"},
      // member-less variants and the catch-all
      {R"({"kind":"SwapMarker","x":1})", R"(OK {"kind":"SwapMarker"})"},
      {R"(["SwapMarker"])", R"(OK {"kind":"SwapMarker"})"},
      {R"(["SwapMarker",1])", "ERR invalid length 1, expected 0 elements in sequence"},
      {R"({"kind":"mousemove","x":0.5,"y":0.5})", R"(OK {"kind":"Unknown"})"},
      {R"({"kind":"Pinch","scale":"big"})", R"(OK {"kind":"Unknown"})"},
      {R"({"kind":"Unknown"})", R"(OK {"kind":"Unknown"})"},
      {R"(["Pinch",1])", "ERR invalid length 1, expected 0 elements in sequence"},
      // the tag
      {R"({"kind":0,"x":0.5,"y":0.5})", "ERR invalid type: integer `0`, expected variant identifier"},
      {R"({"kind":null})", "ERR invalid type: null, expected variant identifier"},
      {R"({"x":0.5,"y":0.5})", "ERR missing field `kind`"},
      {R"([])", "ERR missing field `kind`"},
      {R"("MouseMove")", "ERR invalid type: string \"MouseMove\", expected internally tagged enum InputEvent"},
      {R"(3)", "ERR invalid type: integer `3`, expected internally tagged enum InputEvent"},
      {R"(true)", "ERR invalid type: boolean `true`, expected internally tagged enum InputEvent"},
      {R"(null)", "ERR invalid type: null, expected internally tagged enum InputEvent"},
      // nested command and request lie in the event's buffered members: positions select there
      {R"({"kind":"HostControl","cmd":{"kind":"set_quality","quality":"high"}})",
       R"(OK {"kind":"HostControl","cmd":{"kind":"set_quality","quality":"high"}})"},
      {R"({"kind":"HostControl","cmd":{"kind":3}})", R"(OK {"kind":"HostControl","cmd":{"kind":"reboot"}})"},
      {R"({"kind":"HostControl","cmd":[19,7,true]})",
       R"(OK {"kind":"HostControl","cmd":{"kind":"admit_viewer","viewer_id":7,"allow":true}})"},
      {R"({"kind":"HostControl","cmd":{"kind":19,"viewer_id":7}})", "ERR missing field `allow`"},
      {R"({"kind":"HostControl","cmd":{"kind":20}})", R"(OK {"kind":"HostControl","cmd":{"kind":"unknown"}})"},
      {R"({"kind":"HostControl","cmd":{"kind":250}})", R"(OK {"kind":"HostControl","cmd":{"kind":"unknown"}})"},
      {R"({"kind":"HostControl","cmd":{"kind":-1}})", "ERR invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":"HostControl","cmd":"reboot"})",
       "ERR invalid type: string \"reboot\", expected internally tagged enum HostControlCmd"},
      {R"({"kind":"HostControl"})", "ERR missing field `cmd`"},
      {R"({"kind":"FileOp","req":{"request_id":4,"op":{"kind":1}}})",
       R"(OK {"kind":"FileOp","req":{"request_id":4,"op":{"kind":"GetHomeDir"}}})"},
      {R"({"kind":"FileOp","req":{"request_id":4,"op":{"kind":3}}})", "ERR missing field `transfer_id`"},
      {R"({"kind":"FileOp","req":[4,[12]]})", R"(OK {"kind":"FileOp","req":{"request_id":4,"op":{"kind":"Unknown"}}})"},
      {R"({"kind":"FileOp","req":{"request_id":4,"op":{"kind":40,"path":1}}})",
       R"(OK {"kind":"FileOp","req":{"request_id":4,"op":{"kind":"Unknown"}}})"},
  };
  // All rows run even after a failure, and the input text identifies the row that broke.
  for (const auto& r : rows) EXPECT_EQ(send_input(r.in), r.out) << r.in;
}

// pv::test::frame reads straight from text, where repeats are still present, so a repeated tag, a
// repeated member, or a repeat nested inside mods each fails. The same input on the send-input
// path would read, with the last value winning.
TEST(InputEvent, FramesRefuseRepeatedMembers) {
  // A value tree has collapsed repeats already; the text of a frame still holds them.
  EXPECT_EQ(pv::test::frame<InputEvent>(R"({"kind":"MouseMove","kind":"MouseMove","x":0,"y":0})"),
            "ERR duplicate field `kind`");
  EXPECT_EQ(pv::test::frame<InputEvent>(R"({"kind":"MouseMove","x":0,"x":1,"y":0})"), "ERR duplicate field `x`");
  EXPECT_EQ(
      pv::test::frame<InputEvent>(
          R"({"kind":"Key","key":"KeyA","pressed":true,"mods":{"shift":true,"shift":true,"ctrl":false,"alt":false,"meta":false},"repeat":false})"),
      "ERR duplicate field `shift`");
}

TEST(InputEvent, WritesBuiltEvents) {
  std::string out;
  // A NaN and an infinity cannot appear as JSON numbers. The written text shows both as null, the
  // same as the 1e39 row above, which overflows a 32-bit float to infinity.
  InputEvent(pv::proto::input_event::MouseMove{std::numeric_limits<float>::quiet_NaN(),
                                               std::numeric_limits<float>::infinity()})
      .serialize(out);
  EXPECT_EQ(out, R"({"kind":"MouseMove","x":null,"y":null})");
  // Cleared so the next check sees only the two image events.
  out.clear();
  // Three bytes are 24 bits, which makes exactly four six-bit symbols with no padding. The
  // one-byte event below has 8 bits, giving two symbols plus two padding characters, so the pair
  // checks both the unpadded and the padded case.
  InputEvent(pv::proto::input_event::ClipboardImage{pv::Bytes{{0x89, 'P', 'N'}}}).serialize(out);
  InputEvent(pv::proto::input_event::ClipboardImage{pv::Bytes{{0x89}}}).serialize(out);
  // serialize appends: both events stand one after the other
  EXPECT_EQ(out, R"({"kind":"ClipboardImage","png":"iVBO"}{"kind":"ClipboardImage","png":"iQ=="})");
}

// The tags are listed in the variant's alternative order, and tag_name must match the name at the
// same index. Each alternative must also survive being written and read back from a frame and
// compare equal.
TEST(InputEvent, EveryTagKeyAndButtonNameReadsBack) {
  const char* tags[] = {"MouseMove",     "MouseButton",       "MouseScroll",    "Key",
                        "ClipboardText", "TypeChar",          "SwapMarker",     "HostControl",
                        "FileOp",        "SetClipboardFiles", "ClipboardImage", "Unknown"};
  // The ASSERT_LT stops the test before an out-of-range index into tags if the variant has more
  // alternatives than the list.
  pv::test::for_each_alternative<InputEvent>([&](std::size_t i, const InputEvent& ev) {
    ASSERT_LT(i, std::size(tags));
    std::string out;
    ev.serialize(out);
    EXPECT_EQ(pv::json::tag_name(ev), tags[i]);
    // from_frame reads the text as a frame, with repeated members refused, so this also checks
    // that the writer never emits a member twice.
    auto back = pv::json::from_frame<InputEvent>(out);
    ASSERT_TRUE(back) << out << ": " << back.error().to_string();
    EXPECT_EQ(*back, ev) << out;
  });

  // The name table is indexed by the enum's numeric value. Pinning its size to 85 makes any added
  // or removed key fail here.
  const auto& keys = pv::json::Codec<pv::proto::KeyCode>::info.names;
  ASSERT_EQ(keys.size(), 85u);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The cast assumes KeyCode values run densely from 0 to 84, in the same order as the names
    // table.
    const auto code = static_cast<pv::proto::KeyCode>(i);
    // The members are key, pressed, mods and repeat, in the order the array form uses. mods is
    // value-initialised, so it is written with all four flags false.
    InputEvent ev(pv::proto::input_event::Key{code, true, {}, false});
    std::string out;
    ev.serialize(out);
    // Searching for the quoted member confirms the name is written as the key value, not merely
    // present elsewhere in the text.
    EXPECT_NE(out.find("\"key\":\"" + std::string(keys[i]) + "\""), std::string::npos) << out;
    auto back = pv::json::from_frame<InputEvent>(out);
    ASSERT_TRUE(back) << out;
    // std::get throws if the read-back event holds a different alternative, and the test framework
    // reports that throw as a failure.
    EXPECT_EQ(std::get<pv::proto::input_event::Key>(*back).key, code) << out;
  }
  // Spot checks against the browser's `code` names at the edges of each group.
  EXPECT_EQ(pv::json::enum_name(pv::proto::KeyCode::KeyZ), "KeyZ");
  // Names and numeric positions are checked separately. A reordered table could still yield
  // correct names through enum_name while shifting the numbers pinned below.
  EXPECT_EQ(pv::json::enum_name(pv::proto::KeyCode::Digit0), "Digit0");
  EXPECT_EQ(pv::json::enum_name(pv::proto::KeyCode::CapsLock), "CapsLock");
  EXPECT_EQ(pv::json::enum_name(pv::proto::KeyCode::F12), "F12");
  EXPECT_EQ(pv::json::enum_name(pv::proto::KeyCode::Backquote), "Backquote");
  // These fixed values tie each group's first member to a position in the table, so inserting a
  // key before a group moves it and fails here.
  EXPECT_EQ(static_cast<int>(pv::proto::KeyCode::Space), 36);
  EXPECT_EQ(static_cast<int>(pv::proto::KeyCode::F1), 60);
  EXPECT_EQ(static_cast<int>(pv::proto::KeyCode::Minus), 72);

  // Button names are lower case and in enum order, ending with unknown. This is why "Left" in the
  // table above reads as unknown rather than left.
  const char* buttons[] = {"left", "right", "middle", "back", "forward", "unknown"};
  for (std::size_t i = 0; i < std::size(buttons); ++i) {
    const auto b = static_cast<pv::proto::MouseButtonKind>(i);
    // to_json writes the bare enum as a quoted string, and reading that text back must yield the
    // same value.
    EXPECT_EQ(pv::json::to_json(b), "\"" + std::string(buttons[i]) + "\"");
    EXPECT_EQ(pv::json::from_frame<pv::proto::MouseButtonKind>(pv::json::to_json(b)), b);
  }
}

}  // namespace
