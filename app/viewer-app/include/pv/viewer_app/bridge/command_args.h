#pragma once
// The command table's arguments: for each of the 22 commands, its name, whether it runs inside the
// dispatcher or as a task, and its keys in the order they are read. The readers live here, once,
// so a command's argument errors do not depend on who supplies its body.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "pv/base/error.h"
#include "pv/conductor/connect_args.h"
#include "pv/json/codec.h"
#include "pv/proto/file_op.h"
#include "pv/proto/host_control.h"
#include "pv/proto/input_event.h"
#include "pv/viewer_app/bridge/invocation.h"

namespace pv::viewer_app::bridge {

enum class Runs : std::uint8_t {
  sync,  // inside dispatch_command, on the caller's (main) thread; short and never waiting
  task,  // as a task of its own on the asynchronous runtime, unless its body is installed as ordered
};

// "invalid args `{key}` for command `{command}`: {detail}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail);
// "command {command} missing required key {key}"
std::string missing_key_detail(std::string_view command, std::string_view key);

// Reads keyed arguments from one invocation's body. Every failure is a complete invalid-args text.
class ArgReader {
 public:
  ArgReader(std::string_view command, const CommandBody& body, const ChannelResolver& channels)
      : command_(command), body_(body), channels_(channels) {}
  // A reader of a body the call is done with once its arguments are read: bytes that came beside
  // the JSON (a file chunk's megabyte) are moved into the arguments rather than copied.
  ArgReader(std::string_view command, CommandBody& body, const ChannelResolver& channels)
      : command_(command), body_(body), spent_(&body), channels_(channels) {}

  // A key that must be present: missing fails with the missing-key detail; present (null
  // included) it must read as T.
  template <class T>
  Result<T> required(std::string_view key) const {
    if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
      if (const auto* keyed = std::get_if<KeyedBytes>(&body_); keyed != nullptr && key == KeyedBytes::key) {
        if (spent_ != nullptr) return std::move(std::get<KeyedBytes>(*spent_).bytes);
        return keyed->bytes;
      }
    }
    auto found = find(key);
    if (!found) return fail(std::move(found.error()));
    if (*found == nullptr) return fail(invalid_args_text(key, command_, missing_key_detail(command_, key)));
    return framed(key, json::from_value<T>(**found));
  }

  // A key that may be absent: missing or null reads as nothing; anything else must read as T.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    auto found = find(key);
    if (!found) return fail(std::move(found.error()));
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>();
    auto value = framed(key, json::from_value<T>(**found));
    if (!value) return fail(std::move(value.error()));
    return std::optional<T>(std::move(*value));
  }

  // A per-call data channel, resolved by the transport.
  Result<std::shared_ptr<DataChannel>> channel(std::string_view key) const;

  [[nodiscard]] std::string_view command() const { return command_; }

 private:
  // The value under `key`: null when the key is missing (or the body is not an object); an error
  // when the body is raw bytes.
  Result<const json::Value*> find(std::string_view key) const;
  template <class T>
  Result<T> framed(std::string_view key, Result<T> read) const {
    if (!read) return fail(invalid_args_text(key, command_, read.error().to_string()));
    return read;
  }

  std::string_view command_;
  const CommandBody& body_;
  CommandBody* spent_ = nullptr;
  const ChannelResolver& channels_;
};

// One keyed argument of a command's argument record.
template <class A, class M>
struct ArgKey {
  std::string_view key;
  M A::*field;
};
template <class A, class M>
constexpr ArgKey<A, M> arg(std::string_view key, M A::*field) {
  return {key, field};
}

template <class T>
struct is_optional_arg : std::false_type {};
template <class T>
struct is_optional_arg<std::optional<T>> : std::true_type {};

// Reads a command's argument record, key after key in its declared order; the first failure ends it.
template <class A>
Result<A> read_args(const ArgReader& reader) {
  A out{};
  std::optional<Error> failure;
  auto read_one = [&](const auto& desc) {
    if (failure) return;
    using M = std::remove_cvref_t<decltype(out.*(desc.field))>;
    Result<M> value = [&]() -> Result<M> {
      if constexpr (std::is_same_v<M, std::shared_ptr<DataChannel>>) {
        return reader.channel(desc.key);
      } else if constexpr (is_optional_arg<M>::value) {
        return reader.optional<typename M::value_type>(desc.key);
      } else {
        return reader.required<M>(desc.key);
      }
    }();
    if (!value) {
      failure = std::move(value.error());
    } else {
      out.*(desc.field) = std::move(*value);
    }
  };
  std::apply([&](const auto&... desc) { (read_one(desc), ...); }, A::keys);
  if (failure) return fail(std::move(*failure));
  return out;
}

