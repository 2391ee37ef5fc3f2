/*
 * Builds the argument-error texts and reads keyed arguments out of a command body. ArgReader::find
 * fails on a raw-bytes body, yields null for a non-object body or an absent key, and otherwise
 * yields a pointer to the key's value. channel builds on find and turns that value into a
 * DataChannel through the transport's channels_ resolver.
 */
#include "pv/viewer_app/bridge/command_args.h"

#include <fmt/format.h>

namespace pv::viewer_app::bridge {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

Result<const json::Value*> ArgReader::find(std::string_view key) const {
  if (std::holds_alternative<RawBody>(body_)) {
    return fail(invalid_args_text(
        key, command_,
        fmt::format("command {} expected a JSON object holding key {} but was sent raw bytes", command_, key)));
  }
  const json::Value& value = *keyed_args(body_);
  // A body that is not an object holds no keys at all.
  if (!value.is_object()) return nullptr;
  return value.find(key);
}

Result<std::shared_ptr<DataChannel>> ArgReader::channel(std::string_view key) const {
  auto found = find(key);
  if (!found) return fail(std::move(found.error()));
  // An absent key is a missing-key failure. A present key on a transport with no resolver fails
  // separately, with its own text.
  if (*found == nullptr) return fail(invalid_args_text(key, command_, missing_key_detail(command_, key)));
  if (!channels_) return fail(invalid_args_text(key, command_, "this transport has no data channels"));
  auto channel = channels_(**found);
  // The resolver's error is wrapped in the same invalid-args text, so every failure names both the
  // key and the command.
  if (!channel) return fail(invalid_args_text(key, command_, channel.error().to_string()));
  return channel;
}

}  // namespace pv::viewer_app::bridge
