// LAN candidate gathering over injected interface lists and the machine's own interfaces.
#include "pv/transport/p2p_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pv/base/log_capture.h"
#include "pv/transport/interface_addresses_fake.h"
#include "pv/transport/socket_addr.h"

namespace pv::transport {
namespace {

namespace ip = boost::asio::ip;
using pv::log::CapturedLog;

// ip::make_address throws on text it cannot parse.
std::vector<ip::address> addrs(std::initializer_list<const char*> texts) {
  std::vector<ip::address> out;
  for (const char* t : texts) out.push_back(ip::make_address(t));
  return out;
}

std::vector<std::string> texts(const std::vector<ip::udp::endpoint>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(socket_addr_text(c));
  return out;
}

// The wildcard address is never offered; only its port 50000 is carried into each candidate, whose
// address comes from the interface list.
const Result<ip::udp::endpoint> bound_50000 = ip::udp::endpoint(ip::address_v4::any(), 50000);

// The cases show loopback, link-local (169.254/16 and fe80::/10) and unspecified addresses
// dropped, duplicates kept once, and IPv4 sorted numerically ahead of IPv6, which comes in address
// order. fe80::/10 runs from fe80 to febf, so febf::1 is dropped while fe7f::1 and fec0::1 stay.
TEST(GatherLocalCandidates, FiltersSortsAndDeduplicates) {
  struct Case {
    const char* name;
    std::vector<ip::address> interfaces;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"loopback only", addrs({"127.0.0.1", "::1"}), {}},
      {"nothing at all", {}, {}},
      {"two private IPv4 in address order",
       addrs({"192.168.1.20", "10.0.0.5"}),
       {"10.0.0.5:50000", "192.168.1.20:50000"}},
      {"an address on two interfaces occurs once",
       addrs({"10.0.0.5", "192.168.1.20", "10.0.0.5"}),
       {"10.0.0.5:50000", "192.168.1.20:50000"}},
      {"link-local dropped, ULA and global after IPv4",
       addrs({"fd00::1", "169.254.3.4", "fe80::1", "2001:db8::5", "172.16.0.9"}),
       {"172.16.0.9:50000", "[2001:db8::5]:50000", "[fd00::1]:50000"}},
      {"fe80::/10 ends at febf", addrs({"febf::1", "fec0::1", "fe7f::1"}), {"[fe7f::1]:50000", "[fec0::1]:50000"}},
      {"unspecified dropped", addrs({"0.0.0.0", "::", "8.8.8.8"}), {"8.8.8.8:50000"}},
      {"all of 127/8 and only 169.254/16",
       addrs({"127.255.255.254", "126.0.0.1", "128.0.0.1", "169.253.0.1", "169.255.0.1", "169.254.255.255"}),
       {"126.0.0.1:50000", "128.0.0.1:50000", "169.253.0.1:50000", "169.255.0.1:50000"}},
      {"IPv4 compares as a number, not as text",
       addrs({"9.0.0.1", "10.0.0.1", "100.0.0.1"}),
       {"9.0.0.1:50000", "10.0.0.1:50000", "100.0.0.1:50000"}},
      {"exactly eight kept whole",
       addrs({"10.0.0.8", "10.0.0.7", "10.0.0.6", "10.0.0.5", "10.0.0.4", "10.0.0.3", "10.0.0.2", "10.0.0.1"}),
       {"10.0.0.1:50000", "10.0.0.2:50000", "10.0.0.3:50000", "10.0.0.4:50000", "10.0.0.5:50000", "10.0.0.6:50000",
        "10.0.0.7:50000", "10.0.0.8:50000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh log per case sees only that case's lines. No line is expected while the list stays
    // within the cap; front() is only evaluated when the check fails, and then a line exists.
    CapturedLog log;
    EXPECT_EQ(texts(gather_local_candidates(bound_50000, FakeInterfaceAddresses(c.interfaces))), c.want);
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  }
}

TEST(GatherLocalCandidates, CapsAtEightLowestWithOneDebugLine) {
  // Ten usable addresses, two of them IPv6, reported in no order, plus a duplicate: distinct 10.
  const auto interfaces = addrs({"2001:db8::1", "10.0.0.9", "10.0.0.3", "fd00::1", "10.0.0.1", "10.0.0.7", "10.0.0.5",
                                 "10.0.0.2", "10.0.0.8", "10.0.0.3", "10.0.0.4"});
  CapturedLog log;
  const auto got = gather_local_candidates(bound_50000, FakeInterfaceAddresses(interfaces));
  EXPECT_EQ(texts(got),
            (std::vector<std::string>{"10.0.0.1:50000", "10.0.0.2:50000", "10.0.0.3:50000", "10.0.0.4:50000",
                                      "10.0.0.5:50000", "10.0.0.7:50000", "10.0.0.8:50000", "10.0.0.9:50000"}));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DEBUG pellwick_transport::p2p_probe: "
                          "gather_local_candidates: capping local candidate list total=10 cap=8"),
            std::string::npos)
      << lines[0];
}

// The scope id on the interface address is cleared in the candidate, so its text has no zone, and
// the port comes from the bound endpoint.
TEST(GatherLocalCandidates, CandidatesCarryTheEndpointPortAndNoZone) {
  const Result<ip::udp::endpoint> bound = ip::udp::endpoint(ip::address_v4::any(), 1);
  auto scoped = ip::make_address_v6("2001:db8::7");
  scoped.scope_id(3);
  const auto got = gather_local_candidates(bound, FakeInterfaceAddresses({ip::address(scoped)}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].port(), 1);
  EXPECT_EQ(got[0].address().to_v6().scope_id(), 0u);
  EXPECT_EQ(socket_addr_text(got[0]), "[2001:db8::7]:1");
}

// A failed local address and a failed interface listing each give an empty list and exactly one
// warning line that carries the error text.
TEST(GatherLocalCandidates, FailuresYieldNoCandidatesAndAWarning) {
  {
    CapturedLog log;
    const Result<ip::udp::endpoint> no_addr = fail("endpoint closed");
    EXPECT_TRUE(gather_local_candidates(no_addr, FakeInterfaceAddresses(addrs({"10.0.0.1"}))).empty());
    EXPECT_EQ(log.matching({" WARN pellwick_transport::p2p_probe: gather_local_candidates: endpoint.local_addr failed",
                            "error=endpoint closed"})
                  .size(),
              1u);
    EXPECT_EQ(log.lines().size(), 1u);
  }
  {
    CapturedLog log;
    EXPECT_TRUE(
        gather_local_candidates(bound_50000, FakeInterfaceAddresses(Error("getifaddrs: Too many open files"))).empty());
    EXPECT_EQ(log.matching({" WARN pellwick_transport::p2p_probe: gather_local_candidates: get_if_addrs failed",
                            "error=getifaddrs: Too many open files"})
                  .size(),
              1u);
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

// Checks only what holds on any host: loopback is listed but never offered, the count stays within
// kMaxLocalCandidates, and every candidate uses the bound port.
TEST(GatherLocalCandidates, ReadsThisMachinesInterfaces) {
  // Every machine has its loopback interface; it must be listed, and never offered.
  const auto listed = system_interface_addresses().list();
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_NE(std::find(listed->begin(), listed->end(), ip::make_address("127.0.0.1")), listed->end());

  const auto got = gather_local_candidates(bound_50000, system_interface_addresses());
  EXPECT_LE(got.size(), kMaxLocalCandidates);
  for (const auto& c : got) {
    EXPECT_EQ(c.port(), 50000);
    EXPECT_FALSE(c.address().is_loopback()) << socket_addr_text(c);
    EXPECT_FALSE(c.address().is_unspecified()) << socket_addr_text(c);
  }
}

// The cases show what parses: a decimal port up to 65535 with leading zeros ("0080" becomes 80)
// and no sign; IPv4 with exactly four octets and no leading zero; IPv6 only inside brackets and
// without a zone; brackets never around IPv4; no surrounding spaces. Every rejection gives the
// same text.
TEST(SocketAddr, TextFormsAndParsing) {
  struct Case {
    const char* text;
    const char* want;  // the re-written text, or nullptr when it must not parse
  };
  const Case cases[] = {
      {"10.0.0.5:50000", "10.0.0.5:50000"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[2001:db8::5]:443", "[2001:db8::5]:443"},
      {"[::ffff:10.0.0.1]:7", "[::ffff:10.0.0.1]:7"},
      {"1.2.3.4:0080", "1.2.3.4:80"},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:+80", nullptr},
      {"1.2.3.4:-1", nullptr},
      {"01.2.3.4:80", nullptr},
      {"1.2.3:80", nullptr},
      {"1.2.3.4.5:80", nullptr},
      {"host.example:80", nullptr},
      {"2001:db8::5:443", nullptr},
      {"[2001:db8::5]443", nullptr},
      {"[2001:db8::5]", nullptr},
      {"[fe80::1%2]:80", nullptr},
      {"[10.0.0.1]:80", nullptr},
      {" 1.2.3.4:80", nullptr},
      {"1.2.3.4:80 ", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_socket_addr(c.text);
    if (c.want == nullptr) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), "invalid socket address syntax");
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(socket_addr_text(*r), c.want);
    }
  }
  // The C-string parsers underneath must not see a text cut short at a NUL.
  EXPECT_FALSE(parse_socket_addr(std::string_view("1.2.3.4\0:80", 11)));
  EXPECT_FALSE(parse_socket_addr(std::string_view("[::1\0]:80", 9)));
}

TEST(SocketAddr, DialableExcludesUnspecifiedMulticastAndBroadcast) {
  const std::pair<const char*, bool> cases[] = {
      {"10.0.0.1", true},
      {"8.8.8.8", true},
      {"2001:db8::1", true},
      {"127.0.0.1", true},
      {"fe80::1", true},
      {"255.255.255.254", true},
      {"0.0.0.0", false},
      {"::", false},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"255.255.255.255", false},
      {"ff02::1", false},
      {"::ffff:0.0.0.0", false},
      {"::ffff:224.1.2.3", false},
      {"::ffff:255.255.255.255", false},
      {"::ffff:10.0.0.1", true},
  };
  for (const auto& [text, dialable] : cases) EXPECT_EQ(is_dialable(ip::make_address(text)), dialable) << text;
}

}  // namespace
}  // namespace pv::transport
