/*
 * An in-memory CredentialStore for tests. It keeps secrets in a map keyed by service and account,
 * a failure message per operation and a call count per operation, all under mu_. Entries hold a
 * shared_ptr to the store taken with shared_from_this, so the store itself must be owned by a
 * shared_ptr. Every operation goes through begin_call first. fail and succeed set and clear the
 * injected failures, and put and secret seed and inspect the map without counting calls.
 */
#include "pv/viewer_app/state/credential_store_fake.h"

namespace pv::viewer_app {

class FakeCredentialStore::Entry final : public CredentialEntry {
 public:
  Entry(std::shared_ptr<FakeCredentialStore> store, Key key) : store_(std::move(store)), key_(std::move(key)) {}

  Result<std::optional<std::string>> read() override {
    // begin_call has released mu_ before this lock is taken, so the two are never held together.
    // An injected failure returns before the map is read, and a missing key reads as an empty
    // optional rather than an error.
    if (auto failure = store_->begin_call(Op::read)) return pv::fail(std::move(*failure));
    std::lock_guard lock(store_->mu_);
    auto it = store_->secrets_.find(key_);
    if (it == store_->secrets_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }

  Result<void> write(std::string_view secret) override {
    if (auto failure = store_->begin_call(Op::write)) return pv::fail(std::move(*failure));
    std::lock_guard lock(store_->mu_);
    store_->secrets_[key_] = std::string(secret);
    return {};
  }

  Result<void> remove() override {
    if (auto failure = store_->begin_call(Op::remove)) return pv::fail(std::move(*failure));
    std::lock_guard lock(store_->mu_);
    // Erasing a key that is not there still succeeds.
    store_->secrets_.erase(key_);
    return {};
  }

 private:
  std::shared_ptr<FakeCredentialStore> store_;
  Key key_;
};

Result<std::unique_ptr<CredentialEntry>> FakeCredentialStore::entry(std::string_view service,
                                                                    std::string_view account) {
  // The build is counted before the names are checked, so calls(Op::build) also includes rejected
  // entries.
  if (auto failure = begin_call(Op::build)) return pv::fail(std::move(*failure));
  // Like the real stores, an entry needs both names.
  if (service.empty() || account.empty()) return pv::fail("service and account must not be empty");
  return std::unique_ptr<CredentialEntry>(
      std::make_unique<Entry>(shared_from_this(), Key{std::string(service), std::string(account)}));
}

void FakeCredentialStore::fail(Op op, std::string message) {
  std::lock_guard lock(mu_);
  failures_[op] = std::move(message);
}

void FakeCredentialStore::succeed(Op op) {
  std::lock_guard lock(mu_);
  failures_.erase(op);
}

std::optional<std::string> FakeCredentialStore::secret(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mu_);
  auto it = secrets_.find(Key{std::string(service), std::string(account)});
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

void FakeCredentialStore::put(std::string_view service, std::string_view account, std::string secret) {
  std::lock_guard lock(mu_);
  secrets_[Key{std::string(service), std::string(account)}] = std::move(secret);
}

int FakeCredentialStore::calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::optional<std::string> FakeCredentialStore::begin_call(Op op) {
  std::lock_guard lock(mu_);
  // The count goes up before the failure lookup, so calls made to fail are counted too. The
  // message is returned as a copy.
  ++calls_[op];
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

}  // namespace pv::viewer_app
