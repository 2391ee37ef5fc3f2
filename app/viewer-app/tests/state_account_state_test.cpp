/*
 * Exercises the account commands sync_auth_token, set_conductor_url, resolve_conductor_url and
 * auth_state against a fixture that gives each test a temporary configuration folder and a fake
 * credential store. A change can land in three places, and each test checks them separately: the
 * store through stored_token, the AppData in memory, and the state.json text through read_file.
 * The file text is compared byte for byte with file_with, so key order and layout matter. Store
 * failures are switched on and off per operation on the fake, and warnings are read back through
 * LogCapture.
 */
#include <gtest/gtest.h>

#include "pv/viewer_app/state/account_state.h"
#include "state_test_support.h"

namespace pv::viewer_app {
namespace {

using Op = FakeCredentialStore::Op;
using testing::read_file;
using testing::ScopedEnv;
using testing::StateFixture;

// Builds the exact text save writes: two-space indent, conductor_url before user_email, no
// auth_token key and no final line break, with a null pointer written as the literal null;
// file_with(nullptr, "a") gives {\n  "conductor_url": null,\n  "user_email": "a"\n}.
std::string file_with(const char* url, const char* email) {
  // Quotes are added but nothing is escaped, so only texts without quotes, backslashes or control
  // characters give valid expectations.
  auto q = [](const char* t) { return t == nullptr ? std::string("null") : "\"" + std::string(t) + "\""; };
  return "{\n  \"conductor_url\": " + q(url) + ",\n  \"user_email\": " + q(email) + "\n}";
}

// A fresh AppData per test, while StateFixture supplies context, store and the state_json and
// state_tmp paths.
struct AccountCommands : StateFixture {
  AppData app;
  // Serialised so a test pins the exact key order logged_in, email, conductor_url, token.
  std::string auth_state_json() { return json::to_json(auth_state(app)); }
};

// The token reaches the store and memory but not the file, which records only the email; the
// file's conductor_url is null while auth_state reports the built-in address because nothing is
// stored.
TEST_F(AccountCommands, SyncStoresTheTokenEverywhereButTheFile) {
  ASSERT_TRUE(sync_auth_token(context, app, "tok-1", "ann@example.com"));
  EXPECT_EQ(stored_token(), "tok-1");
  EXPECT_EQ(read_file(state_json), file_with(nullptr, "ann@example.com"));
  EXPECT_EQ(auth_state_json(), R"({"logged_in":true,"email":"ann@example.com","conductor_url":")" +
                                   std::string(builtin_conductor_url()) + R"(","token":"tok-1"})");
}

// The email argument replaces the recorded one outright, so nullopt clears it rather than keeping
// the earlier address.
TEST_F(AccountCommands, TokenWithoutEmailClearsTheRecordedEmail) {
  ASSERT_TRUE(sync_auth_token(context, app, "tok-1", "ann@example.com"));
  ASSERT_TRUE(sync_auth_token(context, app, "tok-2", std::nullopt));
  EXPECT_EQ(stored_token(), "tok-2");
  EXPECT_EQ(read_file(state_json), file_with(nullptr, nullptr));
  auto view = auth_state(app);
  EXPECT_TRUE(view.logged_in);
  EXPECT_EQ(view.email, std::nullopt);
}

// The second pass starts already signed out, so deleting an entry that is no longer there must
// also succeed.
TEST_F(AccountCommands, SignOutClearsAllThreeAndSucceedsTwice) {
  ASSERT_TRUE(sync_auth_token(context, app, "tok-1", "ann@example.com"));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(sync_auth_token(context, app, std::nullopt, std::nullopt));
    EXPECT_EQ(stored_token(), std::nullopt);
    EXPECT_EQ(read_file(state_json), file_with(nullptr, nullptr));
    EXPECT_EQ(auth_state_json(), R"({"logged_in":false,"email":null,"conductor_url":")" +
                                     std::string(builtin_conductor_url()) + R"(","token":null})");
  }
}

// An empty token counts as no token: the stored entry is deleted and logged_in turns false even
// though an email is passed.
TEST_F(AccountCommands, EmptyTokenCountsAsSignedOut) {
  ASSERT_TRUE(sync_auth_token(context, app, "tok-1", "ann@example.com"));
  ASSERT_TRUE(sync_auth_token(context, app, "", "ann@example.com"));
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_EQ(current_auth_token(app), std::nullopt);
  auto view = auth_state(app);
  EXPECT_FALSE(view.logged_in);
  EXPECT_EQ(view.token, std::nullopt);
}

