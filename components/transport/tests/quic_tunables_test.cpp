/*
 * Checks how transport timing settings are read from the environment. parse_secs accepts a
 * trimmed, optionally plus-signed ASCII decimal from 1 to 2^64−1. env_secs uses that parser and
 * falls back to a default, warning on stderr only when a value is present but unusable.
 * quic_transport_config combines the keep-alive and idle-timeout variables with fixed QUIC
 * settings. idle_timeout_ms saturates at the largest QUIC varint. ScopedEnv from
 * quic_test_support.h sets or clears each variable and restores it when the scope ends.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "pv/transport/pinning.h"
#include "pv/transport/tunables.h"
#include "quic_test_support.h"

namespace pv::transport {
namespace {

using testing::ScopedEnv;

TEST(QuicTunables, ParseSecsAcceptsTrimmedDecimalAndRejectsEverythingElse) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  };
  // Trimming covers ASCII and Unicode White_Space, one leading '+' is allowed, and only ASCII
  // digits count. Zero, a sign with no digits, inner blanks and anything above
  // 18446744073709551615 give nullopt.
  const Case cases[] = {
      {"20", 20},
      {"  20  ", 20},
      {"+20", 20},
      {"\t\n20\r\v\f", 20},
      {"\u00a020\u3000", 20},  // non-ASCII White_Space is trimmed too
      {"18446744073709551615", UINT64_MAX},
      {"00020", 20},
      {"1", 1},
      {"20s", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"18446744073709551616", std::nullopt},  // 2^64
      {"99999999999999999999", std::nullopt},
      {"2 0", std::nullopt},
      {"++20", std::nullopt},
      {"\u0662\u0660", std::nullopt},  // other scripts' digits are not digits here
  };
  for (const auto& c : cases) EXPECT_EQ(parse_secs(c.text), c.want) << "text: [" << c.text << "]";
}

TEST(QuicTunables, EnvSecsDefaultsSilentlyWhenAbsentAndWarnsOnInvalidValue) {
  {
    ScopedEnv env("PV_TEST_SECS", std::nullopt);
    ::testing::internal::CaptureStderr();
    // An absent variable is not an error: the default comes back and nothing is written to stderr.
    EXPECT_EQ(env_secs("PV_TEST_SECS", 7), 7u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  {
    ScopedEnv env("PV_TEST_SECS", " 20 ");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(env_secs("PV_TEST_SECS", 7), 20u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  {
    ScopedEnv env("PV_TEST_SECS", "\xff\xfe");  // not UTF-8: the default without a message
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(env_secs("PV_TEST_SECS", 7), 7u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  {
    // Only a present, valid UTF-8 value that fails parse_secs warns. The warning shows the key,
    // the raw value in quotes with its blanks, and the default.
    ScopedEnv env("PV_TEST_SECS", " 20s ");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(env_secs("PV_TEST_SECS", 7), 7u);
    auto out = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("WARN pellwick_transport: invalid value; using default key=PV_TEST_SECS value=\" 20s \" "
                       "default_secs=7"),
              std::string::npos)
        << out;
  }
}

TEST(QuicTunables, TransportConfigHoldsTheSettingsTable) {
  ScopedEnv keep(keep_alive_variable, std::nullopt);
  ScopedEnv idle(idle_timeout_variable, std::nullopt);
  // With both variables cleared, every field takes its built-in value.
  auto cfg = quic_transport_config();
  EXPECT_EQ(cfg->keep_alive_secs, 3u);
  EXPECT_EQ(cfg->max_idle_timeout_ms, 15'000u);
  EXPECT_EQ(cfg->max_concurrent_bidi_streams, 100u);
  EXPECT_EQ(cfg->max_concurrent_uni_streams, 100u);
  EXPECT_EQ(cfg->stream_receive_window, 1'250'000u);
  // 2^62−1 is the largest value a QUIC variable-length integer can carry.
  EXPECT_EQ(cfg->receive_window, (std::uint64_t{1} << 62) - 1);
  EXPECT_EQ(cfg->send_window, 10'000'000u);
  EXPECT_EQ(cfg->initial_rtt, std::chrono::milliseconds(333));
  EXPECT_EQ(cfg->max_udp_payload_size, 1452u);
  EXPECT_TRUE(cfg->mtu_discovery);
  EXPECT_TRUE(cfg->cubic);
  // Conversions: 3 s × 1,000,000,000 = 3,000,000,000 ns, and 15,000 ms × 1,000,000 =
  // 15,000,000,000 ns.
  EXPECT_EQ(cfg->keep_alive_ns(), 3'000'000'000u);
  EXPECT_EQ(cfg->max_idle_timeout_ns(), 15'000'000'000u);

  // The second pair of ScopedEnv objects overrides the first; destruction in reverse order
  // restores the cleared state. "+40" is accepted by parse_secs and becomes 40,000 ms.
  ScopedEnv keep2(keep_alive_variable, "1");
  ScopedEnv idle2(idle_timeout_variable, "+40");
  auto changed = quic_transport_config();
  EXPECT_EQ(changed->keep_alive_secs, 1u);
  EXPECT_EQ(changed->max_idle_timeout_ms, 40'000u);
}

TEST(QuicTunables, IdleTimeoutSaturatesInsteadOfOverflowing) {
  constexpr std::uint64_t max_varint = (std::uint64_t{1} << 62) - 1;
  EXPECT_EQ(idle_timeout_ms(15), 15'000u);
  // 2^62−1 = 4,611,686,018,427,387,903; 4,611,686,018,427,387 × 1000 = …387,000, which is below
  // it, while …388 × 1000 = …388,000 is above it, so that input is clamped.
  EXPECT_EQ(idle_timeout_ms(4'611'686'018'427'387), 4'611'686'018'427'387'000u);  // still fits
  EXPECT_EQ(idle_timeout_ms(4'611'686'018'427'388), max_varint);                  // would exceed 2^62-1
  EXPECT_EQ(idle_timeout_ms(UINT64_MAX), max_varint);                             // would wrap around 2^64

  // The largest accepted seconds value saturates instead of wrapping. The nanosecond figure is
  // then capped at 2^62 rather than multiplied by a million.
  ScopedEnv idle(idle_timeout_variable, "18446744073709551615");
  auto cfg = quic_transport_config();
  EXPECT_EQ(cfg->max_idle_timeout_ms, max_varint);
  // ngtcp2 adds the timeout to timestamps: the value it gets stays far from wrapping.
  EXPECT_EQ(cfg->max_idle_timeout_ns(), std::uint64_t{1} << 62);
}

TEST(QuicTunables, AnInvalidValueWarnsTwicePerEndpoint) {
  ScopedEnv keep(keep_alive_variable, "-5");
  ScopedEnv idle(idle_timeout_variable, std::nullopt);
  boost::asio::io_context io;
  ::testing::internal::CaptureStderr();
  {
    auto ep = peer_endpoint_pinned(io.get_executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, Fingerprint{});
    ASSERT_TRUE(ep) << ep.error().to_string();
  }
  auto out = ::testing::internal::GetCapturedStderr();
  std::size_t count = 0;
  // The first search needs the full warning fields; later ones only need the key, so any further
  // warning for this variable also counts.
  for (auto pos = out.find("key=PV_KEEP_ALIVE_SECS value=\"-5\" default_secs=3"); pos != std::string::npos;
       pos = out.find("key=PV_KEEP_ALIVE_SECS", pos + 1)) {
    ++count;
  }
  // Building one endpoint must print the keep-alive warning exactly twice.
  EXPECT_EQ(count, 2u) << out;
  // The endpoint was destroyed at the end of the inner scope, so the context must run out of work
  // and stop well within five seconds.
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace pv::transport
