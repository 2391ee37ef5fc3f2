// The account commands through the dispatcher, against the stub conductor, the fake credential
// store and a private settings folder.

#include "pv/viewer_app/bridge/account_handlers.h"

#include <gtest/gtest.h>

#include "bridge_test_support.h"
#include "stub_conductor.h"

namespace pv::viewer_app::bridge {
namespace {

using pv::test::ScriptedResponse;
using pv::test::StubConductor;
using testing::ok_text;
using viewer_app::testing::read_file;
using viewer_app::testing::ScopedEnv;
using Op = FakeCredentialStore::Op;

const std::string kUser =
    R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","email":"Real@Example.com","email_verified":true,"is_admin":false,"default_org_id":null})";

// Each test starts its own stub conductor and points PV_CONDUCTOR_URL at it, so every account
// command in these tests reaches that stub.
class AccountCommandsTest : public testing::BridgeFixture {
 protected:
  // The stub is started and the variable set before the base fixture's SetUp runs, so whatever
  // that setup builds already sees the stub's address. A failed start stops SetUp with the stub's
  // error text.
  void SetUp() override {
    auto started = StubConductor::start();
    ASSERT_TRUE(started) << started.error().to_string();
    stub = std::move(*started);
    env.emplace("PV_CONDUCTOR_URL", stub->base_url());
    BridgeFixture::SetUp();
  }
  // The base fixture tears down first and the environment variable is restored last, so the
  // override stays in place for the whole base teardown.
  void TearDown() override {
    BridgeFixture::TearDown();
    env.reset();
  }
  // ok_text renders an answer as "ok <json>" or "err <text>", which is the shape every expected
  // string in these tests uses.
  std::string auth_state() { return ok_text(call("auth_state", "{}")); }

  std::unique_ptr<StubConductor> stub;
  // Optional so it can be filled only once the stub's address is known and undone in TearDown.
  std::optional<ScopedEnv> env;
};

// On a fresh fixture nothing is signed in. The conductor_url shown is the stub's address, taken
// from the environment override.
TEST_F(AccountCommandsTest, AuthStateReportsWhatIsHeldInMemory) {
  EXPECT_EQ(auth_state(),
            R"(ok {"logged_in":false,"email":null,"conductor_url":")" + stub->base_url() + R"(","token":null})");
}

// A token with an email signs in: the token goes to the credential store and to memory, and the
// email goes to state.json. An empty object then signs out and clears both.
TEST_F(AccountCommandsTest, SyncAuthTokenStoresThenSignsOut) {
  EXPECT_EQ(ok_text(call("sync_auth_token", R"({"token":"tok-9","email":"me@example.com"})")), "ok null");
  EXPECT_EQ(stored_token(), "tok-9");
  EXPECT_EQ(auth_state(), R"(ok {"logged_in":true,"email":"me@example.com","conductor_url":")" + stub->base_url() +
                              R"(","token":"tok-9"})");
  auto file = read_file(state_json);
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("me@example.com"), std::string::npos);
  EXPECT_EQ(file->find("tok-9"), std::string::npos) << "the token never goes to state.json";

  // Both keys absent means sign-out, not an error.
  EXPECT_EQ(ok_text(call("sync_auth_token", "{}")), "ok null");
  EXPECT_FALSE(stored_token().has_value());
  EXPECT_EQ(auth_state(),
            R"(ok {"logged_in":false,"email":null,"conductor_url":")" + stub->base_url() + R"(","token":null})");
}

// The sign-in holds for this run in memory only (the next start will not find it).
TEST_F(AccountCommandsTest, SyncAuthTokenWhoseStoreFailsKeepsTheTokenInMemory) {
  // The fake store refuses writes, yet the command still answers "ok null", so a store failure is
  // not passed back to the page.
  store->fail(Op::write, "keyring locked");
  EXPECT_EQ(ok_text(call("sync_auth_token", R"({"token":"tok","email":"e@x"})")), "ok null");
  EXPECT_EQ(auth_state(),
            R"(ok {"logged_in":true,"email":"e@x","conductor_url":")" + stub->base_url() + R"(","token":"tok"})");
  EXPECT_FALSE(stored_token().has_value());
  auto file = read_file(state_json);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find("tok"), std::string::npos) << "the token never goes to state.json";
}

