/*
 * Tests how load_app_data builds the starting state from the state.json file in the fixture's
 * private config folder and from the fake credential store. Settings come from the file and the
 * token from the store, but a token still found in the file replaces the stored one, is moved into
 * the store and is removed from the file by a rewrite. Each failing step (store write, file
 * rewrite, store read, unparsable file) is logged and the app still starts. LogCapture is created
 * before load_app_data because it only sees lines logged after its construction.
 */
#include <gtest/gtest.h>

#include "pv/viewer_app/state/app_data.h"
#include "state_test_support.h"

namespace pv::viewer_app {
namespace {

using Op = FakeCredentialStore::Op;
using testing::LogCapture;
using testing::read_file;
using testing::StateFixture;
using testing::write_file;

// Tests match these as substrings, so the logged lines may carry more fields such as error=....
constexpr const char* kMigrated = "INFO viewer_app_lib::state: migrated auth token from state.json to OS keychain";
constexpr const char* kMigrationFailed =
    "WARN viewer_app_lib::state: couldn't migrate auth token into keychain; keeping it in memory only";
constexpr const char* kRewriteFailed = "WARN viewer_app_lib::state: failed to rewrite state.json post-migration";
constexpr const char* kReadFailed = "WARN viewer_app_lib: couldn't read auth token from keychain; starting signed-out";

// The exact layout matters: after a migration, the rewritten file must equal kFileWithoutToken
// byte for byte. The save therefore writes two-space indentation in this key order, with no
// trailing newline.
const std::string kFileWithToken =
    "{\n  \"conductor_url\": \"https://c.example\",\n  \"auth_token\": \"file-token\",\n  \"user_email\": \"ann@x\"\n}";
const std::string kFileWithoutToken = "{\n  \"conductor_url\": \"https://c.example\",\n  \"user_email\": \"ann@x\"\n}";

using LoadAppData = StateFixture;

// With no state.json, loading must neither log nor create the file.
TEST_F(LoadAppData, FirstRunStartsSignedOutWithEmptySettingsAndWritesNothing) {
  LogCapture logs;
  auto app = load_app_data(context);
  EXPECT_EQ(app->token(), std::nullopt);
  EXPECT_EQ(app->persisted(), Persisted{});
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_FALSE(std::filesystem::exists(state_json));
}

// The store token is used as is, with no write back and no rewrite of the file.
TEST_F(LoadAppData, TokenComesFromTheCredentialStoreAndSettingsFromTheFile) {
  write_file(state_json, kFileWithoutToken);
  store->put(credential_service, auth_token_account, "store-token");
  auto app = load_app_data(context);
  EXPECT_EQ(app->token(), "store-token");
  EXPECT_EQ(app->persisted(), (Persisted{"https://c.example", std::nullopt, "ann@x"}));
  EXPECT_EQ(store->calls(Op::write), 0);
  EXPECT_EQ(read_file(state_json), kFileWithoutToken);
}

// The file's token wins over the older store entry and overwrites it.
TEST_F(LoadAppData, TokenInTheFileMovesIntoTheStoreAndLeavesTheFile) {
  write_file(state_json, kFileWithToken);
  store->put(credential_service, auth_token_account, "older-store-token");
  LogCapture logs;
  auto app = load_app_data(context);
  EXPECT_EQ(stored_token(), "file-token");
  EXPECT_EQ(app->token(), "file-token");
  EXPECT_EQ(app->persisted().auth_token, std::nullopt);
  EXPECT_EQ(read_file(state_json), kFileWithoutToken);
  EXPECT_EQ(logs.matching(kMigrated).size(), 1U);
}

// The store refuses the token: it is used for this run from memory, and the file loses it all the
// same, so it never stays on disk in the clear.
TEST_F(LoadAppData, StoreRefusingTheMigratedTokenKeepsItInMemoryOnly) {
  write_file(state_json, kFileWithToken);
  store->fail(Op::write, "keyring is locked");
  LogCapture logs;
  auto app = load_app_data(context);
  EXPECT_EQ(app->token(), "file-token");
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_EQ(app->persisted().auth_token, std::nullopt);
  EXPECT_EQ(read_file(state_json), kFileWithoutToken);
  auto warned = logs.matching(kMigrationFailed);
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_NE(warned[0].find("error=write auth-token to keychain"), std::string::npos) << warned[0];
  EXPECT_TRUE(logs.matching("migrated auth token").empty());
}

TEST_F(LoadAppData, RewriteFailureAfterMigrationIsLoggedAndMemoryStaysWithoutToken) {
  write_file(state_json, kFileWithToken);
  // A directory at state.json.tmp makes the save fail after the token has already reached the
  // store.
  std::filesystem::create_directories(state_tmp);  // the save cannot write its temporary file
  LogCapture logs;
  auto app = load_app_data(context);
  EXPECT_EQ(app->token(), "file-token");
  EXPECT_EQ(stored_token(), "file-token");
  EXPECT_EQ(app->persisted().auth_token, std::nullopt);
  auto warned = logs.matching(kRewriteFailed);
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_NE(warned[0].find("error=write " + state_tmp.string()), std::string::npos) << warned[0];
}

// An empty file token counts as a sign-out: the stored token is deleted too. The rewrite fills the
// missing settings with null.
TEST_F(LoadAppData, EmptyTokenInTheFileSignsOut) {
  write_file(state_json, R"({"auth_token":""})");
  store->put(credential_service, auth_token_account, "store-token");
  auto app = load_app_data(context);
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_EQ(app->token(), std::nullopt);
  EXPECT_EQ(read_file(state_json), "{\n  \"conductor_url\": null,\n  \"user_email\": null\n}");
}

// A failed store read still leaves the settings from the file.
TEST_F(LoadAppData, UnusableStoreStartsSignedOutWithTheWarning) {
  write_file(state_json, kFileWithoutToken);
  store->fail(Op::read, "no session bus");
  LogCapture logs;
  auto app = load_app_data(context);
  EXPECT_EQ(app->token(), std::nullopt);
  EXPECT_EQ(app->persisted().user_email, "ann@x");
  auto warned = logs.matching(kReadFailed);
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_NE(warned[0].find("error=read auth-token from keychain"), std::string::npos) << warned[0];
}

// An empty stored secret is read the same as no entry.
TEST_F(LoadAppData, EmptySecretInTheStoreCountsAsSignedOut) {
  store->put(credential_service, auth_token_account, "");
  EXPECT_EQ(load_app_data(context)->token(), std::nullopt);
}

// A JSON array is not a usable state object, so the settings reset to defaults. The file is left
// as it was, and the store's token is still used.
TEST_F(LoadAppData, UnreadableFileStartsFreshAndTheStoreStillCounts) {
  write_file(state_json, "[1,2,3,4]");
  store->put(credential_service, auth_token_account, "store-token");
  LogCapture logs;
  auto app = load_app_data(context);
  EXPECT_EQ(app->persisted(), Persisted{});
  EXPECT_EQ(app->token(), "store-token");
  EXPECT_EQ(logs.matching("couldn't load persisted state; starting fresh").size(), 1U);
  EXPECT_EQ(read_file(state_json), "[1,2,3,4]");
}

}  // namespace
}  // namespace pv::viewer_app
