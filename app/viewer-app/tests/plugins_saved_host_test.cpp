/*
 * Drives the saved-host password commands through the test support call helper, with an
 * asynchronous runtime and a fake credential store behind them. Each key is kept as its own entry
 * named "saved-host:" plus the key under the "pellwick-viewer" service, which the test reads
 * straight from the store. A set with a null or absent password removes that entry, and a get of
 * an absent one answers JSON null. Argument faults and store failures come back as error text
 * naming the argument or the keychain operation.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "plugins_test_support.h"
#include "pv/viewer_app/bridge/async_runtime.h"
#include "pv/viewer_app/plugins/saved_host_passwords.h"
#include "pv/viewer_app/state/credential_store_fake.h"

namespace pv::viewer_app::plugins {
namespace {

class SavedHosts : public ::testing::Test {
 protected:
  // The destructor body runs before any member is destroyed, so the runtime stops while commands
  // and store still exist.
  ~SavedHosts() override { runtime.shutdown(); }

  // Every command sent here must be one the handler claims, and the answer is awaited for up to
  // twenty seconds.
  bridge::Answer call(std::string command, const std::string& args) {
    EXPECT_TRUE(SavedHostPasswords::handles(command));
    return testing::call_saved_host_command(commands, std::move(command), args, std::chrono::seconds(20));
  }

  // Shared with commands, so the test can read the stored secrets directly and make store
  // operations fail.
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  bridge::AsyncRuntime runtime;
  SavedHostPasswords commands{store, runtime};
};

TEST_F(SavedHosts, OneEntryPerHostUnderThePellwickService) {
  EXPECT_EQ(*call("saved_host_password_get", R"({"key":"123456789"})"), "null");
  EXPECT_EQ(*call("saved_host_password_set", R"({"key":"123456789","password":"s3cret \"q\""})"), "null");
  EXPECT_EQ(*call("saved_host_password_set", R"({"key":"987654321","password":"other"})"), "null");
  EXPECT_EQ(store->secret("pellwick-viewer", "saved-host:123456789"), "s3cret \"q\"");
  EXPECT_EQ(store->secret("pellwick-viewer", "saved-host:987654321"), "other");
  // The answer is the password as a JSON string, with its quotes escaped again.
  EXPECT_EQ(*call("saved_host_password_get", R"({"key":"123456789"})"), R"("s3cret \"q\"")");

  EXPECT_EQ(*call("saved_host_password_set", R"({"key":"123456789","password":null})"), "null");
  EXPECT_FALSE(store->secret("pellwick-viewer", "saved-host:123456789")) << "null removes the entry";
  EXPECT_EQ(*call("saved_host_password_get", R"({"key":"123456789"})"), "null");
  EXPECT_EQ(*call("saved_host_password_set", R"({"key":"123456789"})"), "null") << "a missing password removes too";
  EXPECT_EQ(store->secret("pellwick-viewer", "saved-host:987654321"), "other") << "the other host is untouched";
  EXPECT_FALSE(SavedHostPasswords::handles("multi_open"));
}

TEST_F(SavedHosts, ArgumentAndStoreErrors) {
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  } const cases[] = {
      {"saved_host_password_get", "{}",
       "invalid args `key` for command `saved_host_password_get`: command saved_host_password_get missing required key key"},
      {"saved_host_password_set", R"({"key":""})",
       "invalid args `key` for command `saved_host_password_set`: the saved-host key is empty"},
      {"saved_host_password_set", R"({"key":"1","password":5})",
       "invalid args `password` for command `saved_host_password_set`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error(), c.error);
  }
  store->fail(FakeCredentialStore::Op::write, "the keyring is locked");
  auto locked = call("saved_host_password_set", R"({"key":"1","password":"p"})");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "write saved-host password to keychain: the keyring is locked");
  store->fail(FakeCredentialStore::Op::read, "no Secret Service");
  auto unreadable = call("saved_host_password_get", R"({"key":"1"})");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "read saved-host password from keychain: no Secret Service");
}

}  // namespace
}  // namespace pv::viewer_app::plugins
