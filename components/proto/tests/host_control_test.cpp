// Host-control commands: read from an input event's buffered members, or from the host-control
// command's argument, where only a text tag is taken.
#include "pv/proto/host_control.h"

#include <gtest/gtest.h>

#include "wire_roundtrip.h"

namespace {

using pv::proto::HostControlCmd;
using pv::test::Row;

// The input-event road: buffered content through the command's reader, then its writer.
std::string nested(std::string_view text) {
  // Parses with default duplicate handling and hands the Value to deserialize, so the reader sees
  // buffered content and accepts a position as the tag. The command is then written into out, and
  // that text is what each row compares.
  auto v = pv::json::parse(text);
  if (!v) return "ERR " + v.error().to_string();
  auto cmd = HostControlCmd::deserialize(*v);
  if (!cmd) return "ERR " + cmd.error().to_string();
  std::string out;
  cmd->serialize(out);
  return "OK " + out;
}

// Quality accepts a lowercase string or a single-key map whose value is ignored ({"low":null},
// {"high":{}}). A two-key map, another case, and integers are refused. Integer tags select by
// position in the order listed in the last test: 3 is reboot, and 19 is admit_viewer, which then
// needs its members. 20 is unknown's own position, and anything larger, up to
// 18446744073709551615, falls to unknown. Negative, fractional, boolean and array tags are
// refused. Widths are u32: 4294967295 passes, 4294967296 does not. Panels never select by
// position.
TEST(HostControlCmd, ReadsBufferedContent) {
  const Row rows[] = {
      {R"({"kind":"set_quality","quality":"medium"})", R"(OK {"kind":"set_quality","quality":"medium"})"},
      {R"({"quality":"low","kind":"set_quality"})", R"(OK {"kind":"set_quality","quality":"low"})"},
      {R"({"kind":"set_quality","quality":{"low":null}})", R"(OK {"kind":"set_quality","quality":"low"})"},
      {R"({"kind":"set_quality","quality":{"high":{}}})", R"(OK {"kind":"set_quality","quality":"high"})"},
      {R"({"kind":"set_quality","quality":"High"})",
       "ERR unknown variant `High`, expected one of `low`, `medium`, `high`"},
      {R"({"kind":"set_quality","quality":"auto"})",
       "ERR unknown variant `auto`, expected one of `low`, `medium`, `high`"},
      {R"({"kind":"set_quality","quality":2})", "ERR invalid type: integer `2`, expected enum QualityLevel"},
      {R"({"kind":"set_quality","quality":{"low":null,"high":null}})",
       "ERR invalid value: map, expected map with a single key"},
      // array forms
      {R"(["set_display_resolution",1920,1080])", R"(OK {"kind":"set_display_resolution","width":1920,"height":1080})"},
      {R"(["set_display_resolution",1920])",
       "ERR invalid length 1, expected struct variant HostControlCmd::SetDisplayResolution with 2 elements"},
      {R"(["set_display_resolution",1920,1080,1])", "ERR invalid length 3, expected 2 elements in sequence"},
      {R"(["set_capture_scale",0,0])", R"(OK {"kind":"set_capture_scale","width":0,"height":0})"},
      {R"(["set_monitor"])", "ERR invalid length 0, expected struct variant HostControlCmd::SetMonitor with 1 element"},
      {R"(["admit_viewer",7])",
       "ERR invalid length 1, expected struct variant HostControlCmd::AdmitViewer with 2 elements"},
      // member-less commands ignore members, refuse array elements
      {R"({"kind":"reboot","force":true})", R"(OK {"kind":"reboot"})"},
      {R"(["reboot"])", R"(OK {"kind":"reboot"})"},
      {R"(["reboot",true])", "ERR invalid length 1, expected 0 elements in sequence"},
      // the catch-all, written in lower case
      {R"({"kind":"Reboot"})", R"(OK {"kind":"unknown"})"},
      {R"({"kind":"unknown","width":1})", R"(OK {"kind":"unknown"})"},
      {R"({"kind":"format_disk","drive":"C"})", R"(OK {"kind":"unknown"})"},
      // positions select inside buffered content
      {R"({"kind":3})", R"(OK {"kind":"reboot"})"},
      {R"({"kind":19,"viewer_id":7,"allow":false})", R"(OK {"kind":"admit_viewer","viewer_id":7,"allow":false})"},
      {R"({"kind":19})", "ERR missing field `viewer_id`"},
      {R"({"kind":20})", R"(OK {"kind":"unknown"})"},
      {R"({"kind":250,"x":1})", R"(OK {"kind":"unknown"})"},
      {R"({"kind":18446744073709551615})", R"(OK {"kind":"unknown"})"},
      {R"({"kind":-1})", "ERR invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind":1.5})", "ERR invalid type: floating point `1.5`, expected variant identifier"},
      {R"({"kind":true})", "ERR invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":["reboot"]})", "ERR invalid type: sequence, expected variant identifier"},
      {R"({"kind":"reboot","kind":"reboot"})", "ERR duplicate field `kind`"},
      {R"({"disabled":true})", "ERR missing field `kind`"},
      {R"([])", "ERR missing field `kind`"},
      {R"("reboot")", "ERR invalid type: string \"reboot\", expected internally tagged enum HostControlCmd"},
      {R"(3)", "ERR invalid type: integer `3`, expected internally tagged enum HostControlCmd"},
      {R"(false)", "ERR invalid type: boolean `false`, expected internally tagged enum HostControlCmd"},
      {R"(null)", "ERR invalid type: null, expected internally tagged enum HostControlCmd"},
      // unsigned 32-bit fields at their edges
      {R"({"kind":"set_display_resolution","width":4294967295,"height":0})",
       R"(OK {"kind":"set_display_resolution","width":4294967295,"height":0})"},
      {R"({"kind":"set_display_resolution","width":4294967296,"height":0})",
       "ERR invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"set_display_resolution","width":-1,"height":0})", "ERR invalid value: integer `-1`, expected u32"},
      {R"({"kind":"set_display_resolution","width":1.5,"height":0})",
       "ERR invalid type: floating point `1.5`, expected u32"},
      {R"({"kind":"set_display_resolution","width":1920})", "ERR missing field `height`"},
      {R"({"kind":"set_display_resolution","height":1080})", "ERR missing field `width`"},
      // booleans and texts
      {R"({"kind":"set_input_disabled","disabled":true})", R"(OK {"kind":"set_input_disabled","disabled":true})"},
      {R"({"kind":"set_input_disabled","disabled":1})", "ERR invalid type: integer `1`, expected a boolean"},
      {R"({"kind":"set_input_disabled","disabled":null})", "ERR invalid type: null, expected a boolean"},
      {R"({"kind":"set_input_disabled","disabled":"true"})", "ERR invalid type: string \"true\", expected a boolean"},
      {R"({"kind":"set_monitor","id":""})", R"(OK {"kind":"set_monitor","id":""})"},
      {R"({"kind":"set_monitor","id":2})", "ERR invalid type: integer `2`, expected a string"},
      {R"({"kind":"admit_viewer"})", "ERR missing field `viewer_id`"},
      {R"({"kind":"admit_viewer","viewer_id":7})", "ERR missing field `allow`"},
      // panels: the catch-all for any other name, never a position
      {R"({"kind":"open_system_panel","panel":"group_policy"})",
       R"(OK {"kind":"open_system_panel","panel":"group_policy"})"},
      {R"({"kind":"open_system_panel","panel":"registry_editor"})",
       R"(OK {"kind":"open_system_panel","panel":"unknown"})"},
      {R"({"kind":"open_system_panel","panel":16})", "ERR invalid type: integer `16`, expected enum SystemPanel"},
  };
  // Each row is compared against the written form of what was read.
  for (const auto& r : rows) EXPECT_EQ(nested(r.in), r.out) << r.in;
}

