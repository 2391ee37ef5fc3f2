// The session runner against a scripted attempt, a manual clock and, for ticket refreshes, the
// stub conductor: the back-off schedule, the budget and its clock rules, terminal errors, relay
// resolution, the refresh and the input drain.

#include "pv/viewer_app/sessions/session_runner.h"

#include <gtest/gtest.h>

#include <future>

#include "conductor_answers.h"
#include "pv/viewer_app/state/app_data.h"
#include "sessions_test_support.h"
#include "stub_conductor.h"

namespace pv::viewer_app::sessions {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using testing::AttemptStep;
using testing::ScriptedAttempt;
using testing::status_events;
using testing::statuses;
using viewer_app::testing::LogCapture;

using testing::kDevice;
using testing::kOrg;
// A well-formed hex fingerprint of 64 characters; each pair of characters gives the byte 0xAA.
const std::string kFingerprintHex(64, 'a');

// A resolved code session: the relay address, no relay description, an optional fingerprint (valid
// by default) and join code 123456789 with password "pw". With no description, its status events
// carry no relay name.
conductor::ResolvedConnect code_session(std::string relay_addr = "127.0.0.1:7000",
                                        std::optional<std::string> fingerprint = kFingerprintHex) {
  conductor::JoinCode join{*proto::parse_session_code("123456789"), std::string("pw"), std::nullopt, std::nullopt};
  return conductor::ResolvedConnect{std::move(relay_addr), std::nullopt, std::move(fingerprint), join, std::nullopt};
}

// Connect arguments that match code_session's default relay, code and fingerprint.
conductor::ConnectArgs code_args() {
  return conductor::ConnectArgs(conductor::connect_args::Code{"127.0.0.1:7000", "123456789", std::nullopt,
                                                              std::nullopt, std::nullopt, kFingerprintHex});
}

// A resolved ticket session described as "Relay A" with ticket "t-1". By default it has no
// fingerprint, so attempts go unpinned unless a refresh brings one.
conductor::ResolvedConnect ticket_session(std::string relay_addr = "127.0.0.1:7000",
                                          std::optional<std::string> fingerprint = std::nullopt) {
  return conductor::ResolvedConnect{std::move(relay_addr), conductor::RelayDescription{"Relay A", "eu"},
                                    std::move(fingerprint), conductor::JoinTicket{"t-1"}, std::nullopt};
}

// Ticket arguments name the org and device; the refresh request path is built from these two ids.
conductor::ConnectArgs ticket_args() {
  return conductor::ConnectArgs(conductor::connect_args::Ticket{*Uuid::parse(kOrg), *Uuid::parse(kDevice)});
}

// Truncates each recorded sleep to whole seconds, so schedules can be compared with secs().
std::vector<std::chrono::seconds> in_seconds(const std::vector<SessionClock::Clock::duration>& ds) {
  std::vector<std::chrono::seconds> out;
  for (auto d : ds) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
  return out;
}

std::vector<std::chrono::seconds> secs(std::initializer_list<int> values) {
  std::vector<std::chrono::seconds> out;
  for (int v : values) out.emplace_back(v);
  return out;
}

// Collects the remaining budget reported by each reconnecting status. The value 999 marks one that
// carries no value, so a missing value shows up in the comparison instead of being skipped.
std::vector<std::uint64_t> remaining_of(const std::vector<testing::Emitted>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& s : status_events(events)) {
    if (s.status == "reconnecting") out.push_back(s.remaining.value_or(999));
  }
  return out;
}

// Awaits the runner and hands its result to the shared promise, so finish() can wait for it from
// the test thread.
asio::awaitable<void> keep_result(asio::awaitable<Result<void>> run, std::shared_ptr<std::promise<Result<void>>> out) {
  Result<void> r = co_await std::move(run);
  out->set_value(std::move(r));
}

proto::InputEvent mouse_move(float x) { return proto::InputEvent(proto::input_event::MouseMove{x, 0}); }

class RunnerTest : public viewer_app::testing::StateFixture {
 protected:
  // Each test gets app data loaded from the fixture's context and its own runtime. The runtime is
  // shut down in TearDown, before the fixture's members are destroyed.
  void SetUp() override {
    app_data = load_app_data(context);
    runtime = std::make_unique<bridge::AsyncRuntime>(bridge::RuntimeOptions{2, 2});
  }
  void TearDown() override { runtime->shutdown(); }

