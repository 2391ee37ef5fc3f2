// A locked keyring that nobody unlocks: the real gnome-keyring on a private bus and a virtual
// display (run through shell_run_desktop.sh), where the unlock prompt appears and is never
// answered, as on a fresh desktop, a kiosk or under automation. Every credential-store call ends
// within its bound; the sign-in is kept in memory with a warning, the saved-host commands fail.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <future>

#include "plugins_test_support.h"
#include "pv/json/parse.h"
#include "pv/viewer_app/bridge/async_runtime.h"
#include "pv/viewer_app/plugins/saved_host_passwords.h"
#include "pv/viewer_app/state/account_state.h"
#include "pv/viewer_app/state/app_data.h"
#include "state_test_support.h"

namespace pv::viewer_app {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A call may take the bound, the cancellation's grace and a loaded machine's slack, never more.
constexpr auto kAnswerLimit = credential_call_bound + 10s;

// Locks the default collection (the login keyring) the way a screen lock or a logout would.
void lock_the_keyring() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error != nullptr ? error->message : "");
  SecretCollection* login =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(login, nullptr) << (error != nullptr ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, login);
  const gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  EXPECT_EQ(locked, 1) << (error != nullptr ? error->message : "");
  EXPECT_TRUE(secret_collection_get_locked(login));
  g_object_unref(login);
  g_object_unref(service);
}

class LockedKeyring : public testing::StateFixture {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      GTEST_SKIP() << "needs shell_run_desktop.sh (a private bus with gnome-keyring and a display)";
    }
    context.credentials = real;
    // A saved host stored while the keyring was open, so reading it later needs the unlock.
    ASSERT_EQ(*call("saved_host_password_set", R"({"key":"123456789","password":"p1"})"), "null");
    ASSERT_NO_FATAL_FAILURE(lock_the_keyring());
  }
  void TearDown() override { runtime.shutdown(); }

  bridge::Answer call(std::string command, const std::string& args) {
    return plugins::testing::call_saved_host_command(commands, std::move(command), args, kAnswerLimit);
  }

  std::shared_ptr<CredentialStore> real = make_secret_service_store();
  bridge::AsyncRuntime runtime;
  plugins::SavedHostPasswords commands{real, runtime};
};

TEST_F(LockedKeyring, SignInIsKeptInMemoryWithAWarningWithinTheBound) {
  AppData app;
  testing::LogCapture log;
  const auto start = Clock::now();
  auto synced =
      std::async(std::launch::async, [&] { return sync_auth_token(context, app, "tok-1", "ann@example.com"); });
  ASSERT_EQ(synced.wait_for(kAnswerLimit), std::future_status::ready) << "sync_auth_token hung on the locked keyring";
  const auto took = Clock::now() - start;
  auto r = synced.get();
  EXPECT_TRUE(r) << r.error().to_string();
  EXPECT_GE(took, credential_call_bound - 100ms) << "the store answered at once: was the unlock prompt shown?";

  const auto state = auth_state(app);
  EXPECT_TRUE(state.logged_in);
  EXPECT_EQ(state.token, "tok-1");
  EXPECT_EQ(state.email, "ann@example.com");
  EXPECT_EQ(testing::read_file(state_json).value_or("").find("tok-1"), std::string::npos) << "no token in the file";
  const auto warned = log.matching("couldn't store auth token in keychain; keeping it in memory only");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("write auth-token to keychain: the Secret Service did not answer within 5 s"),
            std::string::npos)
      << warned[0];
}

// One call each (and a process each): after the dismissed prompt the daemon may be gone, which
// would make the next call fail at once for another reason.
TEST_F(LockedKeyring, SavedHostPasswordSetFailsWithTheStoresError) {
  const auto start = Clock::now();
  auto set = call("saved_host_password_set", R"({"key":"987654321","password":"p2"})");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(),
            "write saved-host password to keychain: the Secret Service did not answer within 5 s (is the keyring "
            "locked?)");
  EXPECT_GE(Clock::now() - start, credential_call_bound - 100ms);
}

TEST_F(LockedKeyring, SavedHostPasswordGetFailsWithTheStoresError) {
  auto get = call("saved_host_password_get", R"({"key":"123456789"})");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error(),
            "read saved-host password from keychain: the Secret Service did not answer within 5 s (is the keyring "
            "locked?)");
}

}  // namespace
}  // namespace pv::viewer_app
