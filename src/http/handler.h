#pragma once
// What a route handler sees: the parsed request with its route variables,
// and the exchange through which it answers (at once or later, from any
// thread) or hands the connection over to the WebSocket endpoint.
#include <functional>
#include <memory>
#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/response.h"
#include "http/router.h"
#include "transport/stream.h"

namespace vantri::http {

using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct Request {
  const RawRequest& msg;
  const std::string& path;      // percent-decoded
  const std::string& rawQuery;  // without "?"
  const RouteVars& vars;
};

class Exchange {
 public:
  using UpgradeFn = std::function<void(transport::Stream&&, RawRequest&&)>;
  virtual ~Exchange() = default;
  // Answers the request; callable once, from any thread. A reply that comes
  // after the connection was closed (write timeout, Stop) is dropped.
  virtual void Reply(Response response) = 0;
  // Hands the connection over: `take` receives the stream and the request on
  // the connection's strand, and the HTTP session ends without answering.
  virtual void Upgrade(UpgradeFn take) = 0;
  // The handler keeps the request unanswered for longer than the write
  // timeout allows: it answers every request it keeps, and its own limits
  // bound the wait. The write timeout then counts from the reply. Called
  // while the handler runs, on the connection's strand.
  virtual void HoldReply() {}
};

using ExchangePtr = std::shared_ptr<Exchange>;
using Handler = std::function<void(const Request&, const ExchangePtr&)>;

}  // namespace vantri::http