  // A stub conductor that the ticket refreshes reach, signed in as "tok".
  void start_conductor() {
    auto started = test::StubConductor::start();
    ASSERT_TRUE(started) << started.error().to_string();
    conductor = std::move(*started);
    // A refresh uses this token and the persisted URL, so refresh requests reach the stub with
    // "Bearer tok".
    app_data->set_token("tok");
    app_data->update_persisted([&](Persisted& p) { p.conductor_url = conductor->base_url(); });
  }

  // Wires a runner for session "s1". It creates fresh unbounded input and file channels whose
  // senders stay in the fixture, so tests can queue input mid-run. It also creates a reporter that
  // tests can close, and services built from the scripted attempts, the manual clock and the fake
  // lookup. Tests that swap clock or attempts must do so before calling start. The run is wrapped
  // by keep_result and spawned on the runtime.
  void start(conductor::ResolvedConnect resolved, conductor::ConnectArgs args) {
    auto [in_tx, in_rx] = rt::unbounded_channel<proto::InputEvent>();
    auto [f_tx, f_rx] = rt::unbounded_channel<proto::FileStreamClient>();
    input_tx.emplace(std::move(in_tx));
    file_tx.emplace(std::move(f_tx));
    bridge::AppHandle app{emitter, context};
    reporter = std::make_shared<SessionReporter>(app, "s1", std::nullopt, std::nullopt);
    RunnerParams params{app,
                        std::move(resolved),
                        std::move(args),
                        std::string("s1"),
                        app_data,
                        std::move(in_rx),
                        std::move(f_rx),
                        SessionMedia{channel, std::make_shared<std::atomic<bool>>(false),
                                     std::make_shared<NativeWsState>(0, "t")}};
    SessionServices services{attempts->fn(), clock, lookup.fn(), std::make_shared<IdleClipboardWatcher>()};
    auto run = run_session_with_reconnect(std::move(params), std::move(services), *runtime, reporter);
    auto keep = keep_result(std::move(run), result);
    task.emplace(rt::spawn(runtime->executor(), std::move(keep)));
  }

  // The runner's result; an error "<no result>" when it has not ended within the wait.
  Result<void> finish() {
    // Every test's run is bounded by a ten-second wait, so a runner that never ends fails the
    // expectations instead of blocking the suite.
    auto future = result->get_future();
    if (future.wait_for(10s) != std::future_status::ready) return fail("<no result>");
    return future.get();
  }
  // Reduces a result to "success" or to the full error chain text, so expectations compare plain
  // strings.
  static std::string text_of(const Result<void>& r) { return r ? "success" : r.error().to_string(); }

  std::shared_ptr<testing::WaitingEmitter> emitter = std::make_shared<testing::WaitingEmitter>();
  std::shared_ptr<bridge::testing::RecordingChannel> channel =
      std::make_shared<bridge::testing::RecordingChannel>("video");
  std::shared_ptr<AppData> app_data;
  std::unique_ptr<bridge::AsyncRuntime> runtime;
  std::shared_ptr<ManualSessionClock> clock = std::make_shared<ManualSessionClock>();
  // The default step used once pushed steps run out. Every attempt fails with "handshake timed
  // out" under the context "dial relay", so a run ends only by budget or a terminal error unless a
  // test pushes a clean end.
  std::shared_ptr<ScriptedAttempt> attempts =
      std::make_shared<ScriptedAttempt>(clock, AttemptStep::fails(Error("handshake timed out").context("dial relay")));
  testing::FakeLookup lookup;
  std::unique_ptr<test::StubConductor> conductor;
  std::optional<SessionInputSender> input_tx;
  std::optional<SessionFileSender> file_tx;
  std::shared_ptr<SessionReporter> reporter;
  std::shared_ptr<std::promise<Result<void>>> result = std::make_shared<std::promise<Result<void>>>();
  std::optional<rt::Task<void>> task;
};

// ------------------------------------------------------------------------------------------------
// Back-off and budget

struct BudgetCase {
  // name labels the instantiation. waits is the expected back-off schedule, remaining is the
  // budget each reconnecting status reports, and final_text is the error that ends the run.
  const char* name;
  bool ticket;
  std::vector<std::chrono::seconds> waits;
  std::vector<std::uint64_t> remaining;
  std::string final_text;
};

