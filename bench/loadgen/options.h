#pragma once
// Command-line options of the load generator ("--name value" pairs and bare
// "--flag"s) and the target every scenario shares.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "loadgen/peer_client.h"
#include "util/result.h"

namespace vantri::bench {

class Args {
 public:
  // Parses argv[first..argc). Fails on a word that is not an option.
  static Result<Args> Parse(int argc, char** argv, int first);

  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  std::string Get(const std::string& name, const std::string& fallback) const;
  long GetInt(const std::string& name, long fallback) const;
  double GetDouble(const std::string& name, double fallback) const;

 private:
  std::map<std::string, std::string> values_;
};

// The server under load, the same for every scenario.
struct Target {
  std::string host = "127.0.0.1";
  unsigned short port = 9000;
  std::string key = "peerjs";
  // The reference forwarder pairs sockets by a "partner" query parameter.
  bool partner_in_query = false;
  bool tls = false;  // WSS instead of WS (the signalling sockets only)
  std::vector<boost::asio::ip::address> sources;
  int server_pid = 0;  // 0: server CPU and memory are not sampled

  ClientSettings ClientSettingsFor() const;
};

// Reads --host --port --key --forwarder --tls --sources --server-pid.
Result<Target> ParseTarget(const Args& args);

// "127.0.0.2-127.0.0.9" or "127.0.0.2,127.0.0.3" (IPv4 ranges in the last
// octet only).
Result<std::vector<boost::asio::ip::address>> ParseSources(const std::string& text);

// Concatenates text pieces (numbers via std::to_string first). Spelled out
// because GCC 12 warns falsely (-Wrestrict) on "literal" + std::string.
template <class... Parts>
std::string Join(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// A short random word that keeps ids of concurrent or repeated runs apart.
std::string RandomWord(size_t length);

}  // namespace vantri::bench
