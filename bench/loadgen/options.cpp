/*
 * Turns the command line into a name-to-text map and the map into a checked Target, from which a
 * scenario derives its client settings. Args::Parse only splits words; numbers are converted when
 * a getter is called, so a bad one surfaces at that point. ParseTarget must succeed before
 * ClientSettingsFor is used, because the latter converts the host with a call that throws on a bad
 * address.
 */
#include "loadgen/options.h"

#include <charconv>
#include <random>

namespace vantri::bench {

namespace net = boost::asio;

// A word after an option is its value unless it begins with "--", so "-5" can be a value. "--port
// 9000 --tls" gives port = "9000" and tls = "". A repeated option keeps its last value.
Result<Args> Args::Parse(int argc, char** argv, int first) {
  Args args;
  for (int i = first; i < argc; ++i) {
    std::string word = argv[i];
    if (word.rfind("--", 0) != 0 || word.size() == 2) {
      return Error{"unexpected argument: " + word};
    }
    std::string name = word.substr(2);
    if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
      args.values_[name] = argv[++i];
    } else {
      args.values_[name] = "";
    }
  }
  return args;
}

// An option present without a value gives an empty string here, not the fallback; the numeric
// getters use the fallback in that case.
std::string Args::Get(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

long Args::GetInt(const std::string& name, long fallback) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return fallback;
  return std::stol(it->second);
}

double Args::GetDouble(const std::string& name, double fallback) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) return fallback;
  return std::stod(it->second);
}

ClientSettings Target::ClientSettingsFor() const {
  ClientSettings s;
  s.server = {net::ip::make_address(host), port};
  s.sources = sources;
  s.host_header = host + ":" + std::to_string(port);
  if (tls) {
    // The bench's own throwaway certificate: nothing to verify it against.
    s.tls = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
    s.tls->set_verify_mode(net::ssl::verify_none);
  }
  return s;
}

Result<std::vector<net::ip::address>> ParseSources(const std::string& text) {
  std::vector<net::ip::address> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // One past the end marks the last item as taken and ends the loop. Empty items are skipped, so
    // "a,,b" has two items and empty text gives an empty list.
    start = comma == std::string::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    boost::system::error_code ec;
    size_t dash = item.find('-');
    if (dash == std::string::npos) {
      auto a = net::ip::make_address(item, ec);
      if (ec) return Error{"bad source address: " + item};
      out.push_back(a);
      continue;
    }
    auto from = net::ip::make_address_v4(item.substr(0, dash), ec);
    if (ec) return Error{"bad source range: " + item};
    auto to = net::ip::make_address_v4(item.substr(dash + 1), ec);
    if (ec) return Error{"bad source range: " + item};
    auto lo = from.to_uint(), hi = to.to_uint();
    if (hi < lo || hi - lo > 255 || (lo >> 8) != (hi >> 8)) {
      return Error{"source range must stay within one /24: " + item};
    }
    for (auto v = lo; v <= hi; ++v) out.push_back(net::ip::address_v4(v));
  }
  return out;
}

Result<Target> ParseTarget(const Args& args) {
  Target t;
  t.host = args.Get("host", t.host);
  long port = args.GetInt("port", 0);
  // The range is tested on the long, before narrowing; 65537 would otherwise turn into port 1.
  if (port <= 0 || port > 65535) return Error{"--port is required (1..65535)"};
  t.port = static_cast<unsigned short>(port);
  t.key = args.Get("key", t.key);
  t.partner_in_query = args.Has("forwarder");
  t.tls = args.Has("tls");
  t.server_pid = static_cast<int>(args.GetInt("server-pid", 0));
  if (args.Has("sources")) {
    auto sources = ParseSources(args.Get("sources", ""));
    if (!sources) return Error{sources.error()};
    t.sources = std::move(sources.value());
  }
  boost::system::error_code ec;
  // Only the error code matters here. Host names are not resolved, so "localhost" is refused.
  net::ip::make_address(t.host, ec);
  if (ec) return Error{"--host must be an IP address: " + t.host};
  return t;
}

std::string RandomWord(size_t length) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::mt19937_64 rng{std::random_device{}()};
  // The array holds 36 characters and a terminating null, so sizeof is 37 and the highest index,
  // which the distribution includes, is 35.
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
  std::string w;
  for (size_t i = 0; i < length; ++i) w += kAlphabet[pick(rng)];
  return w;
}

}  // namespace vantri::bench
