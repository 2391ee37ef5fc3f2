// The description of the page's road to the core, `web/src/lib/native/contract.json`: every own
// command with its argument keys and their JSON types, read from the command records' key tables,
// and every event the core sends a page with the keys of its payload, as the real emitters write
// them. The front end's tests check its typed commands, event records and test doubles against
// the same file, so a renamed command, argument or payload key fails on one side or the other.
//
// After a deliberate change, rewrite the file: PV_WRITE_CONTRACT=1 viewer_app_contract_tests

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "pv/json/parse.h"
#include "pv/proto/file_op.h"
#include "pv/proto/host_control.h"
#include "pv/proto/host_notices.h"
#include "pv/proto/input_event.h"
#include "pv/viewer_app/bridge/command_args.h"
#include "pv/viewer_app/bridge/session_events.h"
#include "pv/viewer_app/plugins/saved_host_passwords.h"
#include "pv/viewer_app/state/account_state.h"

namespace pv::viewer_app::bridge {
namespace {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// The JSON type a page writes for an argument of C++ type M.
template <class M>
std::string json_type() {
  if constexpr (is_optional_arg<M>::value) {
    return json_type<typename M::value_type>() + "|null";
  } else if constexpr (std::is_same_v<M, std::shared_ptr<DataChannel>>) {
    return "channel";
  } else if constexpr (std::is_same_v<M, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<M, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<M>) {
    return "number";
  } else if constexpr (is_vector<M>::value) {
    return json_type<typename M::value_type>() + "[]";
  } else {
    return "object";
  }
}

template <class A, class M>
std::string describe_key(const ArgKey<A, M>& key) {
  // Bytes under `bytes` may also come beside the JSON as bytes (a typed array in the page).
  const bool beside = std::is_same_v<M, std::vector<std::uint8_t>> && key.key == KeyedBytes::key;
  return "\"" + std::string(key.key) + "\": \"" + (beside ? "bytes|" : "") + json_type<M>() + "\"";
}

template <class A>
void describe_command(std::ostringstream& out, bool& first) {
  out << (first ? "" : ",\n") << "    \"" << A::command << "\": {";
  first = false;
  std::vector<std::string> keys;
  std::apply([&](const auto&... desc) { (keys.push_back(describe_key(desc)), ...); }, A::keys);
  for (std::size_t i = 0; i < keys.size(); ++i) out << (i ? ", " : "") << keys[i];
  out << "}";
}

// A record's member names, in its declared order, as a JSON array.
template <class T>
std::string member_names() {
  std::string out = "[";
  bool first = true;
  std::apply(
      [&](const auto&... m) { ((out += (first ? "\"" : ", \"") + std::string(m.name) + "\"", first = false), ...); },
      T::json_members);
  return out + "]";
}

// A plain record: its member names. A variant record: its tag key and, for each variant by its tag
// text, the names of the members beside the tag.
template <class T>
std::string describe_record() {
  if constexpr (json::VariantRecordType<T>) {
    std::string out = "{\"tag\": \"" + std::string(T::json_tag_key) + "\", \"variants\": {";
    bool first = true;
    std::apply(
        [&](auto... alt) {
          ((out += (first ? "\"" : ", \"") + std::string(json::tag_of<decltype(alt)>()) +
                   "\": " + member_names<decltype(alt)>(),
            first = false),
           ...);
        },
        typename T::Alternatives{});
    return out + "}}";
  } else {
    return member_names<T>();
  }
}

// The records a page writes into command arguments or reads out of results and event payloads.
using DescribedRecords =
    std::tuple<AuthStateView, conductor::ConnectArgs, proto::InputEvent, proto::KeyModifiers, proto::HostControlCmd,
               proto::FileOpRequest, proto::FileOp, proto::FileOpResult, proto::DirEntry, proto::RecursiveDirEntry,
               proto::ClipboardFileEntry, proto::MonitorInfo, proto::DisplayMode>;

std::string describe_records() {
  std::vector<std::string> records;
  std::apply(
      [&](auto... r) {
        (records.push_back("\"" + std::string(decltype(r)::json_name) + "\": " + describe_record<decltype(r)>()), ...);
      },
      DescribedRecords{});
  std::string out;
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? ",\n    " : "    ") + records[i];
  return out;
}

struct Recorder final : EventEmitter {
  std::vector<std::pair<std::string, std::string>> events;
  Result<void> emit(std::string_view event, std::string payload_json) override {
    events.emplace_back(std::string(event), std::move(payload_json));
    return {};
  }
};

// Each event a page hears, through its real emitter, with every optional part present so that every
// key it can carry shows. Two forms of one event (packet and decoded audio) add up their keys.
std::vector<std::pair<std::string, std::string>> emitted_events() {
  auto recorder = std::make_shared<Recorder>();
  const AppHandle app{recorder, {}};
  const std::optional<std::string> sid = "s-1";
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4};