// from_value is the command argument's reader. It parses last-wins and refuses an integer tag
// whether it is the object's `kind` or the first element of the array form, while a text tag is
// read as usual.
TEST(HostControlCmd, TheCommandArgumentTakesOnlyATextTag) {
  auto arg = [](std::string_view text) -> std::string {
    auto v = pv::json::parse(text, pv::json::DuplicateKeys::last_wins);
    auto cmd = HostControlCmd::from_value(*v);
    // On success the command is written with to_json, so the compared text is to_json's output.
    return cmd ? "OK " + pv::json::to_json(*cmd) : "ERR " + cmd.error().to_string();
  };
  EXPECT_EQ(arg(R"({"kind":3})"), "ERR invalid type: integer `3`, expected variant identifier");
  EXPECT_EQ(arg(R"([3])"), "ERR invalid type: integer `3`, expected variant identifier");
  EXPECT_EQ(arg(R"({"kind":"set_paused","paused":true})"), R"(OK {"kind":"set_paused","paused":true})");
}

// The tag list follows HostControlCmd's alternative order. Each command is written with serialize,
// parsed, and read back through the buffered reader.
TEST(HostControlCmd, EveryTagPanelAndQualityNameReadsBack) {
  const char* tags[] = {"send_ctrl_alt_del",
                        "force_keyframe",
                        "lock_workstation",
                        "reboot",
                        "set_input_disabled",
                        "set_blackout",
                        "set_wallpaper_removed",
                        "set_show_host_cursor",
                        "set_quality",
                        "set_paused",
                        "set_display_resolution",
                        "set_capture_scale",
                        "set_monitor",
                        "logoff_active_session",
                        "shutdown",
                        "open_system_panel",
                        "request_control",
                        "grant_control",
                        "deny_control",
                        "admit_viewer",
                        "unknown"};
  pv::test::for_each_alternative<HostControlCmd>([&](std::size_t i, const HostControlCmd& cmd) {
    ASSERT_LT(i, std::size(tags));
    EXPECT_EQ(pv::json::tag_name(cmd), tags[i]);
    // match_host_control_cmd_name must give each tag the index of its alternative.
    EXPECT_EQ(pv::proto::match_host_control_cmd_name(tags[i]), i);
    std::string out;
    cmd.serialize(out);
    auto v = pv::json::parse(out);
    auto back = HostControlCmd::deserialize(*v);
    ASSERT_TRUE(back) << out << ": " << back.error().to_string();
    EXPECT_EQ(*back, cmd) << out;
  });
  // Case matters: "Reboot" matches no tag and gets 20, the index of the unknown catch-all.
  EXPECT_EQ(pv::proto::match_host_control_cmd_name("Reboot"), 20u);

  const char* panels[] = {
      "display_settings",  "taskbar_settings", "network_adapters", "network_advanced",      "wifi_settings",
      "system_properties", "device_manager",   "about_system",     "computer_management",   "services",
      "event_viewer",      "task_manager",     "disk_management",  "programs_and_features", "windows_update",
      "work_or_school",    "group_policy",     "unknown"};
  // Panels are cast from the index, so SystemPanel's enumerators must keep this order from zero.
  // Each name is written quoted, read back from a frame, and matched by match_system_panel_name.
  for (std::size_t i = 0; i < std::size(panels); ++i) {
    const auto p = static_cast<pv::proto::SystemPanel>(i);
    const std::string text = "\"" + std::string(panels[i]) + "\"";
    EXPECT_EQ(pv::json::to_json(p), text);
    EXPECT_EQ(pv::json::from_frame<pv::proto::SystemPanel>(text), p) << text;
    EXPECT_EQ(pv::proto::match_system_panel_name(panels[i]), p);
  }
  // A name matching no panel, here differing only in case, yields SystemPanel::unknown rather than
  // a failure.
  EXPECT_EQ(pv::proto::match_system_panel_name("Services"), pv::proto::SystemPanel::unknown);

  const char* levels[] = {"low", "medium", "high"};
  // QualityLevel is likewise cast from the index, so its enumerators must stay in this order.
  for (std::size_t i = 0; i < std::size(levels); ++i) {
    const auto q = static_cast<pv::proto::QualityLevel>(i);
    EXPECT_EQ(pv::json::to_json(q), "\"" + std::string(levels[i]) + "\"");
    EXPECT_EQ(pv::proto::match_quality_level_name(levels[i]), q);
  }
  // Quality has no catch-all, so an unmatched name such as "Low" gives nullopt, which fits the
  // reader refusing "High" and "auto".
  EXPECT_EQ(pv::proto::match_quality_level_name("Low"), std::nullopt);
}

}  // namespace
