#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "media_test_support.h"
#include "pv/codec_test/media_fixtures.h"
#include "pv/viewer_app/media/native_decode.h"
#include "pv/viewer_app/native_ws/native_ws.h"

namespace pv::viewer_app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using test::LogCapture;
using test::wait_until;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
const std::string kToken = "3f1c2a4e-9b7d-4c55-8e21-0a6b5f3d9c10";

// The frame server on its own io_context and thread.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::get();
    state_ = start_native_ws(server_io_.get_executor(), kToken);
    ASSERT_NE(state_->port, 0);
    server_thread_ = std::thread([this] { server_io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    server_io_.stop();
    server_thread_.join();
  }

  asio::io_context server_io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(server_io_);
  std::thread server_thread_;
  std::shared_ptr<NativeWsState> state_;
};

// A WebSocket client driven on the test thread; every step is bounded in time.
class Client {
 public:
  explicit Client(std::uint16_t port) : port_(port) {}

  // Connects and performs the opening handshake for `target`; true when the server answered 101.
  bool open(const std::string& target) {
    return run<bool>([this, target]() -> asio::awaitable<bool> {
      ws_.next_layer().expires_after(5s);
      auto [ec] =
          co_await ws_.next_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), kTuple);
      if (ec) co_return false;
      auto [hs] = co_await ws_.async_handshake("127.0.0.1", target, kTuple);
      co_return !hs;
    });
  }

  // The next message within `limit`, or the error that ended the read (timeout included).
  struct Read {
    beast::error_code error;
    bool binary = false;
    std::vector<std::uint8_t> bytes;
  };
  Read read(std::chrono::milliseconds limit = 5s) {
    return run<Read>([this, limit]() -> asio::awaitable<Read> {
      ws_.next_layer().expires_after(limit);
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
      Read out{ec, ws_.got_binary(), {}};
      const auto* p = static_cast<const std::uint8_t*>(buffer.data().data());
      out.bytes.assign(p, p + buffer.size());
      co_return out;
    });
  }

  void send_text(const std::string& text) {
    run<bool>([this, text]() -> asio::awaitable<bool> {
      ws_.text(true);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(text), kTuple);
      co_return !ec;
    });
  }

  void close() {
    run<bool>([this]() -> asio::awaitable<bool> {
      ws_.next_layer().expires_after(5s);
      auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kTuple);
      co_return !ec;
    });
  }

 private:
  template <class T, class F>
  T run(F make) {
    auto result = asio::co_spawn(io_, make(), asio::use_future);
    io_.restart();
    io_.run_for(10s);
    if (result.wait_for(0s) != std::future_status::ready) {
      ADD_FAILURE() << "client step timed out";
      return T{};
    }
    return result.get();
  }

  std::uint16_t port_;
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
};

std::uint32_t count_prefix(const std::vector<std::uint8_t>& m) {
  return static_cast<std::uint32_t>(m[0]) | static_cast<std::uint32_t>(m[1]) << 8 |
         static_cast<std::uint32_t>(m[2]) << 16 | static_cast<std::uint32_t>(m[3]) << 24;
}

std::string target(const std::string& session) { return "/?session=" + session + "&token=" + kToken; }

// Queues a frame for `session` as an encode thread does.
bool push(NativeWsState& state, const std::string& session, NativeWsFrame frame) {
  auto queue = client_sender(state, session);
  if (!queue) return false;
  auto slot = queue->try_reserve();
  if (!slot) return false;
  std::move(*slot).fill(std::move(frame));
  return true;
}

TEST_F(ServerFixture, DeliversDecodedPicturesWithTheirByteCount) {
  auto units = codec_test::h264_clip_units(320, 240, 2, 10);
  ASSERT_TRUE(units) << units.error().to_string();

  Client client(state_->port);
  ASSERT_TRUE(client.open(target("s1")));
  ASSERT_TRUE(wait_until([&] { return client_sender(*state_, "s1") != nullptr; }));

  NativeDecodePipeline pipeline("s1", state_);
  for (const auto& unit : *units) {
    pipeline.offer(VideoFrame{unit.data, 0, unit.keyframe});
    auto message = client.read();
    ASSERT_FALSE(message.error) << message.error.message();
    EXPECT_TRUE(message.binary);
    ASSERT_GT(message.bytes.size(), 4u);
    EXPECT_EQ(count_prefix(message.bytes), unit.data.size());
    auto info = codec_test::probe_jpeg({message.bytes.begin() + 4, message.bytes.end()});
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->width, 320);
    EXPECT_EQ(info->height, 240);
  }
}