  SessionSummary summary;
  summary.session_id = "s-1";
  summary.target_device_id = "d-1";
  summary.target_label = "Desk";
  summary.error = "e";
  summary.effective_policy = SessionPolicyFlags{};
  std::string lifecycle;
  serialize_session_summary(summary, lifecycle);
  EXPECT_TRUE(emit_event(app, "multi-session-lifecycle", std::move(lifecycle)));

  SessionEventPayload event;
  event.message = "m";
  event.path = "relay";
  event.relay = SessionEventRelay{"Frankfurt 1", "eu"};
  event.session_id = sid;
  event.reconnect_remaining_secs = 5;
  emit_session_event(app, event);

  emit_monitors_event(app, proto::MonitorList{}, sid);
  emit_host_control_event(app, "reboot", std::string("refused"), sid);
  emit_control_state_event(app, true, std::string("Ann"), true, sid);
  emit_control_request_event(app, true, 7, std::string("Ann"), sid);
  emit_join_state_event(app, "requested", true, 7, std::string("Ann"), sid);
  emit_cursor_event(app, 0, sid);
  emit_cursor_image_event(app, bytes, 1, 2, sid);
  emit_cursor_position_event(app, 0.5f, 0.5f, sid);
  emit_netstats_event(app, 12.0, 0.5, sid);
  emit_encoder_event(app, "x264", false, sid);
  emit_host_info_event(app, "Windows", "11", 22631, "Pro", true, sid);
  emit_host_locked_event(app, true, sid);
  emit_audio_event(app, 10, bytes, sid);
  emit_audio_pcm_event(app, 10, bytes, sid);
  const std::vector<proto::ClipboardFileEntry> files = {{"a.txt", "C:\\a.txt", 3}};
  emit_clipboard_file_list_event(app, files, sid);
  emit_file_op_event(app, proto::FileOpResponse{1, proto::file_op_result::GetHomeDir{"/home"}}, sid);
  emit_file_transfer_ack_event(app, 1, 4, sid);
  emit_file_transfer_chunk_event(app, 1, 0, bytes, true, sid);
  emit_file_transfer_pressure_event(app, 2, sid);
  return recorder->events;
}

std::string describe() {
  std::ostringstream out;
  out << "{\n  \"commands\": {\n";
  bool first = true;
  auto commands = [&](auto table) {
    std::apply([&](auto... a) { (describe_command<decltype(a)>(out, first), ...); }, table);
  };
  commands(CommandTable{});
  commands(std::tuple<plugins::SavedHostPasswordSetArgs, plugins::SavedHostPasswordGetArgs>{});
  out << "\n  },\n  \"events\": {\n";

  // Names in order of first emission; keys in order of first appearance.
  std::vector<std::pair<std::string, std::vector<std::string>>> events;
  for (const auto& [name, payload] : emitted_events()) {
    auto parsed = json::parse(payload);
    EXPECT_TRUE(parsed && parsed->is_object()) << name << ": " << payload;
    if (!parsed || !parsed->is_object()) continue;
    auto it = std::find_if(events.begin(), events.end(), [&](const auto& e) { return e.first == name; });
    if (it == events.end()) it = events.insert(events.end(), {name, {}});
    for (const auto& [key, value] : parsed->as_object()) {
      if (std::find(it->second.begin(), it->second.end(), key) == it->second.end()) it->second.push_back(key);
    }
  }
  for (std::size_t i = 0; i < events.size(); ++i) {
    out << (i ? ",\n" : "") << "    \"" << events[i].first << "\": [";
    for (std::size_t k = 0; k < events[i].second.size(); ++k)
      out << (k ? ", " : "") << '"' << events[i].second[k] << '"';
    out << "]";
  }

  // The policy flags inside a lifecycle's `effective_policy`, from the record's member table.
  out << "\n  },\n  \"effective_policy\": [";
  bool first_flag = true;
  std::apply(
      [&](const auto&... m) { ((out << (first_flag ? "" : ", ") << '"' << m.name << '"', first_flag = false), ...); },
      SessionPolicyFlags::json_members);
  out << "],\n  \"records\": {\n" << describe_records() << "\n  }\n}\n";
  return out.str();
}

TEST(BridgeContract, TheCommittedDescriptionIsTheCoresOwn) {
  const std::string path = PV_CONTRACT_FILE;
  const std::string expected = describe();
  if (const char* write = std::getenv("PV_WRITE_CONTRACT"); write && std::string_view(write) == "1") {
    std::ofstream(path, std::ios::binary) << expected;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << path;
  std::ostringstream committed;
  committed << in.rdbuf();
  EXPECT_EQ(committed.str(), expected) << path
                                       << " differs from the core's commands and events; after a deliberate change, "
                                          "rerun with PV_WRITE_CONTRACT=1 and update the front end to match";
}

TEST(BridgeContract, EveryEventNamesItsSession) {
  // A payload without `session_id` reaches no session's page.
  auto events = emitted_events();
  for (const auto& [name, payload] : events) {
    auto parsed = json::parse(payload);
    ASSERT_TRUE(parsed && parsed->is_object()) << name;
    EXPECT_NE(parsed->find("session_id"), nullptr) << name;
  }
}

}  // namespace
}  // namespace pv::viewer_app::bridge