// ---------------------------------------------------------------------------------------------
// The command table. Managed state and the application handle are not keys: the dispatcher hands
// them over from its context.

struct AuthStateArgs {
  static constexpr std::string_view command = "auth_state";
  static constexpr Runs runs = Runs::task;
  static constexpr auto keys = std::tuple{};
};

struct SetConductorUrlArgs {
  static constexpr std::string_view command = "set_conductor_url";
  static constexpr Runs runs = Runs::task;
  std::string url;
  static constexpr auto keys = std::tuple{arg("url", &SetConductorUrlArgs::url)};
};

struct SignupArgs {
  static constexpr std::string_view command = "signup";
  static constexpr Runs runs = Runs::task;
  std::string email;
  std::string password;
  static constexpr auto keys = std::tuple{arg("email", &SignupArgs::email), arg("password", &SignupArgs::password)};
};

struct LoginArgs {
  static constexpr std::string_view command = "login";
  static constexpr Runs runs = Runs::task;
  std::string email;
  std::string password;
  static constexpr auto keys = std::tuple{arg("email", &LoginArgs::email), arg("password", &LoginArgs::password)};
};

struct LogoutArgs {
  static constexpr std::string_view command = "logout";
  static constexpr Runs runs = Runs::task;
  static constexpr auto keys = std::tuple{};
};

struct SyncAuthTokenArgs {
  static constexpr std::string_view command = "sync_auth_token";
  static constexpr Runs runs = Runs::task;
  std::optional<std::string> token;
  std::optional<std::string> email;
  static constexpr auto keys =
      std::tuple{arg("token", &SyncAuthTokenArgs::token), arg("email", &SyncAuthTokenArgs::email)};
};

struct MultiOpenArgs {
  static constexpr std::string_view command = "multi_open";
  static constexpr Runs runs = Runs::task;
  std::string session_id;
  std::optional<std::string> target_device_id;
  std::optional<std::string> target_label;
  conductor::ConnectArgs args;
  std::shared_ptr<DataChannel> on_video;
  static constexpr auto keys =
      std::tuple{arg("sessionId", &MultiOpenArgs::session_id), arg("targetDeviceId", &MultiOpenArgs::target_device_id),
                 arg("targetLabel", &MultiOpenArgs::target_label), arg("args", &MultiOpenArgs::args),
                 arg("onVideo", &MultiOpenArgs::on_video)};
};

struct MultiCloseArgs {
  static constexpr std::string_view command = "multi_close";
  static constexpr Runs runs = Runs::task;
  std::string session_id;
  static constexpr auto keys = std::tuple{arg("sessionId", &MultiCloseArgs::session_id)};
};

struct MultiListArgs {
  static constexpr std::string_view command = "multi_list";
  static constexpr Runs runs = Runs::task;
  static constexpr auto keys = std::tuple{};
};

struct MultiSendInputArgs {
  static constexpr std::string_view command = "multi_send_input";
  static constexpr Runs runs = Runs::task;
  std::string session_id;
  proto::InputEvent event;
  static constexpr auto keys =
      std::tuple{arg("sessionId", &MultiSendInputArgs::session_id), arg("event", &MultiSendInputArgs::event)};
};

struct MultiSetNativeAudioArgs {
  static constexpr std::string_view command = "multi_set_native_audio";
  static constexpr Runs runs = Runs::sync;
  bool enabled = false;
  static constexpr auto keys = std::tuple{arg("enabled", &MultiSetNativeAudioArgs::enabled)};
};

struct NativeWsInfoArgs {
  static constexpr std::string_view command = "native_ws_info";
  static constexpr Runs runs = Runs::sync;
  static constexpr auto keys = std::tuple{};
};

struct MultiHostControlArgs {
  static constexpr std::string_view command = "multi_host_control";
  static constexpr Runs runs = Runs::task;
  std::string session_id;
  proto::HostControlCmd cmd;
  static constexpr auto keys =
      std::tuple{arg("sessionId", &MultiHostControlArgs::session_id), arg("cmd", &MultiHostControlArgs::cmd)};
};

