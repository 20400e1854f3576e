#pragma once
// Small synchronous WebSocket and HTTP clients for tests, on loopback only,
// plain or over TLS. Every call takes a timeout; nothing blocks past it. Not
// thread-safe: one client per test thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "transport/stream.h"

namespace vantri::testing {

using namespace std::chrono_literals;
using boost::system::error_code;

struct HttpReply {
  error_code ec;  // transport failure or timeout; the fields below are empty then
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order, repeated names kept
  std::string body;

  // The first value of a header (case-insensitive name), if present.
  std::optional<std::string> Header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> Headers(std::string_view name) const;
};

// One HTTP/1.1 request on a fresh connection to 127.0.0.1:port ("Connection: close").
HttpReply HttpRequest(int port, std::string_view method, std::string_view target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      std::string_view body = {}, std::chrono::milliseconds timeout = 5s);
// The same to any address of this machine.
HttpReply HttpRequest(const boost::asio::ip::tcp::endpoint& to, std::string_view method,
                      std::string_view target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      std::string_view body = {}, std::chrono::milliseconds timeout = 5s);

// The same over TLS with the client settings `tls` (e.g. TrustingClientContext).
HttpReply HttpsRequest(int port, boost::asio::ssl::context& tls, std::string_view method,
                       std::string_view target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       std::string_view body = {}, std::chrono::milliseconds timeout = 5s);

// Writes raw bytes on a fresh connection and returns what the server sends
// until it closes or `timeout` passes. `closed` tells which of the two ended it.
struct RawReply {
  std::string data;
  bool closed = false;
};
RawReply RawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout = 5s);

class WsClient {
 public:
  struct Frame {
    error_code ec;  // set when the read failed; for a timeout: boost::beast::error::timeout
    std::string data;
    bool binary = false;
  };

  WsClient();
  // A client that speaks TLS (WSS) with these settings, which must outlive it.
  explicit WsClient(boost::asio::ssl::context& tls);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // TCP connect and WebSocket handshake on `target` (e.g. "/peerjs?id=a&token=t&key=peerjs").
  error_code Connect(int port, std::string_view target, std::chrono::milliseconds timeout = 5s);
  // The handshake response (status, headers) once Connect has run.
  const boost::beast::http::response<boost::beast::http::string_body>& HandshakeResponse() const {
    return handshake_;
  }

  error_code SendText(std::string_view text, std::chrono::milliseconds timeout = 5s);
  error_code SendBinary(std::string_view data, std::chrono::milliseconds timeout = 5s);
  error_code Ping(std::string_view payload, std::chrono::milliseconds timeout = 5s);
  // Sends a close frame and waits for the peer's echo (no error when it came;
  // CloseCode() then holds its code).
  error_code SendClose(uint16_t code, std::chrono::milliseconds timeout = 5s);

  // The next message, or the error that ended reading (also: a timeout).
  Frame Read(std::chrono::milliseconds timeout = 5s);
  // True when no message arrives within `window` (a read error counts as none).
  bool QuietFor(std::chrono::milliseconds window);
  // Waits for a pong; returns its payload.
  std::optional<std::string> WaitPong(std::chrono::milliseconds timeout = 5s);
  // Whether the server's last close frame arrived, and its code.
  bool CloseFrameReceived() const { return closeFrame_.has_value(); }
  std::optional<uint16_t> CloseCode() const { return closeFrame_; }

  // Drops the TCP connection without a close frame.
  void Drop();

 private:
  void watchControlFrames();
  void armRead();
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  error_code write(std::string_view data, bool binary, std::chrono::milliseconds timeout);

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<transport::ClientStream> ws_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::response<boost::beast::http::string_body> handshake_;
  boost::beast::websocket::ping_data pingData_;
  std::deque<Frame> frames_;
  std::deque<std::string> pongs_;
  std::optional<uint16_t> closeFrame_;
  bool reading_ = false;
  bool readDone_ = false;  // reading ended with an error (kept in frames_)
};

}  // namespace vantri::testing
