/*
 * Gives each SessionEvent a fixed name by looking up its variant index in a table. The names must
 * stay in the same order as the variant's alternatives.
 */
#include "pv/viewer_core/session_event.h"

#include <array>

namespace pv::viewer_core {

std::string_view variant_name(const SessionEvent& event) {
  // The array size follows the variant's count, so listing extra names fails to compile, while
  // missing ones are left as empty names.
  static constexpr std::array<std::string_view, std::variant_size_v<SessionEvent::Variant>> kNames = {
      "Connecting",   "Paired",           "PathChanged",    "CursorShape",    "CursorPosition", "HostControlResult",
      "ControlState", "ControlRequested", "ControlDenied",  "JoinRequested",  "JoinPending",    "JoinAdmitted",
      "JoinDenied",   "JoinWithdrawn",    "Monitors",       "Encoder",        "HostInfo",       "HostLocked",
      "CursorImage",  "ClipboardText",    "ClipboardImage", "ClipboardFiles", "AudioPacket",    "FileOpResponse",
      "UploadAck",    "DownloadChunk",    "Pressure",       "NetStats",
  };
  return kNames[event.index()];
}

}  // namespace pv::viewer_core
