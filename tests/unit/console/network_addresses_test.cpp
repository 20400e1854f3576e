/*
 * Checks which URLs a server can be opened at, given the address it listens on and the machine's
 * interfaces. Most tests build the listening side with On, pass it with a fixed interface list
 * through Urls, and compare the resulting strings in order. The fixed list keeps the selection
 * independent of the host running the tests. UrlFor is checked directly for its spelling of
 * addresses, and only the last test reads the real interfaces.
 */
#include "console/network_addresses.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantri::console {
namespace {

using ::testing::ElementsAreArray;
namespace ip = boost::asio::ip;

// ip::make_address throws on text it cannot parse, so a typo in kMachine ends the program while
// its globals are being built, before a test runs.
InterfaceAddress Iface(const char* name, const char* address, bool up = true,
                       bool loopback = false) {
  return InterfaceAddress{name, up, loopback, ip::make_address(address)};
}

// A machine with a bit of everything, in the order getifaddrs lists it:
// addresses of one family are not grouped, and IPv6 comes in between.
const std::vector<InterfaceAddress> kMachine = {
    Iface("lo", "127.0.0.1", true, true),
    Iface("lo", "::1", true, true),
    Iface("eth0", "fe80::fc:ff:fe00:1"),
    Iface("eth0", "2001:db8::5"),
    Iface("eth0", "192.168.1.23"),
    Iface("wlan0", "169.254.7.7"),
    Iface("wlan0", "10.0.0.8"),
    Iface("wlan0", "fd00::2"),
    Iface("eth1", "172.16.0.4", /*up=*/false),
    Iface("eth1", "2001:db8::99", /*up=*/false),
    Iface("docker0", "192.168.1.23"),  // the same address twice
    Iface("tun0", "127.0.0.2"),        // a loopback address on another interface
    Iface("tun0", "::ffff:10.9.9.9"),  // an IPv4 address in IPv6 form
};

// Flattens each OpenUrl to one string, with the thisMachineOnly flag as a suffix, so a single
// ordered comparison covers both the URL and the flag.
std::vector<std::string> Urls(const ListeningOn& listening,
                              const std::vector<InterfaceAddress>& interfaces = kMachine) {
  std::vector<std::string> urls;
  for (const OpenUrl& url : SelectOpenUrls(listening, interfaces)) {
    urls.push_back(url.url + (url.thisMachineOnly ? " (this machine)" : ""));
  }
  return urls;
}

ListeningOn On(const char* address, unsigned short port = 9000, bool dualStack = false,
               const char* scheme = "http") {
  return ListeningOn{scheme, ip::make_address(address), dualStack, port};
}

TEST(SelectOpenUrls, WildcardsListTheAddressesOfTheBoundFamilies) {
  struct Case {
    const char* name;
    ListeningOn listening;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> v4 = {"http://192.168.1.23:9000/", "http://10.0.0.8:9000/",
                                       "http://10.9.9.9:9000/", "http://169.254.7.7:9000/"};
  // fe80::fc:ff:fe00:1 is left out here, unlike the IPv4 link-local address above. The mapped
  // address counts as IPv4, so it is absent too.
  const std::vector<std::string> v6 = {"http://[2001:db8::5]:9000/", "http://[fd00::2]:9000/"};
  std::vector<std::string> both = v4;
  both.insert(both.end(), v6.begin(), v6.end());
  const Case cases[] = {
      {"0.0.0.0 takes IPv4 only", On("0.0.0.0"), v4},
      {":: taking IPv4 too lists both, IPv4 first", On("::", 9000, true), both},
      {":: with IPv6 only", On("::", 9000, false), v6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Urls(c.listening), ElementsAreArray(c.expected));
  }
}

TEST(SelectOpenUrls, ASpecificAddressIsTheOnlyOne) {
  struct Case {
    ListeningOn listening;
    std::string expected;
  };
  const Case cases[] = {
      {On("192.168.1.23"), "http://192.168.1.23:9000/"},
      // Not among the interfaces: the operator asked for it all the same.
      {On("10.1.2.3"), "http://10.1.2.3:9000/"},
      {On("2001:db8::5"), "http://[2001:db8::5]:9000/"},
      {On("::ffff:192.168.1.23"), "http://192.168.1.23:9000/"},
      {On("127.0.0.1"), "http://127.0.0.1:9000/ (this machine)"},
      {On("127.3.4.5"), "http://127.3.4.5:9000/ (this machine)"},
      {On("::1"), "http://[::1]:9000/ (this machine)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listening.address.to_string());
    EXPECT_THAT(Urls(c.listening), ElementsAreArray({c.expected}));
  }
}

TEST(SelectOpenUrls, PortAndSchemeGoIntoEveryUrl) {
  const std::vector<InterfaceAddress> machine = {Iface("eth0", "192.168.1.23"),
                                                 Iface("eth0", "fd00::2")};
  EXPECT_THAT(Urls(On("::", 44321, true, "https"), machine),
              ElementsAreArray({"https://192.168.1.23:44321/", "https://[fd00::2]:44321/"}));
  EXPECT_THAT(Urls(On("10.1.2.3", 1, false, "https")), ElementsAreArray({"https://10.1.2.3:1/"}));
}

TEST(SelectOpenUrls, NoUsableInterfaceGivesNone) {
  // Each entry fails for its own reason: two are loopback, one is on an interface that is down,
  // and one is IPv6 link-local.
  const std::vector<InterfaceAddress> loopbackOnly = {
      Iface("lo", "127.0.0.1", true, true), Iface("lo", "::1", true, true),
      Iface("eth0", "192.168.1.23", /*up=*/false), Iface("eth0", "fe80::1")};
  EXPECT_THAT(Urls(On("::", 9000, true), loopbackOnly), ::testing::IsEmpty());
  // The braces pass an empty list, which differs from omitting the argument and getting kMachine.
  EXPECT_THAT(Urls(On("0.0.0.0"), {}), ::testing::IsEmpty());
}

TEST(UrlFor, WritesIPv6InBracketsWithItsZoneEscaped) {
  EXPECT_EQ(UrlFor("http", ip::make_address("192.0.2.1"), 80), "http://192.0.2.1:80/");
  EXPECT_EQ(UrlFor("http", ip::make_address("2001:db8::1"), 80), "http://[2001:db8::1]:80/");
  // A percent sign starts an escape in a URL, so the one before the zone becomes %25. Asio holds
  // the zone as a numeric scope and looks its name up again when printing, so this line needs an
  // interface called lo.
  EXPECT_EQ(UrlFor("http", ip::make_address("fe80::1%lo"), 80), "http://[fe80::1%25lo]:80/");
}

TEST(ListInterfaceAddresses, ListsTheLoopbackInterface) {
  // The tests talk to servers over lo, so it is up wherever they run.
  bool sawLoopback = false;
  // What else the machine has is unknown, so other entries are only required to carry an interface
  // name.
  for (const InterfaceAddress& entry : ListInterfaceAddresses()) {
    if (entry.loopback && entry.address == ip::make_address("127.0.0.1")) sawLoopback = true;
    EXPECT_FALSE(entry.interfaceName.empty());
  }
  EXPECT_TRUE(sawLoopback);
}

}  // namespace
}  // namespace vantri::console