TEST_F(ServerFixture, WrongTokenOrMissingSessionIsClosedAfterTheUpgrade) {
  const std::string rejected[] = {
      "/?session=s1",
      "/?session=s1&token=",
      "/?session=s1&token=wrong",
      "/?token=" + kToken,
      "/?session=&token=" + kToken,
      "/?session=s1&session=&token=" + kToken,
      "/?session=s1&token=" + kToken + "&token=wrong",
  };
  const auto mark = LogCapture::get().mark();
  const auto began = std::chrono::steady_clock::now();
  for (const auto& t : rejected) {
    Client client(state_->port);
    ASSERT_TRUE(client.open(t)) << t << ": the upgrade is answered with 101 in every case";
    auto r = client.read();
    EXPECT_TRUE(r.error) << t;
    EXPECT_NE(r.error, websocket::error::closed) << t << ": no close handshake";
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  EXPECT_EQ(state_->client_count(), 0u);
  EXPECT_EQ(LogCapture::get().count("client connected", mark), 0u);
  // The first rejection is written; the rest come within the second and are left out of the log.
  const auto written = LogCapture::get().count("native ws: rejected connection (bad token / missing session)", mark);
  EXPECT_GE(written, 1u);
  EXPECT_LE(written, 1u + static_cast<std::size_t>(seconds.count()));
}

TEST_F(ServerFixture, AdmittedClientsRegisterUnderTheSessionAsWritten) {
  struct Case {
    std::string target;
    std::string session;
  };
  const Case cases[] = {
      {"/?token=" + kToken + "&session=a1", "a1"},
      {"/any/path?session=a2&token=" + kToken, "a2"},
      {"/?token=wrong&token=" + kToken + "&session=a3", "a3"},
      {"/?session=x&session=a4&token=" + kToken, "a4"},
      {"/?session=a%205&token=" + kToken, "a%205"},
      {"/?&&junk&session=a6&other=1&token=" + kToken, "a6"},
  };
  std::vector<std::unique_ptr<Client>> open;
  for (const auto& c : cases) {
    open.push_back(std::make_unique<Client>(state_->port));
    ASSERT_TRUE(open.back()->open(c.target)) << c.target;
    ASSERT_TRUE(wait_until([&] { return client_sender(*state_, c.session) != nullptr; })) << c.target;
  }
  EXPECT_EQ(state_->client_count(), std::size(cases));
  EXPECT_EQ(client_sender(*state_, "a 5"), nullptr) << "values are never decoded";
  EXPECT_EQ(client_sender(*state_, "A1"), nullptr) << "session ids compare exactly";
}

TEST_F(ServerFixture, ANewerClientTakesThePicturesAndOutlivesTheOlder) {
  Client first(state_->port);
  ASSERT_TRUE(first.open(target("s1")));
  ASSERT_TRUE(wait_until([&] { return client_sender(*state_, "s1") != nullptr; }));
  const auto first_queue = client_sender(*state_, "s1");

  Client second(state_->port);
  ASSERT_TRUE(second.open(target("s1")));
  ASSERT_TRUE(wait_until([&] { return client_sender(*state_, "s1") != first_queue; }));

  ASSERT_TRUE(push(*state_, "s1", make_native_ws_frame(7, {0xff, 0xd8})));
  auto got = second.read();
  ASSERT_FALSE(got.error);
  EXPECT_EQ(count_prefix(got.bytes), 7u);
  // The older connection stays open and idle: its read times out rather than ending. The
  // timeout also drops the older client's connection, which ends it on the server.
  const auto mark = LogCapture::get().mark();
  auto idle = first.read(200ms);
  EXPECT_EQ(idle.error, beast::error::timeout);

  // The older one ending leaves the newer one's entry in place.
  ASSERT_TRUE(wait_until([&] { return LogCapture::get().count("native ws: client disconnected", mark) == 1; }));
  ASSERT_TRUE(push(*state_, "s1", make_native_ws_frame(8, {0xff, 0xd8})));
  got = second.read();
  ASSERT_FALSE(got.error);
  EXPECT_EQ(count_prefix(got.bytes), 8u);
}

TEST_F(ServerFixture, ClientMessagesAreIgnoredAndItsCloseEndsTheConnection) {
  Client client(state_->port);
  ASSERT_TRUE(client.open(target("s1")));
  ASSERT_TRUE(wait_until([&] { return client_sender(*state_, "s1") != nullptr; }));
  client.send_text("hello");
  ASSERT_TRUE(push(*state_, "s1", make_native_ws_frame(1, {0xff})));
  EXPECT_FALSE(client.read().error);

  const auto mark = LogCapture::get().mark();
  client.close();
  ASSERT_TRUE(wait_until([&] { return state_->client_count() == 0; }));
  EXPECT_TRUE(
      wait_until([&] { return LogCapture::get().count("native ws: client disconnected session_id=s1", mark) == 1; }));
}

TEST_F(ServerFixture, AFailedHandshakeIsLoggedAndTheServerGoesOn) {
  const auto mark = LogCapture::get().mark();
  {
    asio::io_context io;
    tcp::socket plain(io);
    plain.connect(tcp::endpoint(asio::ip::address_v4::loopback(), state_->port));
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";  // not an upgrade
    asio::write(plain, asio::buffer(request));
    ASSERT_TRUE(wait_until([&] { return LogCapture::get().count("native ws: handshake failed", mark) == 1; }));
  }
  Client client(state_->port);
  ASSERT_TRUE(client.open(target("after")));
  EXPECT_TRUE(wait_until([&] { return client_sender(*state_, "after") != nullptr; }));
}

TEST_F(ServerFixture, ARequestNotCompleteInTimeIsDropped) {
  const auto mark = LogCapture::get().mark();
  asio::io_context io;
  tcp::socket plain(io);
  plain.connect(tcp::endpoint(asio::ip::address_v4::loopback(), state_->port));
  // Half a request: the line and one field, never the blank line that ends it.
  const std::string partial = "GET " + target("slow") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  asio::write(plain, asio::buffer(partial));
  const auto sent = std::chrono::steady_clock::now();

  // The server ends the connection by itself: the read sees its end, not our own deadline.
  std::array<char, 64> buf{};
  beast::error_code read_ec;
  bool ended = false;
  plain.async_read_some(asio::buffer(buf), [&](beast::error_code ec, std::size_t) {
    read_ec = ec;
    ended = true;
  });
  io.run_for(60s);
  ASSERT_TRUE(ended) << "the half-sent request was kept open";
  EXPECT_TRUE(read_ec == asio::error::eof || read_ec == asio::error::connection_reset) << read_ec.message();
  EXPECT_GE(std::chrono::steady_clock::now() - sent, kFrameRequestTimeout - 1s) << "dropped before its time";
  EXPECT_EQ(LogCapture::get().count("native ws: handshake failed", mark), 1u);
  EXPECT_EQ(LogCapture::get().count("request not complete within the time allowed", mark), 1u);
  EXPECT_EQ(client_sender(*state_, "slow"), nullptr);

  // The server goes on serving.
  Client client(state_->port);
  ASSERT_TRUE(client.open(target("after")));
  EXPECT_TRUE(wait_until([&] { return client_sender(*state_, "after") != nullptr; }));
}

TEST_F(ServerFixture, InfoReportsPortAndToken) {
  const auto info = native_ws_info(*state_);
  EXPECT_EQ(info.port, state_->port);
  EXPECT_EQ(native_ws_info_json(info), "{\"port\":" + std::to_string(state_->port) + ",\"token\":\"" + kToken + "\"}");
}

// The number a paced warning line gives for those left out before it (0 when it has none).
std::uint64_t left_out(const std::string& line) {
  const auto at = line.find("suppressed=");
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + std::string("suppressed=").size()));
}