class RunnerBudgetTest : public RunnerTest, public ::testing::WithParamInterface<BudgetCase> {};

TEST_P(RunnerBudgetTest, FailingAttemptsBackOffUntilTheBudgetIsSpent) {
  const auto& c = GetParam();
  // In ticket mode the stub answers every refresh with a ready session at the same address named
  // "Relay A", so the relay name stays the same across retries.
  if (c.ticket) {
    start_conductor();
    test::ViewerSessionAnswer answer{"127.0.0.1:7000"};
    answer.display_name = "Relay A";
    conductor->set_default_response(test::viewer_session_ready(answer));
    start(ticket_session(), ticket_args());
  } else {
    start(code_session(), code_args());
  }
  const Result<void> r = finish();
  EXPECT_EQ(text_of(r), c.final_text);
  EXPECT_EQ(in_seconds(clock->sleeps()), c.waits);
  // One more attempt than waits: the last failure spends the budget and ends the run without a
  // wait.
  EXPECT_EQ(attempts->calls().size(), c.waits.size() + 1);

  const auto events = emitter->events();
  EXPECT_EQ(remaining_of(events), c.remaining);
  const auto st = status_events(events);
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.back().status, "error");
  EXPECT_EQ(st.back().message, c.final_text);
  for (const auto& s : st) {
    EXPECT_EQ(s.session_id, "s1");
    if (s.status == "reconnecting") {
      EXPECT_EQ(s.message, "handshake timed out") << "the innermost cause is reported";
    }
    // Connecting statuses are left out of the name check. Every other status names "Relay A" in
    // ticket mode and carries no name in code mode.
    if (s.status != "connecting") {
      EXPECT_EQ(s.relay_name, c.ticket ? std::optional<std::string>("Relay A") : std::nullopt);
    }
  }
  if (c.ticket) {
    EXPECT_EQ(conductor->requests().size(), c.remaining.size()) << "one refresh per retry";
  }
}

// The code budget is 15 s. Waits double as 1, 2, 4 and 8, and each reconnecting status reports
// what is left before its wait: 15, 14, 12, 8. After the 8 s wait nothing remains, so the fifth
// failure ends the run. The ticket budget is 90 s and waits cap at 15 s. The first four waits use
// 15 s, then five waits of 15 s use the other 75, giving remaining values of 90, 89, 87, 83, 75,
// 60, 45, 30, 15 and ten attempts.
INSTANTIATE_TEST_SUITE_P(
    Modes, RunnerBudgetTest,
    ::testing::Values(BudgetCase{"code", false, secs({1, 2, 4, 8}), {15, 14, 12, 8},
                                 "Lost connection to host (tried reconnecting for 15s): handshake timed out"},
                      BudgetCase{"ticket", true, secs({1, 2, 4, 8, 15, 15, 15, 15, 15}),
                                 {90, 89, 87, 83, 75, 60, 45, 30, 15},
                                 "Lost connection to host (tried reconnecting for 90s): handshake timed out"}),
    testing::param_name<BudgetCase>);

// Two refusals report 15 and 14 and wait 1 and 2 s. The paired attempt restarts the budget, so its
// failure reports 15 again yet waits 4 s, continuing the doubling. The default failures then
// report 11 (15 − 4) and 3 (11 − 8). Doubling 8 gives 16, which is capped at 15, so the last wait
// is 15 s although only 3 s were left. The next failure ends the session with the default step's
// text.
TEST_F(RunnerTest, APairedAttemptRestartsTheBudgetButNotTheBackOff) {
  attempts->push(AttemptStep::fails("refused"));
  attempts->push(AttemptStep::fails("refused"));
  attempts->push(AttemptStep::pairs_then_fails("stream reset", std::chrono::minutes(10)));
  start(code_session(), code_args());

  EXPECT_EQ(text_of(finish()), "Lost connection to host (tried reconnecting for 15s): handshake timed out");
  EXPECT_EQ(in_seconds(clock->sleeps()), secs({1, 2, 4, 8, 15}));
  EXPECT_EQ(remaining_of(emitter->events()), (std::vector<std::uint64_t>{15, 14, 15, 11, 3}));
}

// ------------------------------------------------------------------------------------------------
// Terminal errors

