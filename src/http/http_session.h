#pragma once
// One HTTP connection: reads requests one after another on its strand,
// applies the listening server's limits (read, write and idle timeouts,
// header and body size), runs CORS and routing, and writes each reply with a
// Date header and Content-Length. A TLS connection shakes hands first, within
// the read timeout. An upgraded connection leaves here for the WebSocket
// endpoint.
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include "http/cors.h"
#include "http/handler.h"
#include "transport/stream.h"

namespace vantri::http {

class HTTPServer;

class HttpSession : public Exchange, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(transport::Stream&& stream, HTTPServer& server);
  ~HttpSession() override;

  // Starts serving (any thread).
  void Run();
  // Closes the connection (any thread): at once, or once the reply being
  // written is out; a handler's later reply is dropped.
  void Close();

  void Reply(Response response) override;
  void Upgrade(UpgradeFn take) override;
  void HoldReply() override;

 private:
  using Clock = std::chrono::steady_clock;

  void handshake();
  void onHandshake(boost::system::error_code ec);
  void waitForRequest();
  void readHeader();
  void parseHeader();
  // Drops empty lines before the request line; true once a request line has
  // begun in the buffer.
  bool skipEmptyLines();
  void onHeader(boost::system::error_code ec);
  void onBody(boost::system::error_code ec);
  // Answers or closes after a failed read of the request; false when there was no error.
  bool endOnReadError(boost::system::error_code ec);
  void handleRequest();
  void failRequest(Status status, std::string_view message);
  void send(Response response, bool forceClose);
  void onWritten(bool keepAlive, boost::system::error_code ec);
  void closeNow();
  void lingerThenClose();
  void drainThenClose();
  // Timeouts and closing act on the TCP stream, plain or under TLS.
  transport::Stream::Tcp& tcp() { return stream_.next_layer(); }

  transport::Stream stream_;
  HTTPServer& server_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  RawRequest request_;
  HeaderList corsHeaders_;
  boost::asio::steady_timer writeTimer_;  // closes the connection while a handler is late
  Clock::time_point writeDeadline_;
  std::size_t headerBytes_ = 0;
  bool firstRequest_ = true;
  bool requestLineStarted_ = false;
  bool awaitingReply_ = false;
  bool replyHeld_ = false;  // the handler bounds the wait, not the write timeout
  bool writing_ = false;    // a reply is on its way out
  bool closeWhenWritten_ = false;
  bool closed_ = false;
  bool upgraded_ = false;
  bool tlsEstablished_ = false;
  std::unique_ptr<Response> response_;
  std::unique_ptr<boost::beast::http::response_serializer<ResponseBody>> serializer_;
};

}  // namespace vantri::http
