/*
 * Times repeated GETs over one blocking TCP connection and prints a single JSON line of results to
 * standard output. Each pass sends a request, reads the whole response, takes the sample and only
 * then parses the body, so JSON parsing stays out of the figures. A status other than 200 or an
 * exception ends the run early with an error field and exit status 1.
 */
#include <algorithm>
#include <chrono>
#include <iostream>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "loadgen/scenarios.h"
#include "loadgen/stats.h"

namespace vantri::bench {

namespace net = boost::asio;
namespace http = boost::beast::http;

int RunPeersTiming(const Args& args, const Target& target) {
  const int count = static_cast<int>(args.GetInt("count", 20));
  const std::string path = args.Get("path", "/" + target.key + "/peers");
  boost::json::object o;
  o["scenario"] = "peers";
  try {
    net::io_context ioc;
    net::ip::tcp::socket sock(ioc);
    sock.connect({net::ip::make_address(target.host), target.port});
    sock.set_option(net::ip::tcp::no_delay(true));
    // Declared outside the loop because a read may take in bytes beyond the current message, and
    // the next read on this connection must find them.
    boost::beast::flat_buffer buffer;
    std::vector<uint32_t> samples;
    size_t ids = 0, body_bytes = 0;
    for (int i = 0; i < count; ++i) {
      http::request<http::empty_body> req{http::verb::get, path, 11};
      req.set(http::field::host, target.host + ":" + std::to_string(target.port));
      req.keep_alive(true);
      auto t0 = std::chrono::steady_clock::now();
      http::write(sock, req);
      http::response_parser<http::string_body> parser;
      // Raises Beast's default limit for response bodies, so a long list does not fail the read
      // until it passes 64 MiB.
      parser.body_limit(64 * 1024 * 1024);
      http::read(sock, buffer, parser);
      auto took = std::chrono::steady_clock::now() - t0;
      auto& res = parser.get();
      if (res.result() != http::status::ok) {
        o["error"] = "status " + std::to_string(res.result_int());
        std::cout << boost::json::serialize(o) << std::endl;
        return 1;
      }
      samples.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
      body_bytes = res.body().size();
      boost::system::error_code ec;
      auto list = boost::json::parse(res.body(), ec);
      // Reflects the last response alone, as does body_bytes; a body that is not a JSON array
      // gives 0.
      ids = (!ec && list.is_array()) ? list.as_array().size() : 0;
    }
    auto p = ComputePercentiles(samples);
    o["count"] = count;
    o["ids"] = ids;
    o["body_bytes"] = body_bytes;
    o["p50_ms"] = p.p50_us / 1000.0;
    o["max_ms"] = p.max_us / 1000.0;
  } catch (const std::exception& e) {
    o["error"] = e.what();
    std::cout << boost::json::serialize(o) << std::endl;
    return 1;
  }
  std::cout << boost::json::serialize(o) << std::endl;
  return 0;
}

}  // namespace vantri::bench