struct TerminalCase {
  // error is the single attempt's failure. terminal says whether it should end the session with no
  // retry.
  Error error;
  bool terminal;
  std::string reported;  // the text the session reports
};

class RunnerTerminalTest : public RunnerTest, public ::testing::WithParamInterface<TerminalCase> {};

TEST_P(RunnerTerminalTest, TerminalPhrasesEndTheSessionAtOnce) {
  const auto& c = GetParam();
  attempts->push(AttemptStep::fails(c.error));
  start(code_session(), code_args());
  const Result<void> r = finish();
  const auto st = status_events(emitter->events());
  ASSERT_FALSE(st.empty());
  // A terminal error gets no retry: one attempt, no sleep, and only the statuses connecting and
  // error.
  if (c.terminal) {
    EXPECT_EQ(text_of(r), c.reported);
    EXPECT_EQ(attempts->calls().size(), 1u);
    EXPECT_TRUE(clock->sleeps().empty());
    EXPECT_EQ(statuses(emitter->events()), (std::vector<std::string>{"connecting", "error"}));
    EXPECT_EQ(st.back().message, c.reported);
  } else {
    EXPECT_EQ(st[1].status, "reconnecting");
    EXPECT_EQ(st[1].message, c.reported);
    EXPECT_EQ(attempts->calls().size(), 5u);
  }
}

// Reported text is the innermost cause with a leading "relay error: " removed. The last case shows
// that a matching phrase found only in the outer context does not make the error terminal.
// "password required" matches no phrase.
INSTANTIATE_TEST_SUITE_P(
    Phrases, RunnerTerminalTest,
    ::testing::Values(TerminalCase{Error("relay error: Incorrect PASSWORD").context("join relay"), true,
                                   "Incorrect PASSWORD"},
                      TerminalCase{Error("wrong password supplied"), true, "wrong password supplied"},
                      TerminalCase{Error("relay error: Invalid Password"), true, "Invalid Password"},
                      TerminalCase{Error("relay error: host already has an ACTIVE SESSION"), true,
                                   "host already has an ACTIVE SESSION"},
                      TerminalCase{Error("relay error: password required").context("join relay"), false,
                                   "password required"},
                      TerminalCase{Error("incorrect pin").context("relay error: wrong password"), false,
                                   "incorrect pin"}));

