/*
 * Turns the Cluster URL into an endpoint, and writes an endpoint back with its password masked.
 * Parsing is a chain of checks: the first that fails returns its reason through Bad, so a
 * half-filled endpoint never leaves. Both directions rely on an IPv6 host being stored without
 * brackets.
 */
#include "cluster/redis_url.h"

#include <charconv>

#include <boost/url/parse.hpp>

namespace vantri::cluster {

namespace {

Error Bad(std::string_view why) {
  return Error{"invalid Cluster URL (redis://[:password@]host:port[/db]): " + std::string(why)};
}

}  // namespace

std::string RedisEndpoint::Redacted() const {
  const bool v6 = host.find(':') != std::string::npos;
  std::string url = "redis://";
  if (!password.empty()) url += ":***@";
  if (v6) url.push_back('[');
  url.append(host);
  if (v6) url.push_back(']');
  url.push_back(':');
  url.append(std::to_string(port));
  if (db != 0) {
    url.push_back('/');
    url.append(std::to_string(db));
  }
  return url;
}

Result<RedisEndpoint> ParseRedisUrl(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Bad("not a URL");
  // A view into text, which must outlive the parsing; the endpoint gets copies.
  const boost::urls::url_view& url = *parsed;
  if (url.scheme() != "redis") return Bad("the scheme must be redis");
  if (url.has_query() || url.has_fragment()) return Bad("no query or fragment is taken");
  if (!url.has_authority() || url.encoded_host().empty()) return Bad("no host");

  RedisEndpoint endpoint;
  if (url.has_userinfo()) {
    if (!url.user().empty()) return Bad("a user name is not taken, only :password");
    if (!url.has_password() || url.password().empty()) return Bad("empty password");
    endpoint.password = url.password();
  }
  switch (url.host_type()) {
    case boost::urls::host_type::ipv6:
      // host() would keep the brackets, so the address is formatted afresh.
      endpoint.host = url.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name:
      endpoint.host = url.host();
      break;
    default:
      return Bad("unsupported host");
  }
  if (!url.has_port() || url.port().empty()) return Bad("no port");
  {
    const std::string_view port = url.port();
    unsigned value = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so the end pointer is compared too; 65536 parses
    // but is refused here.
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || value == 0 || value > 65535)
      return Bad("port out of range");
    endpoint.port = static_cast<uint16_t>(value);
  }
  std::string_view path = url.encoded_path();
  if (!path.empty() && path != "/") {
    path.remove_prefix(1);
    int64_t db = -1;
    auto r = std::from_chars(path.data(), path.data() + path.size(), db);
    // "/3" gives 3, while "/3/" and "/3x" stop early and "/-1" is negative, so all three are
    // refused. A bare "/" skips this and keeps database 0.
    if (r.ec != std::errc() || r.ptr != path.data() + path.size() || db < 0)
      return Bad("the database must be a non-negative integer");
    endpoint.db = db;
  }
  return endpoint;
}

}  // namespace vantri::cluster
