// Host notices, each read by its own reader from the payload after the frame header. A notice
// either reads whole or is an error; nothing of an unreadable one is used.
#include "pv/proto/host_notices.h"

#include <gtest/gtest.h>

#include "wire_roundtrip.h"

namespace {

using namespace pv::proto;

using Reader = std::string (*)(std::string_view);

// Each instantiation binds one notice type and its reader at compile time, so it decays to a plain
// function matching Reader and the readers can share one table. The text's bytes are handed over
// as an unsigned byte span, the way a frame payload arrives, with no copy. The expected strings
// show the outcome as "OK " plus the value written back, or "ERR " plus the reader's message.
template <class T, pv::Result<T> (*read)(std::span<const std::uint8_t>)>
std::string notice(std::string_view text) {
  // The span views the caller's text, so it lives only for this call, and the reader gets a byte
  // count rather than a terminated string.
  return pv::test::outcome(read({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
}

// Each reader below is a distinct instantiation. A row pairs one of these with its input, so a row
// can only exercise the reader it names, and a wrong pairing fails as a type mismatch in the
// expected text rather than at compile time.
constexpr Reader monitors = notice<MonitorList, &MonitorList::from_json>;
constexpr Reader lock = notice<HostLockState, &HostLockState::from_json>;
// The clipboard file list is read by a free function rather than a member reader, and its rows
// show the payload is a bare array: an object wrapping the array is refused as a map.
constexpr Reader files = notice<ClipboardFileList, &parse_clipboard_file_list>;
constexpr Reader cursor = notice<CursorImage, &CursorImage::from_json>;
constexpr Reader host = notice<HostInfo, &HostInfo::from_json>;
constexpr Reader encoder = notice<EncoderInfo, &EncoderInfo::from_json>;
constexpr Reader control = notice<ControlState, &ControlState::from_json>;
constexpr Reader request = notice<ControlRequest, &ControlRequest::from_json>;
constexpr Reader join = notice<JoinState, &JoinState::from_json>;
constexpr Reader result = notice<HostControlResult, &HostControlResult::from_json>;

// One table row: the reader to run, the payload text, and the exact outcome string that must come
// back, error message included.
struct NoticeRow {
  Reader read;
  const char* in;
  const char* out;
};

// Each notice must either read completely or fail. One bad element, such as the second monitor
// below lacking is_selected, fails the whole list instead of yielding the first monitor alone.
TEST(HostNotices, ReadWholeOrNotAtAll) {
  // The rows pin several rules. Every record also reads in positional array form, in declared
  // member order. Members not in the record, such as since, are dropped. A repeated member is
  // refused. Defaulted members fill in when absent, but an explicit null is refused. Length errors
  // differ by direction: ["1","A",1,2,false] is one short of the seven members and names the
  // struct, while eight elements report "expected 7 elements in sequence".
  const NoticeRow rows[] = {
      // monitor list
      {monitors, R"({"monitors":[]})", R"(OK {"monitors":[]})"},
      {monitors, R"({})", "ERR missing field `monitors`"},
      {monitors, R"({"monitors":null})", "ERR invalid type: null, expected a sequence"},
      {monitors,
       R"({"monitors":[{"id":"\\\\.\\DISPLAY1","name":"","width":1920,"height":1080,"is_primary":true,"is_selected":true,"available_modes":[{"width":1280,"height":720},[800,600]]}]})",
       R"(OK {"monitors":[{"id":"\\\\.\\DISPLAY1","name":"","width":1920,"height":1080,"is_primary":true,"is_selected":true,"available_modes":[{"width":1280,"height":720},{"width":800,"height":600}]}]})"},
      {monitors, R"({"monitors":[{"id":"1","name":"A","width":1,"height":2,"is_primary":false,"is_selected":false}]})",
       R"(OK {"monitors":[{"id":"1","name":"A","width":1,"height":2,"is_primary":false,"is_selected":false,"available_modes":[]}]})"},
      {monitors, R"({"monitors":[["1","A",1,2,false,true]]})",
       R"(OK {"monitors":[{"id":"1","name":"A","width":1,"height":2,"is_primary":false,"is_selected":true,"available_modes":[]}]})"},
      {monitors, R"({"monitors":[["1","A",1,2,false]]})",
       "ERR invalid length 5, expected struct MonitorInfo with 7 elements"},
      {monitors, R"({"monitors":[["1","A",1,2,false,true,[],0]]})",
       "ERR invalid length 8, expected 7 elements in sequence"},
      {monitors,
       R"({"monitors":[{"id":"1","name":"A","width":1,"height":2,"is_primary":false,"is_selected":false,"available_modes":null}]})",
       "ERR invalid type: null, expected a sequence"},
      {monitors,
       R"({"monitors":[{"id":"1","name":"A","width":1,"height":2,"is_primary":false,"is_selected":false,"available_modes":[[1]]}]})",
       "ERR invalid length 1, expected struct DisplayMode with 2 elements"},
      {monitors, R"({"monitors":[{"id":1,"name":"A","width":1,"height":2,"is_primary":false,"is_selected":false}]})",
       "ERR invalid type: integer `1`, expected a string"},
      {monitors,
       R"({"monitors":[{"id":"1","name":"A","width":4294967295,"height":0,"is_primary":false,"is_selected":false}]})",
       R"(OK {"monitors":[{"id":"1","name":"A","width":4294967295,"height":0,"is_primary":false,"is_selected":false,"available_modes":[]}]})"},
      {monitors,
       R"({"monitors":[{"id":"1","name":"A","width":4294967296,"height":0,"is_primary":false,"is_selected":false}]})",
       "ERR invalid value: integer `4294967296`, expected u32"},
      {monitors, R"({"monitors":[{"id":"1","name":"A","width":-1,"height":0,"is_primary":false,"is_selected":false}]})",
       "ERR invalid value: integer `-1`, expected u32"},
      {monitors,
       R"({"monitors":[{"id":"1","name":"A","width":1920.0,"height":0,"is_primary":false,"is_selected":false}]})",
       "ERR invalid type: floating point `1920.0`, expected u32"},
      // one bad monitor loses the whole list
      {monitors,
       R"({"monitors":[{"id":"1","name":"A","width":1,"height":2,"is_primary":true,"is_selected":true},{"id":"2","name":"B","width":1,"height":2,"is_primary":false}]})",
       "ERR missing field `is_selected`"},
      {monitors, R"({"id":"1","name":"A","width":1,"height":2})", "ERR missing field `monitors`"},
      {monitors, R"([])", "ERR invalid length 0, expected struct MonitorList with 1 element"},
      {monitors, R"("monitors")", "ERR invalid type: string \"monitors\", expected struct MonitorList"},

      // lock state
      {lock, R"({"locked":true,"since":5})", R"(OK {"locked":true})"},
      {lock, R"({"locked":true,"locked":false})", "ERR duplicate field `locked`"},
      {lock, R"([false])", R"(OK {"locked":false})"},
      {lock, R"({"locked":"yes"})", "ERR invalid type: string \"yes\", expected a boolean"},
      {lock, R"(null)", "ERR invalid type: null, expected struct HostLockState"},

      // clipboard file list: a bare array
      {files, R"([])", R"(OK [])"},
      {files, R"([{"name":"a.txt","path":"C:\\a.txt","size":18446744073709551615},["b","/b",0]])",
       R"(OK [{"name":"a.txt","path":"C:\\a.txt","size":18446744073709551615},{"name":"b","path":"/b","size":0}])"},
      {files, R"({"files":[]})", "ERR invalid type: map, expected a sequence"},
      {files, R"([{"name":"a","path":"a","size":1.5}])", "ERR invalid type: floating point `1.5`, expected u64"},
      {files, R"([{"name":"a","path":"a","size":-1}])", "ERR invalid value: integer `-1`, expected u64"},
      {files, R"([["a","a"]])", "ERR invalid length 2, expected struct ClipboardFileEntry with 3 elements"},
      {files, R"([{"name":"a","size":1}])", "ERR missing field `path`"},

      // cursor image: png is an array of numbers, not base64
      {cursor, R"({"png":[137,80,78,71],"hotspot_x":65535,"hotspot_y":0})",
       R"(OK {"png":[137,80,78,71],"hotspot_x":65535,"hotspot_y":0})"},
      {cursor, R"({"png":[],"hotspot_x":0,"hotspot_y":0})", R"(OK {"png":[],"hotspot_x":0,"hotspot_y":0})"},
      {cursor, R"({"png":"iVBORw==","hotspot_x":0,"hotspot_y":0})",
       "ERR invalid type: string \"iVBORw==\", expected a sequence"},
      {cursor, R"({"png":[0,256],"hotspot_x":0,"hotspot_y":0})", "ERR invalid value: integer `256`, expected u8"},
      {cursor, R"({"png":[-1],"hotspot_x":0,"hotspot_y":0})", "ERR invalid value: integer `-1`, expected u8"},
      {cursor, R"({"png":[],"hotspot_x":65536,"hotspot_y":0})", "ERR invalid value: integer `65536`, expected u16"},
      {cursor, R"([[1],2])", "ERR invalid length 2, expected struct CursorImage with 3 elements"},

      // host information: has_wifi defaults to true, but null is not absent
      {host, R"({"os":"Windows","version":"10.0","build":19045,"edition":"Professional"})",
       R"(OK {"os":"Windows","version":"10.0","build":19045,"edition":"Professional","has_wifi":true})"},
      {host, R"({"os":"Windows","version":"10.0","build":19045,"edition":"Core","has_wifi":false})",
       R"(OK {"os":"Windows","version":"10.0","build":19045,"edition":"Core","has_wifi":false})"},
      {host, R"({"os":"Windows","version":"10.0","build":19045,"edition":"Core","has_wifi":null})",
       "ERR invalid type: null, expected a boolean"},
      {host, R"({"os":"Windows","version":"10.0","build":"19045","edition":"Core"})",
       "ERR invalid type: string \"19045\", expected u32"},
      {host, R"(["macOS","14.2",0,""])",
       R"(OK {"os":"macOS","version":"14.2","build":0,"edition":"","has_wifi":true})"},
      {host, R"(["macOS","14.2",0])", "ERR invalid length 3, expected struct HostInfo with 5 elements"},
      {host, R"({"os":"Windows","version":"10.0","edition":"Core"})", "ERR missing field `build`"},

      // encoder information
      {encoder, R"({"backend":"h264_videotoolbox","hardware":true})",
       R"(OK {"backend":"h264_videotoolbox","hardware":true})"},
      {encoder, R"({"backend":"x264"})", "ERR missing field `hardware`"},
      {encoder, R"(["x264"])", "ERR invalid length 1, expected struct EncoderInfo with 2 elements"},

      // control state: two defaults
      {control, R"({"has_control":false})", R"(OK {"has_control":false,"controller_name":null,"multi_viewer":true})"},
      {control, R"({"has_control":true,"controller_name":null,"multi_viewer":false})",
       R"(OK {"has_control":true,"controller_name":null,"multi_viewer":false})"},
      {control, R"([true])", R"(OK {"has_control":true,"controller_name":null,"multi_viewer":true})"},
      {control, R"([false,"Ann"])", R"(OK {"has_control":false,"controller_name":"Ann","multi_viewer":true})"},
      {control, R"([])", "ERR invalid length 0, expected struct ControlState with 3 elements"},
      {control, R"({"has_control":true,"multi_viewer":null})", "ERR invalid type: null, expected a boolean"},
      {control, R"({"has_control":true,"controller_name":5})", "ERR invalid type: integer `5`, expected a string"},

      // control request: no catch-all
      {request, R"({"kind":"requested","requester":3})",
       R"(OK {"kind":"requested","requester":3,"requester_name":null})"},
      {request, R"({"requester_name":"Ann","kind":"requested","requester":4294967295})",
       R"(OK {"kind":"requested","requester":4294967295,"requester_name":"Ann"})"},
      {request, R"(["requested",3])", R"(OK {"kind":"requested","requester":3,"requester_name":null})"},
      {request, R"(["requested",3,"Ann"])", R"(OK {"kind":"requested","requester":3,"requester_name":"Ann"})"},
      {request, R"(["requested"])",
       "ERR invalid length 0, expected struct variant ControlRequest::Requested with 2 elements"},
      {request, R"({"kind":"requested"})", "ERR missing field `requester`"},
      {request, R"({"kind":"denied","requester":3})", R"(OK {"kind":"denied"})"},
      {request, R"(["denied",3])", "ERR invalid length 1, expected 0 elements in sequence"},
      {request, R"({"kind":"Requested","requester":3})",
       "ERR unknown variant `Requested`, expected `requested` or `denied`"},
      {request, R"({"kind":"granted"})", "ERR unknown variant `granted`, expected `requested` or `denied`"},
      {request, R"({"kind":0,"requester":3})", "ERR invalid type: integer `0`, expected variant identifier"},
      {request, R"({"requester":3})", "ERR missing field `kind`"},
      {request, R"(7)", "ERR invalid type: integer `7`, expected internally tagged enum ControlRequest"},

      // join state: no catch-all
      {join, R"({"requester":9,"kind":"withdrawn","requester_name":"x"})", R"(OK {"kind":"withdrawn","requester":9})"},
      {join, R"({"kind":"withdrawn"})", "ERR missing field `requester`"},
      {join, R"(["withdrawn"])", "ERR invalid length 0, expected struct variant JoinState::Withdrawn with 1 element"},
      {join, R"({"kind":"pending","requester":9})", R"(OK {"kind":"pending"})"},
      {join, R"(["admitted"])", R"(OK {"kind":"admitted"})"},
      {join, R"(["denied",null])", "ERR invalid length 1, expected 0 elements in sequence"},
      {join, R"({"kind":"requested","requester":2,"requester_name":null})",
       R"(OK {"kind":"requested","requester":2,"requester_name":null})"},
      {join, R"(["requested"])", "ERR invalid length 0, expected struct variant JoinState::Requested with 2 elements"},
      {join, R"({"kind":"left"})",
       "ERR unknown variant `left`, expected one of `requested`, `pending`, `admitted`, `denied`, `withdrawn`"},
      {join, R"({"kind":"withdrawn","requester":-1})", "ERR invalid value: integer `-1`, expected u32"},
      {join, R"("pending")", "ERR invalid type: string \"pending\", expected internally tagged enum JoinState"},

      // host-control result: optional without default
      {result, R"({"cmd":"reboot"})", R"(OK {"cmd":"reboot","error":null})"},
      {result, R"({"cmd":"reboot","error":null})", R"(OK {"cmd":"reboot","error":null})"},
      {result, R"({"cmd":"reboot","error":"denied by policy"})", R"(OK {"cmd":"reboot","error":"denied by policy"})"},
      {result, R"(["reboot"])", "ERR invalid length 1, expected struct HostControlResult with 2 elements"},
      {result, R"(["reboot",null])", R"(OK {"cmd":"reboot","error":null})"},
      {result, R"({"error":"x"})", "ERR missing field `cmd`"},

      // one value per payload
      {lock, "\r\n {\"locked\":true}\t \n", R"(OK {"locked":true})"},
      {lock, R"({"locked":true}})", "ERR trailing characters at line 1 column 16"},
      {lock, R"({"locked":true} {"locked":true})", "ERR trailing characters at line 1 column 17"},
  };
  // Streaming the input text into the failure message shows which row broke, since all rows run
  // inside one test.
  for (const auto& r : rows) EXPECT_EQ(r.read(r.in), r.out) << r.in;

  // An empty payload and text that is not JSON do not read either.
  for (Reader read : {monitors, lock, files, cursor, host, encoder, control, request, join, result}) {
    // Only the "ERR " prefix is checked. rfind with position 0 can match only at the start, so a
    // result of 0 means the string begins with it. An empty payload is not JSON, so every reader
    // must refuse it before looking at its record shape.
    EXPECT_EQ(read("").rfind("ERR ", 0), 0u);
    // The literal is cut off inside a keyword, so even the lock reader, whose record this text
    // would otherwise match, must fail rather than read a partial value.
    EXPECT_EQ(read("{\"locked\":tru").rfind("ERR ", 0), 0u);
  }
}

}  // namespace
