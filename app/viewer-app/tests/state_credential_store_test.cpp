/*
 * Runs the shared CredentialStore contract against the in-memory fake, then checks the error
 * wording of read_auth_token, store_auth_token and delete_auth_token. The fake is made to fail one
 * operation at a time. Each helper's outermost message must name its failing step, while the
 * store's own text remains the root cause.
 */
#include <gtest/gtest.h>

#include "pv/viewer_app/state/credential_store_fake.h"
#include "state_credential_store_contract.h"

namespace pv::viewer_app {
namespace {

using Op = FakeCredentialStore::Op;
using testing::CredentialStoreContract;

// The factory makes a new fake per test, so no entries carry over between contract tests.
INSTANTIATE_TEST_SUITE_P(Fake, CredentialStoreContract, ::testing::Values(testing::StoreFactory([] {
                           return std::make_shared<FakeCredentialStore>();
                         })));

TEST(AuthTokenErrors, OutermostContextNamesTheOperation) {
  struct Case {
    Op failing;
    std::string read, store, remove;  // outermost context of each operation; "" for success
  };
  // Building an entry fails all three helpers, since each builds one first; read, write and remove
  // failures affect only their own helper, e.g. with Op::write, reading and deleting succeed ("")
  // and storing reports "write auth-token to keychain".
  const std::vector<Case> cases = {
      {Op::build, "build keyring entry for auth-token", "build keyring entry for auth-token",
       "build keyring entry for auth-token"},
      {Op::read, "read auth-token from keychain", "", ""},
      {Op::write, "", "write auth-token to keychain", ""},
      {Op::remove, "", "", "delete auth-token from keychain"},
  };
  auto outermost = [](const auto& r) { return r ? std::string() : r.error().message(); };
  for (const auto& c : cases) {
    auto store = std::make_shared<FakeCredentialStore>();
    store->fail(c.failing, "org.freedesktop.DBus.Error.ServiceUnknown");
    EXPECT_EQ(outermost(read_auth_token(*store)), c.read);
    EXPECT_EQ(outermost(store_auth_token(*store, "tok")), c.store);
    EXPECT_EQ(outermost(delete_auth_token(*store)), c.remove);
    // The store's own reason stays underneath.
    auto failed = c.failing == Op::write ? store_auth_token(*store, "tok") : delete_auth_token(*store);
    if (c.failing == Op::read) failed = read_auth_token(*store).map([](auto&&) {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().root_cause(), "org.freedesktop.DBus.Error.ServiceUnknown");
  }
}

// With an old entry present and removal failing, storing "" takes the delete path and reports the
// delete error; zero write calls shows no write was tried.
TEST(AuthTokenErrors, EmptyTokenIsADeleteNotAWrite) {
  auto store = std::make_shared<FakeCredentialStore>();
  store->put(credential_service, auth_token_account, "old");
  store->fail(Op::remove, "locked");
  auto r = store_auth_token(*store, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "delete auth-token from keychain");
  EXPECT_EQ(store->calls(Op::write), 0);
}

}  // namespace
}  // namespace pv::viewer_app