// Warning lines of the frame server since `mark`.
std::vector<std::string> warnings(std::size_t mark) {
  std::vector<std::string> out;
  for (auto& line : LogCapture::get().lines(mark)) {
    if (line.find("WARN") != std::string::npos && line.find("native ws: ") != std::string::npos) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

// With no descriptor left for accept(), every accept fails at once. The loop must pause between
// attempts instead of spinning a runtime thread at full speed, and the log gets one line a second
// that counts the failures left out.
TEST_F(ServerFixture, FailedAcceptsArePacedNotSpun) {
#if defined(__SANITIZE_ADDRESS__)
  // Exhausting the process's descriptors starves the sanitizer runtime too (it reports faults in
  // unrelated threads); the plain build runs this test.
  GTEST_SKIP() << "descriptor exhaustion is not meaningful under AddressSanitizer";
#endif
  asio::io_context io;
  tcp::socket pending(io);
  pending.open(tcp::v4());

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = 256;
  std::vector<int> fillers;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  const auto mark = LogCapture::get().mark();
  beast::error_code ec;
  pending.connect(tcp::endpoint(asio::ip::address_v4::loopback(), state_->port), ec);
  // Past one interval: the second line is written, with the count of the failures between.
  const bool second_line = wait_until(
      [&] { return LogCapture::get().count("native ws: accept failed", mark) >= 2; }, 10s);
  const auto lines = LogCapture::get().lines(mark);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(second_line) << "accept must have failed and been retried";
  std::vector<std::uint64_t> counts;
  for (const auto& line : lines) {
    if (line.find("native ws: accept failed") != std::string::npos) counts.push_back(left_out(line));
  }
  ASSERT_GE(counts.size(), 2u);
  EXPECT_EQ(counts[0], 0u);
  // About one retry per pause in the second between the two lines; a spinning loop makes thousands.
  EXPECT_GE(counts[1], 1u);
  EXPECT_LE(counts[1], kRepeatedWarningInterval / kAcceptRetryDelay + 4);
  // Descriptors are back: the waiting connection is served.
  Client client(state_->port);
  ASSERT_TRUE(client.open(target("later")));
  EXPECT_TRUE(wait_until([&] { return client_sender(*state_, "later") != nullptr; }));
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Another process keeps up to `held` connections to the server open for `duration`, never sending
// a byte: each one the server closes is replaced at once. Only system calls in the child: the
// parent's other threads are not copied by fork().
pid_t start_flood(std::uint16_t port, std::chrono::milliseconds duration, std::size_t held, rlimit own_limit) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  (void)::setrlimit(RLIMIT_NOFILE, &own_limit);
  static pollfd fds[1024];
  held = std::min<std::size_t>(held, std::size(fds));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto connect_one = [&](pollfd& p) {
    p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    p.events = POLLIN;
    if (p.fd >= 0) (void)::connect(p.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  };
  for (std::size_t i = 0; i < held; ++i) connect_one(fds[i]);
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long end_ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + duration.count();
  for (;;) {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec * 1000LL + now.tv_nsec / 1000000 >= end_ms) break;
    if (::poll(fds, held, 10) <= 0) continue;
    for (std::size_t i = 0; i < held; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents == 0) continue;
      if (fds[i].fd >= 0) ::close(fds[i].fd);
      connect_one(fds[i]);
    }
  }
  ::_exit(0);
}

// A flood of connections that never send their request, against a process with few descriptors
// to spare: the flood holds no more than the waiting limit of them, so the process's own file
// opens and the admitted client's pictures go on, and the log gains a few lines a second.
TEST_F(ServerFixture, AFloodOfSilentConnectionsCostsOnlyTheWaitingLimit) {
  Client steady(state_->port);
  ASSERT_TRUE(steady.open(target("steady")));
  ASSERT_TRUE(wait_until([&] { return client_sender(*state_, "steady") != nullptr; }));

  constexpr auto kFlood = 3s;
  // Room for what the process holds now and a margin well below what the flood would take.
  const std::size_t before = open_descriptors();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = before + 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  const auto mark = LogCapture::get().mark();
  const pid_t flood = start_flood(state_->port, kFlood, 800, saved);
  ASSERT_GT(flood, 0);

  std::size_t opens = 0, failed_opens = 0, frames = 0, peak = before;
  const auto began = std::chrono::steady_clock::now();
  for (std::uint32_t n = 1; std::chrono::steady_clock::now() - began < kFlood; ++n) {
    // What the page's file reads need: a descriptor, now.
    for (int i = 0; i < 20; ++i, ++opens) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) ++failed_opens;
      else ::close(fd);
    }
    peak = std::max(peak, open_descriptors());
    if (push(*state_, "steady", make_native_ws_frame(n, {0xff, 0xd8}))) {
      auto got = steady.read();
      if (!got.error && count_prefix(got.bytes) == n) ++frames;
    }
    std::this_thread::sleep_for(20ms);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(flood, &status, 0), flood);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);

  EXPECT_EQ(failed_opens, 0u) << "of " << opens;
  EXPECT_LE(peak, before + kMaxWaitingRequests + 8) << "descriptors held during the flood";
  EXPECT_GE(frames, 20u) << "the admitted client stopped getting pictures";
  // Three kinds of warning (accept, handshake, rejection), each at most once a second.
  const auto written = warnings(mark);
  EXPECT_LE(written.size(), 3u * (static_cast<std::size_t>(seconds.count()) + 2));
  std::uint64_t left = 0;
  for (const auto& line : written) left += left_out(line);
  EXPECT_GE(left, 100u) << "the flood's failures are counted, not written";

  // Once the flood's connections are gone a new client is admitted (the first tries may still
  // meet the last of them waiting).
  EXPECT_TRUE(wait_until(
      [&] {
        Client after(state_->port);
        return after.open(target("after")) && wait_until([&] { return client_sender(*state_, "after") != nullptr; }, 1s);
      },
      20s));
}