// A store that refuses (locked, gone, not answering within its bound) does not undo a sign-in or a
// sign-out: the change holds in memory and in the settings, never as a token in the file, and a
// warning names the store's error.
TEST_F(AccountCommands, StoreFailureKeepsTheChangeInMemoryWithAWarning) {
  // Each case pairs the failing store operation with the token to sync, the token expected in
  // memory afterwards, and the warning text and error context expected in the log line.
  struct Case {
    Op op;
    std::optional<std::string> token;
    std::optional<std::string> in_memory;
    std::string warning;
    std::string error;
  };
  // Building an entry or writing it fails on sign-in; both a nullopt and an empty token go through
  // delete, so removal failures cover both.
  const std::vector<Case> cases = {
      {Op::build, "tok-new", "tok-new", "couldn't store auth token in keychain; keeping it in memory only",
       "build keyring entry for auth-token"},
      {Op::write, "tok-new", "tok-new", "couldn't store auth token in keychain; keeping it in memory only",
       "write auth-token to keychain"},
      {Op::remove, std::nullopt, std::nullopt, "couldn't delete auth token from keychain; signed out in memory only",
       "delete auth-token from keychain"},
      {Op::remove, "", std::nullopt, "couldn't delete auth token from keychain; signed out in memory only",
       "delete auth-token from keychain"},
  };
  for (const auto& c : cases) {
    // The sign-in runs with the store working, so the store holds tok-1 before the failure is
    // armed.
    ASSERT_TRUE(sync_auth_token(context, app, "tok-1", "ann@example.com"));
    store->fail(c.op, "the keyring said no");
    // Created after the sign-in so only lines from the failing sync are captured.
    testing::LogCapture log;
    auto r = sync_auth_token(context, app, c.token, "bob@example.com");
    // The failure is disarmed straight after the call, so the next pass's sign-in goes through.
    store->succeed(c.op);
    EXPECT_TRUE(r) << r.error().to_string();
    // The failed write or delete left the store's tok-1 in place while memory moved on.
    EXPECT_EQ(stored_token(), "tok-1") << "the store kept what it had";
    EXPECT_EQ(app.token(), c.in_memory);
    EXPECT_EQ(auth_state(app).token, c.in_memory);
    EXPECT_EQ(app.persisted().user_email, "bob@example.com");
    EXPECT_EQ(read_file(state_json), file_with(nullptr, "bob@example.com")) << "no token in the file";
    // Exactly one matching line, and it must carry both the store step's context and the WARN
    // level.
    const auto warned = log.matching(c.warning);
    ASSERT_EQ(warned.size(), 1u) << c.warning;
    EXPECT_NE(warned[0].find(c.error), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];
  }
}

// A folder at the temporary file's path makes the save's write step fail; the store and memory
// were updated before the save, so they keep the new token and email despite the error.
TEST_F(AccountCommands, SaveFailureKeepsTheChangesMadeBeforeIt) {
  std::filesystem::create_directories(state_tmp);
  auto r = sync_auth_token(context, app, "tok-1", "ann@example.com");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "failed to save state: write " + state_tmp.string());
  EXPECT_EQ(stored_token(), "tok-1");
  EXPECT_EQ(app.token(), "tok-1");
  EXPECT_EQ(app.persisted().user_email, "ann@example.com");

  auto u = set_conductor_url(context, app, "https://c.example/");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().to_string(), "failed to save state: write " + state_tmp.string());
  EXPECT_EQ(app.persisted().conductor_url, "https://c.example");
}

// An auth_token already sitting in the settings record is cleared when a token is synced, and it
// never appears in the file.
TEST_F(AccountCommands, TokenLeftInTheSettingsIsDroppedAtTheNextSignIn) {
  app.update_persisted([](Persisted& p) { p.auth_token = "left-behind"; });
  ASSERT_TRUE(sync_auth_token(context, app, "tok-1", std::nullopt));
  EXPECT_EQ(app.persisted().auth_token, std::nullopt);
  EXPECT_EQ(read_file(state_json), file_with(nullptr, nullptr));
}

