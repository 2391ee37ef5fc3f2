// The credential store on a real Secret Service. Run through run_with_keyring.sh (a private bus
// with an unlocked gnome-keyring), and once more on a bus address where nothing listens.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "pv/viewer_app/state/account_state.h"
#include "pv/viewer_app/state/app_data.h"
#include "state_credential_store_contract.h"
#include "state_test_support.h"

namespace pv::viewer_app {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::write_file;

// Set by the runner scripts to choose which of the two runs this is.
bool in_private_keyring() { return std::getenv("PV_TEST_PRIVATE_KEYRING") != nullptr; }
bool without_secret_service() { return std::getenv("PV_TEST_NO_SECRET_SERVICE") != nullptr; }

// Refuses to touch the keyring of whoever runs the binary by hand.
std::shared_ptr<CredentialStore> private_store() {
  // Outside the private keyring this returns nullptr, so no real store is built.
  return in_private_keyring() ? make_secret_service_store() : nullptr;
}

using testing::CredentialStoreContract;

// Runs the shared credential-store contract against the real Secret Service.
INSTANTIATE_TEST_SUITE_P(SecretService, CredentialStoreContract,
                         ::testing::Values(testing::StoreFactory(private_store)));

// How another program (secret-tool, a password manager) sees the entry: a generic item with the
// two attributes.
const SecretSchema* generic_schema() {
  // Static, so the schema is created once and kept for the whole process.
  static const SecretSchema* const schema =
      secret_schema_new("org.freedesktop.Secret.Generic", SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                        "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return schema;
}

std::optional<std::string> lookup_as_another_program() {
  // SECRET_SCHEMA_DONT_MATCH_NAME makes the lookup match on the two attributes alone, whatever
  // schema name the item was stored under, so the name "x" plays no part.
  const SecretSchema* any_schema =
      secret_schema_new("x", SECRET_SCHEMA_DONT_MATCH_NAME, "service", SECRET_SCHEMA_ATTRIBUTE_STRING, "account",
                        SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  GError* error = nullptr;
  // Returns null without setting error when no item matches.
  gchar* found = secret_password_lookup_sync(any_schema, nullptr, &error, "service", "pellwick-viewer", "account",
                                             "auth-token", nullptr);
  secret_schema_unref(const_cast<SecretSchema*>(any_schema));
  // A lookup error fails the test and is reported as no entry.
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return std::nullopt;
  }
  if (found == nullptr) return std::nullopt;
  // Copies the secret before secret_password_free releases it.
  std::string out(found);
  secret_password_free(found);
  return out;
}

// Starts and ends each test with no auth-token entry, so a leftover from an earlier test cannot
// satisfy a check.
struct SecretServiceStore : testing::StateFixture {
  void SetUp() override {
    if (!in_private_keyring()) GTEST_SKIP() << "needs the private keyring of run_with_keyring.sh";
    real = make_secret_service_store();
    context.credentials = real;
    ASSERT_TRUE(delete_auth_token(*real));
  }
  void TearDown() override {
    // real is null when SetUp skipped; the delete result is ignored because cleanup must not fail
    // the test.
    if (real) (void)delete_auth_token(*real);
  }
  std::shared_ptr<CredentialStore> real;
};

TEST_F(SecretServiceStore, EntryIsTheServiceAndAccountPairOtherProgramsSee) {
  ASSERT_TRUE(store_auth_token(*real, "tok-from-viewer"));
  EXPECT_EQ(lookup_as_another_program(), "tok-from-viewer");

  // And an entry another program stored under the two attributes is the viewer's token.
  ASSERT_TRUE(delete_auth_token(*real));
  GError* error = nullptr;
  // Stores through the generic schema into the default collection, as secret-tool would, under the
  // label "other".
  ASSERT_TRUE(secret_password_store_sync(generic_schema(), SECRET_COLLECTION_DEFAULT, "other", "tok-from-elsewhere",
                                         nullptr, &error, "service", "pellwick-viewer", "account", "auth-token",
                                         nullptr));
  ASSERT_EQ(error, nullptr);
  // A fresh store instance, so the result cannot come from anything held in real.
  EXPECT_EQ(read_auth_token(*make_secret_service_store()).value(), "tok-from-elsewhere");
  ASSERT_TRUE(delete_auth_token(*real));
  EXPECT_EQ(lookup_as_another_program(), std::nullopt);
}

// Start-up migration against the real keyring: the token becomes visible to other programs and the
// file is rewritten without it.
TEST_F(SecretServiceStore, StartUpMovesTheFileTokenIntoTheKeyring) {
  write_file(state_json, R"({"conductor_url":"https://c.example","auth_token":"legacy-token","user_email":"a@b"})");
  LogCapture logs;
  auto app = load_app_data(context);
  EXPECT_EQ(app->token(), "legacy-token");
  EXPECT_EQ(lookup_as_another_program(), "legacy-token");
  EXPECT_EQ(read_file(state_json), "{\n  \"conductor_url\": \"https://c.example\",\n  \"user_email\": \"a@b\"\n}");
  EXPECT_EQ(logs.matching("migrated auth token from state.json to OS keychain").size(), 1U);

  // The next start finds it in the keyring alone.
  EXPECT_EQ(load_app_data(context)->token(), "legacy-token");
}

// The second sign-out finds nothing to delete and must still succeed.
TEST_F(SecretServiceStore, SyncAndSignOutGoThroughTheKeyring) {
  AppData app;
  ASSERT_TRUE(sync_auth_token(context, app, "tok-1", "ann@example.com"));
  EXPECT_EQ(lookup_as_another_program(), "tok-1");
  ASSERT_TRUE(sync_auth_token(context, app, std::nullopt, std::nullopt));
  EXPECT_EQ(lookup_as_another_program(), std::nullopt);
  ASSERT_TRUE(sync_auth_token(context, app, std::nullopt, std::nullopt));
  EXPECT_FALSE(auth_state(app).logged_in);
}

// Needs a session bus address where nothing listens, so every store call fails.
struct SecretServiceUnreachable : testing::StateFixture {
  void SetUp() override {
    if (!without_secret_service()) GTEST_SKIP() << "needs a session bus address where nothing listens";
    real = make_secret_service_store();
    context.credentials = real;
  }
  std::shared_ptr<CredentialStore> real;
};

// Each failure's message names the operation, while the bus's own error is kept as the root cause.
TEST_F(SecretServiceUnreachable, EveryOperationFailsWithItsContext) {
  auto read = read_auth_token(*real);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read auth-token from keychain");
  EXPECT_FALSE(read.error().root_cause().empty());
  auto stored = store_auth_token(*real, "tok");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "write auth-token to keychain");
  auto deleted = delete_auth_token(*real);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message(), "delete auth-token from keychain");
}

// A failed read at start-up means signed out. A later sign-in succeeds with a warning and holds
// the token in memory only, never in the file.
TEST_F(SecretServiceUnreachable, StartsSignedOutAndASignInIsKeptInMemory) {
  write_file(state_json, R"({"user_email":"a@b"})");
  LogCapture logs;
  auto app = load_app_data(context);
  EXPECT_EQ(app->token(), std::nullopt);
  EXPECT_EQ(logs.matching("couldn't read auth token from keychain; starting signed-out").size(), 1U);

  // The sign-in holds for this run, in memory only.
  auto r = sync_auth_token(context, *app, "tok", "c@d");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(app->token(), "tok");
  EXPECT_EQ(logs.matching("couldn't store auth token in keychain; keeping it in memory only").size(), 1U);
  EXPECT_EQ(read_file(state_json).value_or("").find("\"tok\""), std::string::npos) << "no token in the file";
}

}  // namespace
}  // namespace pv::viewer_app