TEST(NativeWsQuery, ReadsTheLastTokenAndSessionWithoutDecoding) {
  struct Case {
    std::string target;
    bool token_ok;
    std::string session;
  };
  const Case cases[] = {
      {"/", false, ""},
      {"/?", false, ""},
      {"/?session=s&token=T", true, "s"},
      {"/?token=T=&session=s", false, "s"},
      {"/?Token=T&Session=s", false, ""},
      {"/?session=a+b&token=T", true, "a+b"},
      {"/?session=a=b&token=T", true, "a=b"},
      {"/?session&token", false, ""},
      {"/?token=T&token=", false, ""},
      {"/?session=s&&&token=T&x=", true, "s"},
  };
  for (const auto& c : cases) {
    const auto q = check_frame_query(c.target, "T");
    EXPECT_EQ(q.token_ok, c.token_ok) << c.target;
    EXPECT_EQ(q.session_id, c.session) << c.target;
  }
}

TEST(NativeWsState, ClientSenderFindsOnlyTheExactSessionAndRemovalChecksIdentity) {
  LogCapture::get();
  NativeWsState state(0, "t");
  EXPECT_EQ(client_sender(state, "s"), nullptr);
  auto older = std::make_shared<ClientFrameQueue>();
  auto newer = std::make_shared<ClientFrameQueue>();
  state.register_client("s", older);
  state.register_client("s", newer);
  EXPECT_EQ(client_sender(state, "s"), newer);
  EXPECT_FALSE(state.remove_client("s", older.get()));
  EXPECT_EQ(client_sender(state, "s"), newer);
  EXPECT_TRUE(state.remove_client("s", newer.get()));
  EXPECT_EQ(state.client_count(), 0u);
}

