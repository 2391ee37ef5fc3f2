/*
 * Serialises and reads HostControlCmd through the json codec, and maps names to HostControlCmd
 * tags, QualityLevel and SystemPanel by linear search of the codec's name tables.
 */
#include "pv/proto/host_control.h"

namespace pv::proto {

void HostControlCmd::serialize(std::string& out) const { json::append_json(out, *this); }

Result<HostControlCmd> HostControlCmd::deserialize(const json::Value& v) {
  return json::from_buffered<HostControlCmd>(v);
}

Result<HostControlCmd> HostControlCmd::from_value(const json::Value& v) { return json::from_value<HostControlCmd>(v); }

// The catch-all slot is skipped, so no name selects it directly; any unmatched tag maps to it.
std::size_t match_host_control_cmd_name(std::string_view tag) {
  using C = json::Codec<HostControlCmd>;
  for (std::size_t i = 0; i < C::tag_names.size(); ++i) {
    if (i != C::catch_all && C::tag_names[i] == tag) return i;
  }
  return C::catch_all;
}

// A name's position in the table is taken as the enum value; no match gives nullopt.
std::optional<QualityLevel> match_quality_level_name(std::string_view name) {
  const auto& names = json::Codec<QualityLevel>::info.names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<QualityLevel>(i);
  }
  return std::nullopt;
}

SystemPanel match_system_panel_name(std::string_view name) {
  const auto& names = json::Codec<SystemPanel>::info.names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<SystemPanel>(i);
  }
  return SystemPanel::unknown;
}

}  // namespace pv::proto