TEST_F(AccountCommands, SetConductorUrlStoresWithoutTrailingSlashes) {
  struct Case {
    const char* url;
    std::optional<std::string> stored;  // nullopt: refused with "URL is empty"
  };
  const std::vector<Case> cases = {
      {"https://c.example", "https://c.example"},
      {"https://c.example/", "https://c.example"},
      {"https://c.example///", "https://c.example"},
      {"https://c.example/x/ ", "https://c.example/x/ "},
      {" ", " "},
      {"not a url", "not a url"},
      {"/", std::nullopt},
      {"//", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // Resets to a known address each pass so the refused cases can show that memory and file were
    // left unchanged.
    ASSERT_TRUE(set_conductor_url(context, app, "https://before"));
    auto r = set_conductor_url(context, app, c.url);
    if (c.stored) {
      ASSERT_TRUE(r) << c.url;
      EXPECT_EQ(app.persisted().conductor_url, c.stored) << c.url;
      EXPECT_EQ(read_file(state_json), file_with(c.stored->c_str(), nullptr)) << c.url;
      EXPECT_EQ(resolve_conductor_url(app), *c.stored) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().to_string(), "URL is empty");
      EXPECT_EQ(app.persisted().conductor_url, "https://before");
      EXPECT_EQ(read_file(state_json), file_with("https://before", nullptr));
    }
  }
}

// PV_CONDUCTOR_URL wins whenever it is set to usable text, and only its trailing slashes are
// dropped: "///" yields "" here rather than an error. A stored address is returned exactly as
// stored, slash included, and the built-in one is used when neither applies. Empty, blank-only
// (including the non-ASCII blanks case) and non-UTF-8 environment values are skipped and fall
// through to the next layer. A value with text after a leading blank is used untrimmed.
TEST_F(AccountCommands, ResolveConductorUrlLayers) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::optional<std::string> stored;
    std::string expected;
  };
  const std::string builtin = "https://built.in";
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, std::nullopt, builtin},
      {"stored kept as stored", std::nullopt, "https://s.example/", "https://s.example/"},
      {"environment wins", "https://e.example", "https://s.example", "https://e.example"},
      {"trailing slashes dropped", "https://e.example//", "https://s.example", "https://e.example"},
      {"only slashes gives empty", "///", "https://s.example", ""},
      {"trailing space kept with its slash", " https://e.example/ ", std::nullopt, " https://e.example/ "},
      {"empty ignored", "", "https://s.example", "https://s.example"},
      {"blanks ignored", "  \t\n", std::nullopt, builtin},
      {"unicode blanks ignored", "\xc2\xa0\xe3\x80\x80\xe2\x80\xa8\xc2\x85", std::nullopt, builtin},
      {"not UTF-8 ignored", "https://e.example/\xff", "https://s.example", "https://s.example"},
      {"unicode blank then text used untrimmed", "\xc2\xa0x/", std::nullopt, "\xc2\xa0x"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("PV_CONDUCTOR_URL", c.env);
    // The record holds only a stored conductor_url, with no token and no email.
    AppData a(std::nullopt, Persisted{c.stored, std::nullopt, std::nullopt});
    EXPECT_EQ(resolve_conductor_url(a, builtin), c.expected) << c.name;
  }
}

// The stored address goes to the file as given, but auth_state reports the environment value with
// its trailing slash dropped.
TEST_F(AccountCommands, EnvironmentOverrideWinsOverAStoredAddress) {
  ScopedEnv env("PV_CONDUCTOR_URL", "https://e.example/");
  ASSERT_TRUE(set_conductor_url(context, app, "https://s.example"));
  EXPECT_EQ(read_file(state_json), file_with("https://s.example", nullptr));
  EXPECT_EQ(auth_state(app).conductor_url, "https://e.example");
}

TEST(BuiltinConductorUrl, IsAnHttpsOriginWithoutTrailingSlash) {
  EXPECT_EQ(builtin_conductor_url(), PV_BUILTIN_CONDUCTOR_URL);
  EXPECT_TRUE(builtin_conductor_url().starts_with("https://"));
  EXPECT_FALSE(builtin_conductor_url().ends_with("/"));
}

}  // namespace
}  // namespace pv::viewer_app
