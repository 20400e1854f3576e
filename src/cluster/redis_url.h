#pragma once
// Where the nodes of one realm meet: redis://[:password@]host:port[/db].
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantri::cluster {

struct RedisEndpoint {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
  uint16_t port = 0;
  std::string password;  // empty: no AUTH
  int64_t db = 0;

  // The URL without the password, for the log.
  std::string Redacted() const;
};

// Parses the URL. The scheme, host and port are required; the password and
// database are optional. Refused with a reason: another scheme, a user name,
// a missing or out-of-range port, a database that is not a non-negative
// integer, a query or fragment, anything after the database.
Result<RedisEndpoint> ParseRedisUrl(std::string_view url);

}  // namespace vantri::cluster
