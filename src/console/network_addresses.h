#pragma once
// The addresses of this machine's network interfaces, and which of them a
// device on the network can open the page at. The listing (getifaddrs) is
// kept apart from the choice so that a test can feed the choice a made-up
// list. Plain functions; safe from any thread.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace vantri::console {

// One address of one interface, as the system lists it.
struct InterfaceAddress {
  std::string interfaceName;
  bool up = false;        // administratively up and running (has a carrier)
  bool loopback = false;  // the interface is a loopback interface
  boost::asio::ip::address address;
};

// Every IPv4 and IPv6 address of every interface, in the system's order.
// Empty when the list cannot be read.
std::vector<InterfaceAddress> ListInterfaceAddresses();

// Where the listener is bound.
struct ListeningOn {
  std::string scheme = "http";       // "https" when the listener speaks TLS
  boost::asio::ip::address address;  // unspecified (0.0.0.0 or ::) means every interface
  bool dualStack = false;            // an IPv6 wildcard that takes IPv4 connections too
  unsigned short port = 0;
};

// True when the listener takes connections on every interface (0.0.0.0, ::).
bool ListensOnEveryInterface(const ListeningOn& listening);

struct OpenUrl {
  std::string url;               // e.g. "http://192.168.1.23:9000/"
  bool thisMachineOnly = false;  // a loopback address: no other device can use it
};

// The addresses to open the page at, IPv4 first, then IPv6 in brackets.
// A specific bound address is the only one, whatever it is. A wildcard gives
// every address of the bound families on the interfaces that are up, except
// loopback addresses and IPv6 link-local ones (a browser cannot open those
// without a zone); IPv4 link-local addresses come after the other IPv4 ones.
std::vector<OpenUrl> SelectOpenUrls(const ListeningOn& listening,
                                    const std::vector<InterfaceAddress>& interfaces);

// "scheme://address:port/", an IPv6 address in brackets.
std::string UrlFor(std::string_view scheme, const boost::asio::ip::address& address,
                   unsigned short port);

}  // namespace vantri::console
