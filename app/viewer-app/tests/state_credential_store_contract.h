#pragma once
// What every CredentialStore must do, run against the fake and against the real Secret Service.
// A test binary includes this once and instantiates it with its own store factory.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pv/viewer_app/state/credential_store.h"

namespace pv::viewer_app::testing {

using StoreFactory = std::function<std::shared_ptr<CredentialStore>()>;

class CredentialStoreContract : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override {
    store = GetParam()();
    if (!store) GTEST_SKIP() << "no store to test in this environment";
    // A service of its own per test, so a real keyring's leftovers never interfere.
    service = "pv-test-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (char& c : service) {
      if (c == '/') c = '-';
    }
  }
  void TearDown() override {
    if (!store) return;
    for (const char* account : {"a", "b"}) {
      if (auto e = store->entry(service, account)) (void)(*e)->remove();
    }
  }
  std::unique_ptr<CredentialEntry> entry(const char* account) {
    auto e = store->entry(service, account);
    EXPECT_TRUE(e) << e.error().to_string();
    return e ? std::move(*e) : nullptr;
  }

  std::shared_ptr<CredentialStore> store;
  std::string service;
};

TEST_P(CredentialStoreContract, MissingEntryIsAnOutcomeNotAnError) {
  auto e = entry("a");
  ASSERT_TRUE(e);
  auto r = e->read();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, std::nullopt);
  // Removing what is not there succeeds, twice.
  EXPECT_TRUE(e->remove());
  EXPECT_TRUE(e->remove());
}

TEST_P(CredentialStoreContract, SecretsComeBackByteForByte) {
  const std::vector<std::string> secrets = {
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig",
      "caf\xc3\xa9 \xf0\x9f\x94\x91 \"quoted\" \\ new\nline",
      std::string("nul\0inside", 10),
      std::string(4096, 'k'),
      "x",
  };
  auto e = entry("a");
  ASSERT_TRUE(e);
  for (const auto& s : secrets) {
    ASSERT_TRUE(e->write(s));
    auto r = e->read();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, s);
  }
  // A second handle on the same names finds the same entry.
  auto again = entry("a");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->read().value(), "x");
  ASSERT_TRUE(again->remove());
  EXPECT_EQ(e->read().value(), std::nullopt);
}

TEST_P(CredentialStoreContract, EntriesAreNamedByServiceAndAccount) {
  auto a = entry("a");
  auto b = entry("b");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->write("secret-a"));
  ASSERT_TRUE(b->write("secret-b"));
  ASSERT_TRUE(a->remove());
  EXPECT_EQ(a->read().value(), std::nullopt);
  EXPECT_EQ(b->read().value(), "secret-b");
  auto other_service = store->entry(service + "-other", "b");
  ASSERT_TRUE(other_service);
  EXPECT_EQ((*other_service)->read().value(), std::nullopt);
}

TEST_P(CredentialStoreContract, NamesThatCannotFormAnEntryAreRefused) {
  EXPECT_FALSE(store->entry("", "a"));
  EXPECT_FALSE(store->entry(service, ""));
}

TEST_P(CredentialStoreContract, AuthTokenOperations) {
  ASSERT_TRUE(delete_auth_token(*store));
  EXPECT_EQ(read_auth_token(*store).value(), std::nullopt);
  ASSERT_TRUE(store_auth_token(*store, "tok-1"));
  EXPECT_EQ(read_auth_token(*store).value(), "tok-1");
  ASSERT_TRUE(store_auth_token(*store, "tok-2"));
  EXPECT_EQ(read_auth_token(*store).value(), "tok-2");
  // The empty text removes the entry instead of storing it.
  ASSERT_TRUE(store_auth_token(*store, ""));
  EXPECT_EQ(read_auth_token(*store).value(), std::nullopt);
  ASSERT_TRUE(store_auth_token(*store, "tok-3"));
  ASSERT_TRUE(delete_auth_token(*store));
  ASSERT_TRUE(delete_auth_token(*store));
  EXPECT_EQ(read_auth_token(*store).value(), std::nullopt);
}

}  // namespace pv::viewer_app::testing