struct MultiFileOpArgs {
  static constexpr std::string_view command = "multi_file_op";
  static constexpr Runs runs = Runs::task;
  std::string session_id;
  proto::FileOpRequest req;
  static constexpr auto keys =
      std::tuple{arg("sessionId", &MultiFileOpArgs::session_id), arg("req", &MultiFileOpArgs::req)};
};

struct MultiFileUploadChunkArgs {
  static constexpr std::string_view command = "multi_file_upload_chunk";
  static constexpr Runs runs = Runs::task;
  std::string session_id;
  std::uint64_t transfer_id = 0;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
  static constexpr auto keys =
      std::tuple{arg("sessionId", &MultiFileUploadChunkArgs::session_id),
                 arg("transferId", &MultiFileUploadChunkArgs::transfer_id),
                 arg("offset", &MultiFileUploadChunkArgs::offset), arg("bytes", &MultiFileUploadChunkArgs::bytes)};
};

struct MultiFileDownloadCreditArgs {
  static constexpr std::string_view command = "multi_file_download_credit";
  static constexpr Runs runs = Runs::task;
  std::string session_id;
  std::uint64_t transfer_id = 0;
  std::uint64_t bytes = 0;
  static constexpr auto keys = std::tuple{arg("sessionId", &MultiFileDownloadCreditArgs::session_id),
                                          arg("transferId", &MultiFileDownloadCreditArgs::transfer_id),
                                          arg("bytes", &MultiFileDownloadCreditArgs::bytes)};
};

struct SetKeyboardCaptureArgs {
  static constexpr std::string_view command = "set_keyboard_capture";
  static constexpr Runs runs = Runs::sync;
  std::string session_id;
  bool enabled = false;
  static constexpr auto keys = std::tuple{arg("sessionId", &SetKeyboardCaptureArgs::session_id),
                                          arg("enabled", &SetKeyboardCaptureArgs::enabled)};
};

struct SetClipboardFilesArgs {
  static constexpr std::string_view command = "set_clipboard_files";
  static constexpr Runs runs = Runs::task;
  std::vector<std::string> paths;
  static constexpr auto keys = std::tuple{arg("paths", &SetClipboardFilesArgs::paths)};
};

struct LogDiagnosticArgs {
  static constexpr std::string_view command = "log_diagnostic";
  static constexpr Runs runs = Runs::sync;
  std::string msg;
  static constexpr auto keys = std::tuple{arg("msg", &LogDiagnosticArgs::msg)};
};

struct DeleteToTrashArgs {
  static constexpr std::string_view command = "delete_to_trash";
  static constexpr Runs runs = Runs::sync;
  std::vector<std::string> paths;
  static constexpr auto keys = std::tuple{arg("paths", &DeleteToTrashArgs::paths)};
};

struct SetNativeDecodeArgs {
  static constexpr std::string_view command = "set_native_decode";
  static constexpr Runs runs = Runs::task;
  std::string session_id;
  bool enabled = false;
  static constexpr auto keys =
      std::tuple{arg("sessionId", &SetNativeDecodeArgs::session_id), arg("enabled", &SetNativeDecodeArgs::enabled)};
};

struct ReadLocalClipboardFilesArgs {
  static constexpr std::string_view command = "read_local_clipboard_files";
  static constexpr Runs runs = Runs::task;
  static constexpr auto keys = std::tuple{};
};

// Every command of the table, in the table's order.
using CommandTable =
    std::tuple<AuthStateArgs, SetConductorUrlArgs, SignupArgs, LoginArgs, LogoutArgs, SyncAuthTokenArgs, MultiOpenArgs,
               MultiCloseArgs, MultiListArgs, MultiSendInputArgs, MultiSetNativeAudioArgs, NativeWsInfoArgs,
               MultiHostControlArgs, MultiFileOpArgs, MultiFileUploadChunkArgs, MultiFileDownloadCreditArgs,
               SetKeyboardCaptureArgs, SetClipboardFilesArgs, LogDiagnosticArgs, DeleteToTrashArgs, SetNativeDecodeArgs,
               ReadLocalClipboardFilesArgs>;

template <class A>
concept CommandArgs = requires {
  { A::command } -> std::convertible_to<std::string_view>;
  { A::runs } -> std::convertible_to<Runs>;
  A::keys;
};

}  // namespace pv::viewer_app::bridge
