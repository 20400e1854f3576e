/*
 * Reads the machine's interface addresses and turns a listener's binding into the URLs a browser
 * can open. Addresses are first reduced to plain IPv4 where they are mapped, and the tests for
 * wildcard, loopback and family then work on that form. A specific binding gives its one URL
 * without looking at the interfaces; a wildcard filters the list, sorts it into three groups and
 * formats them in order. An unreadable list is simply empty, which for a wildcard means no URLs.
 */
#include "console/network_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace vantri::console {

namespace {

namespace ip = boost::asio::ip;

// IPv4 addresses written as ::ffff:a.b.c.d are shown (and judged) as IPv4.
ip::address Unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool IsIPv4LinkLocal(const ip::address_v4& address) {
  return (address.to_uint() & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254.0.0/16
}

bool IsLoopback(const ip::address& address) {
  return address.is_loopback() || (address.is_v4() && (address.to_v4().to_uint() >> 24) == 127);
}

}  // namespace

std::vector<InterfaceAddress> ListInterfaceAddresses() {
  std::vector<InterfaceAddress> list;
  ifaddrs* head = nullptr;
  // On failure there is no list to free; after success every path must reach freeifaddrs, and the
  // entries hold their own copies.
  if (getifaddrs(&head) != 0) return list;
  for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    // An interface without an address is listed with a null pointer here.
    if (ifa->ifa_addr == nullptr) continue;
    InterfaceAddress entry;
    entry.interfaceName = ifa->ifa_name != nullptr ? ifa->ifa_name : "";
    entry.up = (ifa->ifa_flags & IFF_UP) != 0 && (ifa->ifa_flags & IFF_RUNNING) != 0;
    entry.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      entry.address = ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
      // The scope id keeps the zone of a link-local address, without which it does not say which
      // link it is on.
      entry.address = ip::address_v6(bytes, in6->sin6_scope_id);
    } else {
      continue;
    }
    list.push_back(std::move(entry));
  }
  freeifaddrs(head);
  return list;
}

std::string UrlFor(std::string_view scheme, const ip::address& address, unsigned short port) {
  std::string host;
  if (address.is_v6()) {
    std::string text = address.to_string();
    // A zone ("fe80::1%eth0") is written "%25eth0" inside a URL.
    if (const auto percent = text.find('%'); percent != std::string::npos) {
      text.insert(percent + 1, "25");
    }
    host = "[" + text + "]";
  } else {
    host = address.to_string();
  }
  std::string url;
  url.append(scheme);
  url += "://";
  url += host;
  url += ':';
  url += std::to_string(port);
  url += '/';
  return url;
}

bool ListensOnEveryInterface(const ListeningOn& listening) {
  return Unmapped(listening.address).is_unspecified();
}

std::vector<OpenUrl> SelectOpenUrls(const ListeningOn& listening,
                                    const std::vector<InterfaceAddress>& interfaces) {
  const ip::address bound = Unmapped(listening.address);
  if (!ListensOnEveryInterface(listening)) {
    return {OpenUrl{UrlFor(listening.scheme, bound, listening.port), IsLoopback(bound)}};
  }

  const bool takesV4 = bound.is_v4() || listening.dualStack;
  const bool takesV6 = bound.is_v6();
  // IPv4 first (link-local last among them), then IPv6.
  std::array<std::vector<ip::address>, 3> groups;
  for (const InterfaceAddress& entry : interfaces) {
    if (!entry.up || entry.loopback) continue;
    const ip::address address = Unmapped(entry.address);
    if (address.is_unspecified() || address.is_multicast() || IsLoopback(address)) continue;
    std::size_t group;
    if (address.is_v4()) {
      if (!takesV4) continue;
      group = IsIPv4LinkLocal(address.to_v4()) ? 1 : 0;
    } else {
      if (!takesV6 || address.to_v6().is_link_local()) continue;
      group = 2;
    }
    std::vector<ip::address>& list = groups[group];
    // The same address may be listed on two interfaces; once is enough.
    if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
  }

  std::vector<OpenUrl> urls;
  for (const auto& group : groups) {
    for (const ip::address& address : group) {
      urls.push_back(OpenUrl{UrlFor(listening.scheme, address, listening.port), false});
    }
  }
  return urls;
}

}  // namespace vantri::console
