#pragma once
// An in-memory credential store for tests and the harness, with switches that make each kind of
// call fail the way a broken or locked desktop keyring would.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pv/viewer_app/state/credential_store.h"

namespace pv::viewer_app {

class FakeCredentialStore final : public CredentialStore, public std::enable_shared_from_this<FakeCredentialStore> {
 public:
  enum class Op { build, read, write, remove };

  // Build with std::make_shared: entries keep their store alive.
  FakeCredentialStore() = default;

  Result<std::unique_ptr<CredentialEntry>> entry(std::string_view service, std::string_view account) override;

  // From now on every call of kind `op` fails with `message` (until succeed(op)).
  void fail(Op op, std::string message);
  void succeed(Op op);

  // What the store holds, bypassing the failure switches.
  [[nodiscard]] std::optional<std::string> secret(std::string_view service, std::string_view account) const;
  void put(std::string_view service, std::string_view account, std::string secret);
  // How many calls of kind `op` were made, failed ones included.
  [[nodiscard]] int calls(Op op) const;

 private:
  class Entry;
  using Key = std::pair<std::string, std::string>;

  // The injected failure for `op`, counting the call.
  std::optional<std::string> begin_call(Op op);

  mutable std::mutex mu_;  // guards everything below; calls come from any thread
  std::map<Key, std::string> secrets_;
  std::map<Op, std::string> failures_;
  std::map<Op, int> calls_;
};

}  // namespace pv::viewer_app