TEST(TerminalSessionError, MatchesThePhrasesInAnyCase) {
  struct Case {
    std::string text;
    bool terminal;
  };
  // A phrase matches in any letter case and anywhere in the text, but only spelled exactly with
  // its single space. Run together, reversed or with a doubled space it does not count, and empty
  // text is never terminal.
  const std::vector<Case> cases = {
      {"Incorrect Password", true},         {"xx WRONG PASSWORD yy", true},  {"invalid password", true},
      {"an Active Session exists", true},   {"incorrectpassword", false},    {"password incorrect", false},
      {"", false},                          {"invalid  password", false},
      // U+0130 lower-cases to "i" and a combining dot, which breaks the phrase.
      {"\xC4\xB0ncorrect password", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_terminal_session_error(c.text), c.terminal) << c.text;
}

TEST(SessionErrorText, IsTheInnermostCauseWithoutTheRelayPrefix) {
  // Only the innermost cause is kept. "relay error: " is removed only when it starts that cause,
  // so an outer context's prefix and a prefix in mid-text are ignored, and a bare prefix leaves
  // empty text.
  EXPECT_EQ(session_error_text(Error("relay error: session not found").context("join")), "session not found");
  EXPECT_EQ(session_error_text(Error("boom").context("relay error: outer")), "boom");
  EXPECT_EQ(session_error_text(Error("the relay error: stays")), "the relay error: stays");
  EXPECT_EQ(session_error_text(Error("relay error: ")), "");
}

// ------------------------------------------------------------------------------------------------
// Relay addresses

TEST(RelayAddress, LiteralsAreUsedAsTheyAreAndNamesPreferIpv4) {
  int lookups = 0;
  const auto v4 = udp::endpoint(asio::ip::make_address("192.0.2.7"), 443);
  const auto v4b = udp::endpoint(asio::ip::make_address("192.0.2.8"), 443);
  const auto v6 = udp::endpoint(asio::ip::make_address("2001:db8::1"), 443);
  // Builds a lookup that counts its calls and returns a fixed list. It shows whether resolution
  // consulted the lookup at all.
  auto answering = [&](std::vector<udp::endpoint> found) -> HostLookup {
    return [&lookups, found](std::string_view) -> Result<std::vector<udp::endpoint>> {
      ++lookups;
      return found;
    };
  };

  auto literal = resolve_relay_addr("10.1.2.3:4433", answering({v4}));
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, udp::endpoint(asio::ip::make_address("10.1.2.3"), 4433));
  auto literal6 = resolve_relay_addr("[::1]:9", answering({v4}));
  ASSERT_TRUE(literal6);
  EXPECT_EQ(*literal6, udp::endpoint(asio::ip::make_address("::1"), 9));
  EXPECT_EQ(lookups, 0) << "a literal address needs no lookup";

  // With a host name, the first IPv4 address in the lookup's order wins, even when IPv6 comes
  // first. IPv6 is used only when no IPv4 address is found.
  auto mixed = resolve_relay_addr("relay.test:443", answering({v6, v4, v4b}));
  ASSERT_TRUE(mixed);
  EXPECT_EQ(*mixed, v4);
  auto only6 = resolve_relay_addr("relay.test:443", answering({v6}));
  ASSERT_TRUE(only6);
  EXPECT_EQ(*only6, v6);

  // An empty answer is an error of its own. A failed lookup keeps its cause under a "DNS lookup
  // for <addr>" context.
  auto none = resolve_relay_addr("relay.test:443", answering({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "no addresses resolved for relay.test:443");
  HostLookup failing = [](std::string_view) -> Result<std::vector<udp::endpoint>> { return fail("Name unknown"); };
  auto failed = resolve_relay_addr("relay.test:443", failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "DNS lookup for relay.test:443");
  EXPECT_EQ(failed.error().root_cause(), "Name unknown");
}

TEST(RelayAddress, SortKeepsTheOrderWithinEachFamily) {
  auto ep = [](const char* a) { return udp::endpoint(asio::ip::make_address(a), 1); };
  std::vector<udp::endpoint> addrs = {ep("::2"), ep("10.0.0.2"), ep("::1"), ep("10.0.0.1")};
  sort_addrs_ipv4_first(addrs);
  EXPECT_EQ(addrs, (std::vector<udp::endpoint>{ep("10.0.0.2"), ep("10.0.0.1"), ep("::2"), ep("::1")}));
}

TEST(RelayAddress, OnlyCompleteLiteralsParse) {
  // Rejected inputs: a missing or empty port, a port above 65535 or negative, IPv6 without
  // brackets or without the colon after them, a host name, trailing space and a scope suffix. The
  // accepted cases are the all-zero address with port 0 and the largest port, 65535.
  for (const char* text : {"10.0.0.1", "10.0.0.1:", "10.0.0.1:65536", "10.0.0.1:-1", "::1:80", "[::1]80",
                           "relay.test:443", "10.0.0.1:80 ", "[fe80::1%eth0]:80"}) {
    EXPECT_FALSE(parse_socket_addr(text)) << text;
  }
  EXPECT_TRUE(parse_socket_addr("0.0.0.0:0"));
  EXPECT_TRUE(parse_socket_addr("[2001:db8::1]:65535"));
}

TEST(RelayAddress, SystemLookupFindsLocalhostAndRefusesATextWithoutPort) {
  // Uses the machine's real resolver. Every answer for localhost must be a loopback address and
  // keep the requested port.
  auto found = system_host_lookup("localhost:4433");
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_FALSE(found->empty());
  for (const auto& e : *found) {
    EXPECT_TRUE(e.address().is_loopback()) << e.address().to_string();
    EXPECT_EQ(e.port(), 4433);
  }
  auto no_port = system_host_lookup("localhost");
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error().to_string(), "invalid socket address");
}

struct UnresolvedCase {
  const char* name;
  bool ticket;
  // The number of back-off sleeps before the budget ends: four for code and nine for ticket,
  // matching the budget schedule above.
  std::size_t waits;
};

class RunnerUnresolvedTest : public RunnerTest, public ::testing::WithParamInterface<UnresolvedCase> {};

TEST_P(RunnerUnresolvedTest, AnUnresolvableRelayEndsWithItsOwnText) {
  const auto& c = GetParam();
  // Every lookup fails, so no attempt ever starts. The failure still counts against the budget and
  // is retried on the normal schedule with the same text.
  lookup.answer = [](std::string_view, int) -> Result<std::vector<udp::endpoint>> {
    return fail("Name or service not known");
  };
  if (c.ticket) {
    start_conductor();
    start(ticket_session("relay.invalid:443"), ticket_args());
  } else {
    start(code_session("relay.invalid:443"), code_args());
  }
  const std::string text = "cannot resolve relay: DNS lookup for relay.invalid:443";
  EXPECT_EQ(text_of(finish()), text);
  EXPECT_TRUE(attempts->calls().empty());
  EXPECT_EQ(clock->sleeps().size(), c.waits);
  const auto st = status_events(emitter->events());
  ASSERT_EQ(st.size(), c.waits + 1);
  for (std::size_t i = 0; i < c.waits; ++i) {
    EXPECT_EQ(st[i].status, "reconnecting");
    EXPECT_EQ(st[i].message, text);
  }
  EXPECT_EQ(st.back().status, "error");
  EXPECT_EQ(st.back().message, text);
  if (c.ticket) {
    EXPECT_TRUE(conductor->requests().empty()) << "no refresh after a failed lookup";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RunnerUnresolvedTest,
                         ::testing::Values(UnresolvedCase{"code", false, 4}, UnresolvedCase{"ticket", true, 9}),
                         testing::param_name<UnresolvedCase>);

TEST_F(RunnerTest, ALookupFailureThatSpendsTheBudgetReportsTheLookup) {
  const auto relay = udp::endpoint(asio::ip::make_address("127.0.0.1"), 7000);
  // The call index lets the first four lookups succeed, and those four attempts fail with the
  // default handshake error. The lookup then fails on the fifth try, the last one the 15 s budget
  // allows, so its failure sets the final text.
  lookup.answer = [relay](std::string_view, int call) -> Result<std::vector<udp::endpoint>> {
    if (call < 4) return std::vector<udp::endpoint>{relay};
    return fail("Temporary failure in name resolution");
  };
  start(code_session("relay.test:7000"), code_args());
  EXPECT_EQ(text_of(finish()), "cannot resolve relay: DNS lookup for relay.test:7000");
  ASSERT_EQ(attempts->calls().size(), 4u);
  // The address returned by the lookup is the one the attempt dials.
  EXPECT_EQ(attempts->calls()[0].relay_addr, relay);
}

// ------------------------------------------------------------------------------------------------
// Fingerprints

TEST_F(RunnerTest, AFingerprintThatDoesNotParseIsWarnedAboutAtEveryAttempt) {
  LogCapture log;
  attempts->push(AttemptStep::fails("x"));
  attempts->push(AttemptStep::ends_cleanly());
  // "zz" does not parse as a fingerprint. The runner goes on without pinning and logs the warning
  // once per attempt, two times here.
  start(code_session("127.0.0.1:7000", std::string("zz")), code_args());
  ASSERT_TRUE(finish());
  for (const auto& call : attempts->calls()) EXPECT_FALSE(call.fingerprint);
  EXPECT_EQ(log.matching("conductor returned tls_fingerprint that didn't parse").size(), 2u);
}

TEST_F(RunnerTest, AFingerprintPinsEveryAttempt) {
  attempts->push(AttemptStep::ends_cleanly());
  // Upper-case hex is accepted: 64 'A' characters give a fingerprint whose bytes are all 0xAA.
  start(code_session("127.0.0.1:7000", std::string(64, 'A')), code_args());
  ASSERT_TRUE(finish());
  ASSERT_EQ(attempts->calls().size(), 1u);
  viewer_core::RelayFingerprint expected;
  expected.fill(0xAA);
  EXPECT_EQ(attempts->calls()[0].fingerprint, expected);
}

// ------------------------------------------------------------------------------------------------
// Ticket refresh

TEST_F(RunnerTest, ARefreshedTicketServesTheNextAttempt) {
  start_conductor();
  // The fresh answer moves to port 7100, brings a fingerprint of 64 '1' characters and ticket
  // "t-2". It is pushed once, so it answers the single refresh.
  test::ViewerSessionAnswer fresh{"127.0.0.1:7100", std::string(64, '1'), "t-2"};
  fresh.display_name = "Relay B";
  conductor->push_response(test::viewer_session_ready(fresh));
  attempts->push(AttemptStep::fails("stream reset"));
  attempts->push(AttemptStep::ends_cleanly());
  start(ticket_session(), ticket_args());
  ASSERT_TRUE(finish());

  const auto calls = attempts->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The first attempt uses the starting ticket and is unpinned, since ticket_session has no
  // fingerprint.
  EXPECT_EQ(calls[0].join, conductor::JoinData(conductor::JoinTicket{"t-1"}));
  EXPECT_FALSE(calls[0].fingerprint);
  EXPECT_EQ(calls[1].join, conductor::JoinData(conductor::JoinTicket{"t-2"}));
  EXPECT_EQ(calls[1].relay_addr, udp::endpoint(asio::ip::make_address("127.0.0.1"), 7100));
  viewer_core::RelayFingerprint ones;
  ones.fill(0x11);
  EXPECT_EQ(calls[1].fingerprint, ones) << "a refresh that brings a fingerprint pins the next attempt";

  const auto requests = conductor->requests();
  ASSERT_EQ(requests.size(), 1u);
  // The refresh goes to the org's device session path and carries the signed-in token.
  EXPECT_EQ(requests[0].target, std::string("/api/v1/orgs/") + kOrg + "/devices/" + kDevice + "/session");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer tok");

  // The reconnecting event still names the old relay; only the next attempt's sink has the new one.
  const auto st = status_events(emitter->events());
  ASSERT_EQ(st.size(), 5u);
  EXPECT_EQ(st[0].status, "connecting");
  EXPECT_EQ(st[0].relay_name, "Relay A");
  EXPECT_EQ(st[1].status, "reconnecting");
  EXPECT_EQ(st[1].relay_name, "Relay A");
  EXPECT_EQ(st[2].status, "connecting");
  EXPECT_EQ(st[2].relay_name, "Relay B");
  EXPECT_EQ(st[3].status, "paired");
  EXPECT_EQ(st[3].relay_name, "Relay B");
  // The clean end after pairing is reported as idle.
  EXPECT_EQ(st[4].status, "idle");
}

// A refreshed ticket's policy is not taken: the session keeps the one it started with, so what it
// forbade stays forbidden on the next attempt.
TEST_F(RunnerTest, ARefreshKeepsThePolicyTheSessionStartedWith) {
  start_conductor();
  // The fresh answer brings no fingerprint but grants clipboard and file transfer, which the
  // starting policy denies.
  test::ViewerSessionAnswer fresh{"127.0.0.1:7100", std::nullopt, "t-2"};
  fresh.effective_policy = test::PolicyFlags{.allow_clipboard = true, .allow_file_transfer = true};
  conductor->push_response(test::viewer_session_ready(fresh));
  attempts->push(AttemptStep::fails("stream reset"));
  AttemptStep second = AttemptStep::ends_cleanly();
  // The second attempt delivers a download chunk, a clipboard file list and a host-locked notice,
  // in that order.
  second.host_events = {viewer_core::SessionEvent::DownloadChunk{4, 0, {1}, true},
                        viewer_core::SessionEvent::ClipboardFiles{{proto::ClipboardFileEntry{"a", "/h/a", 1}}},
                        viewer_core::SessionEvent::HostLocked{true}};
  attempts->push(std::move(second));
  conductor::ResolvedConnect resolved = ticket_session();
  resolved.effective_policy = conductor::EffectivePolicy{.allow_clipboard = false, .allow_file_transfer = false};
  start(std::move(resolved), ticket_args());
  ASSERT_TRUE(finish());

  const auto calls = attempts->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].join, conductor::JoinData(conductor::JoinTicket{"t-2"})) << "the refresh was taken";
  std::vector<std::string> names;
  // Collects the names of all events except multi-session-event. Only the host-locked event may
  // appear, so the download chunk and clipboard files were withheld under the starting policy.
  for (const auto& e : emitter->events()) {
    if (e.name != "multi-session-event") names.push_back(e.name);
  }
  EXPECT_EQ(names, std::vector<std::string>{"multi-host-locked-event"});
}