TEST_F(AccountCommandsTest, SetConductorUrlPersistsAndReportsSaveFailures) {
  EXPECT_EQ(ok_text(call("set_conductor_url", R"({"url":"https://c.example.com//"})")), "ok null");
  auto file = read_file(state_json);
  ASSERT_TRUE(file);
  EXPECT_NE(file->find(R"("conductor_url": "https://c.example.com")"), std::string::npos) << *file;
  {
    // With the override removed, auth_state falls back to the saved address. While
    // PV_CONDUCTOR_URL is set, it wins over state.json.
    ScopedEnv unset("PV_CONDUCTOR_URL", std::nullopt);
    EXPECT_EQ(auth_state(),
              R"(ok {"logged_in":false,"email":null,"conductor_url":"https://c.example.com","token":null})");
  }
  // The settings folder's place is taken by a file: the save fails, with the failed step named.
  std::filesystem::remove_all(config);
  viewer_app::testing::write_file(config, "not a folder");
  auto out = call("set_conductor_url", R"({"url":"https://d.example.com"})");
  // The command answers with an error rather than "ok".
  ASSERT_FALSE(*out.answer);
  EXPECT_TRUE(out.answer->error().starts_with("failed to save state: ")) << out.answer->error();
}

// The email and password go to /auth/signup exactly as typed. The answer is the conductor's record
// unchanged, and no token is stored.
TEST_F(AccountCommandsTest, SignupAnswersTheUserRecordAndStoresNothing) {
  stub->push_response(ScriptedResponse::json(200, kUser));
  EXPECT_EQ(ok_text(call("signup", R"({"email":"real@example.com","password":"pw"})")), "ok " + kUser);
  ASSERT_EQ(stub->requests().size(), 1u);
  EXPECT_EQ(stub->requests()[0].target, "/auth/signup");
  EXPECT_EQ(stub->requests()[0].body, R"({"email":"real@example.com","password":"pw"})");
  EXPECT_FALSE(stored_token().has_value());
}

// The answer to login is only the "user" part of the conductor's reply. The token is stored, and
// the other fields of the reply are not part of the answer.
TEST_F(AccountCommandsTest, LoginStoresTheTokenAndLogoutClearsIt) {
  stub->push_response(
      ScriptedResponse::json(200, R"({"token":"tok-1","expires_at":"2026-12-12T18:00:00Z","user":)" + kUser + "}"));
  EXPECT_EQ(ok_text(call("login", R"({"email":"real@example.com","password":"pw"})")), "ok " + kUser);
  EXPECT_EQ(stored_token(), "tok-1");
  EXPECT_EQ(auth_state(), R"(ok {"logged_in":true,"email":"Real@Example.com","conductor_url":")" + stub->base_url() +
                              R"(","token":"tok-1"})");

  // Logout sends the held token as "Bearer tok-1" to /auth/logout. After the 204 reply, the store
  // and memory are both empty.
  stub->push_response(ScriptedResponse::answer(204));
  EXPECT_EQ(ok_text(call("logout", "{}")), "ok null");
  EXPECT_FALSE(stored_token().has_value());
  ASSERT_EQ(stub->requests().size(), 2u);
  EXPECT_EQ(stub->requests()[1].target, "/auth/logout");
  EXPECT_EQ(stub->requests()[1].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(auth_state(),
            R"(ok {"logged_in":false,"email":null,"conductor_url":")" + stub->base_url() + R"(","token":null})");
}

// A refusal becomes "err <status> <reason>: <error field>". For example, 401 with "invalid
// credentials" gives "err 401 Unauthorized: invalid credentials". Neither refusal stores a token.
TEST_F(AccountCommandsTest, ConductorRefusalsBecomeTheCommandsErrorText) {
  stub->push_response(ScriptedResponse::json(401, R"({"error":"invalid credentials"})"));
  EXPECT_EQ(ok_text(call("login", R"({"email":"a","password":"b"})")), "err 401 Unauthorized: invalid credentials");
  stub->push_response(ScriptedResponse::json(409, R"({"error":"email taken"})"));
  EXPECT_EQ(ok_text(call("signup", R"({"email":"a","password":"b"})")), "err 409 Conflict: email taken");
  EXPECT_FALSE(stored_token().has_value());
  // A conductor address the transport rule refuses.
  ScopedEnv plain_http("PV_CONDUCTOR_URL", "http://conductor.example.com");
  auto out = call("login", R"({"email":"a","password":"b"})");
  ASSERT_FALSE(*out.answer);
  EXPECT_TRUE(out.answer->error().starts_with("transport: ")) << out.answer->error();
}

// The adapter is checked without the dispatcher. It reads the conductor address, holds the token
// and saves the email through one StateContext and AppData.
TEST(AppAccountStoreTest, AdaptsAppDataForTheConductorOperations) {
  viewer_app::testing::TempDir root;
  auto store = std::make_shared<FakeCredentialStore>();
  StateContext context{[dir = root.path()]() -> Result<std::filesystem::path> { return dir; }, store};
  ScopedEnv no_override("PV_CONDUCTOR_URL", std::nullopt);
  // The first Persisted field is the saved conductor address, and the other two start empty. With
  // no override, that address is what resolve_conductor_url returns.
  auto app = std::make_shared<AppData>(std::nullopt, Persisted{"https://stored.example", std::nullopt, std::nullopt});
  AppAccountStore adapter(context, app);
  EXPECT_EQ(adapter.resolve_conductor_url(), "https://stored.example");
  EXPECT_FALSE(adapter.current_auth_token().has_value());
  // One call sets the token in memory, the email in the persisted record, and the secret in the
  // store under credential_service and auth_token_account.
  ASSERT_TRUE(adapter.set_auth_token("t", "e@x"));
  EXPECT_EQ(adapter.current_auth_token(), "t");
  EXPECT_EQ(app->persisted().user_email, "e@x");
  EXPECT_EQ(store->secret(credential_service, auth_token_account), "t");
}

}  // namespace
}  // namespace pv::viewer_app::bridge
