#pragma once
// What one connection attempt tells the application, for everything but video. Producers (the
// attempt's main loop and its reader tasks) build an event and hand it to the event sink at once;
// the engine never reads one back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pv/proto/file_op.h"
#include "pv/proto/host_notices.h"

namespace pv::viewer_core {

struct SessionEvent {
  // First action of every attempt, before the relay is dialled.
  struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  // The stream keys exist; before any event of the stream tasks.
  struct Paired {
    friend bool operator==(const Paired&, const Paired&) = default;
  };
  // The primary-stream reader moved to the direct stream (true) or back to the relay (false).
  struct PathChanged {
    bool direct = false;
    friend bool operator==(const PathChanged&, const PathChanged&) = default;
  };
  struct CursorShape {
    std::uint8_t kind = 0;  // 1 to 13; 0 for anything else the host sent
    friend bool operator==(const CursorShape&, const CursorShape&) = default;
  };
  struct CursorPosition {
    float x = 0;
    float y = 0;
    friend bool operator==(const CursorPosition&, const CursorPosition&) = default;
  };
  struct HostControlResult {
    std::string cmd;
    std::optional<std::string> error;
    friend bool operator==(const HostControlResult&, const HostControlResult&) = default;
  };
  struct ControlState {
    bool has_control = false;
    std::optional<std::string> controller_name;
    bool multi_viewer = true;
    friend bool operator==(const ControlState&, const ControlState&) = default;
  };
  struct ControlRequested {
    std::uint32_t requester = 0;
    std::optional<std::string> requester_name;
    friend bool operator==(const ControlRequested&, const ControlRequested&) = default;
  };
  struct ControlDenied {
    friend bool operator==(const ControlDenied&, const ControlDenied&) = default;
  };
  struct JoinRequested {
    std::uint32_t requester = 0;
    std::optional<std::string> requester_name;
    friend bool operator==(const JoinRequested&, const JoinRequested&) = default;
  };
  struct JoinPending {
    friend bool operator==(const JoinPending&, const JoinPending&) = default;
  };
  struct JoinAdmitted {
    friend bool operator==(const JoinAdmitted&, const JoinAdmitted&) = default;
  };
  struct JoinDenied {
    friend bool operator==(const JoinDenied&, const JoinDenied&) = default;
  };
  struct JoinWithdrawn {
    std::uint32_t requester = 0;
    friend bool operator==(const JoinWithdrawn&, const JoinWithdrawn&) = default;
  };
  struct Monitors {
    proto::MonitorList list;
    friend bool operator==(const Monitors&, const Monitors&) = default;
  };
  struct Encoder {
    proto::EncoderInfo info;
    friend bool operator==(const Encoder&, const Encoder&) = default;
  };
  struct HostInfo {
    proto::HostInfo info;
    friend bool operator==(const HostInfo&, const HostInfo&) = default;
  };
  struct HostLocked {
    bool locked = false;
    friend bool operator==(const HostLocked&, const HostLocked&) = default;
  };
  struct CursorImage {
    proto::CursorImage image;
    friend bool operator==(const CursorImage&, const CursorImage&) = default;
  };
  struct ClipboardText {
    std::string text;  // valid UTF-8; may be empty
    friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
  };
  struct ClipboardImage {
    std::vector<std::uint8_t> png;  // as the host sent it, unchecked; may be empty
    friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
  };
  struct ClipboardFiles {
    std::vector<proto::ClipboardFileEntry> files;
    friend bool operator==(const ClipboardFiles&, const ClipboardFiles&) = default;
  };
  struct AudioPacket {
    std::vector<std::uint8_t> packet;  // one Opus packet; empty only from the primary stream
    std::uint64_t pts_us = 0;
    friend bool operator==(const AudioPacket&, const AudioPacket&) = default;
  };
  struct FileOpResponse {
    proto::FileOpResponse resp;
    friend bool operator==(const FileOpResponse&, const FileOpResponse&) = default;
  };
  struct UploadAck {
    std::uint64_t transfer_id = 0;
    std::uint64_t written_through = 0;
    friend bool operator==(const UploadAck&, const UploadAck&) = default;
  };
  struct DownloadChunk {
    std::uint64_t transfer_id = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    bool eof = false;
    friend bool operator==(const DownloadChunk&, const DownloadChunk&) = default;
  };
  struct Pressure {
    std::uint8_t level = 0;
    friend bool operator==(const Pressure&, const Pressure&) = default;
  };
  struct NetStats {
    double rtt_ms = 0;
    double loss_pct = 0;
    friend bool operator==(const NetStats&, const NetStats&) = default;
  };

  // The variants in their declared order; index() is the variant's number.
  using Variant =
      std::variant<Connecting, Paired, PathChanged, CursorShape, CursorPosition, HostControlResult, ControlState,
                   ControlRequested, ControlDenied, JoinRequested, JoinPending, JoinAdmitted, JoinDenied, JoinWithdrawn,
                   Monitors, Encoder, HostInfo, HostLocked, CursorImage, ClipboardText, ClipboardImage, ClipboardFiles,
                   AudioPacket, FileOpResponse, UploadAck, DownloadChunk, Pressure, NetStats>;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> SessionEvent(T&& v)  // NOLINT(google-explicit-constructor)
      : value(std::forward<T>(v)) {}

  [[nodiscard]] std::size_t index() const { return value.index(); }
  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const SessionEvent&, const SessionEvent&) = default;

  Variant value;
};

// The variant's name ("PathChanged"), for log lines and test messages.
std::string_view variant_name(const SessionEvent& event);

}  // namespace pv::viewer_core