TEST_F(RunnerTest, AFailedRefreshKeepsTheOldTicket) {
  LogCapture log;
  start_conductor();
  // The stub answers the only refresh with a 503. The runner logs that once and retries with the
  // relay and ticket it already had.
  conductor->push_response(test::conductor_error(503, "maintenance"));
  attempts->push(AttemptStep::fails("stream reset"));
  attempts->push(AttemptStep::ends_cleanly());
  start(ticket_session(), ticket_args());
  ASSERT_TRUE(finish());
  const auto calls = attempts->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].join, conductor::JoinData(conductor::JoinTicket{"t-1"}));
  EXPECT_EQ(calls[1].relay_addr, calls[0].relay_addr);
  EXPECT_EQ(log.matching("conductor refresh failed; will retry with cached relay/ticket").size(), 1u);
}

// ------------------------------------------------------------------------------------------------
// Input and events

TEST_F(RunnerTest, InputQueuedAtAFailureIsDroppedAndInputDuringTheWaitIsDelivered) {
  // Sleeps here block until the test advances the clock, and the first attempt holds until it is
  // released. This lets the test choose exactly when input is queued.
  clock = std::make_shared<ManualSessionClock>(ManualSessionClock::Sleeps::until_advanced);
  attempts = std::make_shared<ScriptedAttempt>(clock, AttemptStep::ends_cleanly());
  attempts->push(AttemptStep::holds_then_fails("stream reset"));
  start(code_session(), code_args());

  ASSERT_TRUE(attempts->wait_for_started(1));
  ASSERT_TRUE(input_tx->send(mouse_move(1)));
  // This file message is queued at the same moment as mouse_move(1) and is expected to reach the
  // second attempt.
  ASSERT_TRUE(file_tx->send(proto::FileStreamClient(proto::file_stream_client::Hello{})));
  attempts->release();
  // Waits until the runner has entered its first back-off sleep, after the released attempt has
  // failed.
  ASSERT_TRUE(clock->wait_for_sleeps(1, 10s));
  ASSERT_TRUE(input_tx->send(mouse_move(2)));
  // Ending the 1 s wait lets the second attempt, the default clean end, run and finish.
  clock->advance(1s);
  ASSERT_TRUE(finish());

  const auto calls = attempts->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].input_taken.empty());
  // mouse_move(1) reaches neither attempt. Only the event sent during the wait arrives.
  EXPECT_EQ(calls[1].input_taken, std::vector<proto::InputEvent>{mouse_move(2)});
  EXPECT_EQ(calls[1].files_taken.size(), 1u) << "the file channel is not drained";
}