TEST(WarningPacer, WritesOnceAnIntervalAndCountsWhatItLeftOut) {
  WarningPacer pacer(1s);
  const WarningPacer::Clock::time_point t0{};
  struct Case {
    std::chrono::milliseconds at;
    std::optional<std::uint64_t> written;  // the count left out before a written line
  } const cases[] = {
      {0ms, 0},        {200ms, std::nullopt}, {999ms, std::nullopt}, {1000ms, 2},
      {1500ms, std::nullopt}, {2100ms, 1},    {9000ms, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(pacer.admit(t0 + c.at), c.written) << c.at.count();
}

TEST(ClientFrameQueue, TwoSlotsCountReservationsAndCloseDropsLateFills) {
  auto queue = std::make_shared<ClientFrameQueue>();
  int notified = 0;
  queue->set_notify([&] { ++notified; });
  auto a = queue->try_reserve();
  auto b = queue->try_reserve();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(queue->try_reserve()) << "reserved slots count against the two";
  { auto given_back = std::move(b); }
  auto c = queue->try_reserve();
  ASSERT_TRUE(c);
  std::move(*a).fill({1});
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(queue->try_reserve());
  EXPECT_EQ(queue->try_pop(), (NativeWsFrame{1}));
  queue->close();
  std::move(*c).fill({2});  // the client went away: silently dropped
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(queue->try_pop());
  EXPECT_FALSE(queue->try_reserve());
}

}  // namespace
}  // namespace pv::viewer_app