TEST_F(RunnerTest, EventsOfAttemptsAndRetriesComeInOrder) {
  attempts->push(AttemptStep::pairs_then_fails("stream reset"));
  attempts->push(AttemptStep::ends_cleanly());
  start(code_session(), code_args());
  ASSERT_TRUE(finish());
  const auto st = status_events(emitter->events());
  EXPECT_EQ(statuses(emitter->events()),
            (std::vector<std::string>{"connecting", "paired", "reconnecting", "connecting", "paired", "idle"}));
  ASSERT_EQ(st.size(), 6u);
  // Pairing reports its path, here relay. The retry reports the cause and the full 15 s budget,
  // and idle carries no message, relay name or remaining value.
  EXPECT_EQ(st[1].path, "relay");
  EXPECT_EQ(st[2].message, "stream reset");
  EXPECT_EQ(st[2].remaining, 15u);
  EXPECT_FALSE(st[5].message);
  EXPECT_FALSE(st[5].relay_name);
  EXPECT_FALSE(st[5].remaining);
}

TEST_F(RunnerTest, ASilencedSessionStartsNoFurtherAttempt) {
  // Blocking sleeps let the test close the reporter while the runner sits in its first wait.
  clock = std::make_shared<ManualSessionClock>(ManualSessionClock::Sleeps::until_advanced);
  attempts = std::make_shared<ScriptedAttempt>(clock, AttemptStep::ends_cleanly());
  attempts->push(AttemptStep::fails("stream reset"));
  start(code_session(), code_args());
  ASSERT_TRUE(clock->wait_for_sleeps(1, 10s));
  const auto before = emitter->events().size();
  // Closed during the wait. Once the clock moves, the runner returns an error without starting
  // another attempt and emits nothing further.
  reporter->close(false);
  clock->advance(1s);
  EXPECT_FALSE(finish());
  EXPECT_EQ(attempts->calls().size(), 1u);
  EXPECT_EQ(emitter->events().size(), before);
}

}  // namespace
}  // namespace pv::viewer_app::sessions
