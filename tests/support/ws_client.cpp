/*
 * Offers one-shot HTTP exchanges and a WebSocket client as blocking calls built on asynchronous
 * Asio operations. A call starts its operations, then RunUntil turns the io_context on the calling
 * thread until a completion handler sets a flag or the deadline passes. The one-shot calls use a
 * context and socket of their own, while WsClient keeps one context and a standing read for its
 * lifetime. That read starts once Connect succeeds and fills frames_, and the control callback
 * fills pongs_ and closeFrame_; both make progress only while some call is running the context.
 */
#include "support/ws_client.h"

#include <algorithm>
#include <array>

#include <strings.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace vantri::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

tcp::endpoint Loopback(int port) {
  return tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
}

// Runs `ioc` until `done()` or the timeout; true when done.
bool RunUntil(net::io_context& ioc, const std::function<bool()>& done,
              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A context that ran out of work in an earlier call is left stopped, and run_one_for would then
  // return without running any handler.
  ioc.restart();
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero timeout.
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // At most one handler runs per round, so done() is checked after each of them. The wait is
    // what is left of the timeout: with 2 s of 5 s used, at most 3 s more.
    ioc.run_one_for(deadline - now);
    if (ioc.stopped()) ioc.restart();
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The lengths are compared first because strncasecmp looks only at the given count of
    // characters: without that check a stored "Content" would match a search for "Content-Length".
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpReply::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0)
      out.push_back(v);
  }
  return out;
}

HttpReply HttpRequest(int port, std::string_view method, std::string_view target,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      std::string_view body, std::chrono::milliseconds timeout) {
  return HttpRequest(Loopback(port), method, target, headers, body, timeout);
}

namespace {

// Chains connect, the TLS handshake when `tls` is set, write and read, each started by the handler
// of the step before. An error at any step is stored in reply.ec and sets `done`, which ends the
// chain. The handlers refer to locals of this function, so `ioc` must not run after it returns.
HttpReply Request(const tcp::endpoint& to, net::ssl::context* tls, std::string_view method,
                  std::string_view target,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  std::string_view body, std::chrono::milliseconds timeout) {
  HttpReply reply;
  net::io_context ioc;
  transport::ClientStream stream = tls ? transport::ClientStream(beast::tcp_stream(ioc), *tls)
                                 : transport::ClientStream(beast::tcp_stream(ioc));
  // Set once, so connect, handshake, write and read share this one deadline instead of getting a
  // full timeout each.
  stream.next_layer().expires_after(timeout);
  bool done = false;
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  // An IPv6 address needs brackets to keep its colons apart from the port: ::1 and 9000 give
  // "[::1]:9000".
  const std::string host =
      to.address().is_v6() ? "[" + to.address().to_string() + "]" : to.address().to_string();
  req.set(http::field::host, host + ":" + std::to_string(to.port()));
  req.set(http::field::connection, "close");
  // insert adds a field where set would replace it, so repeated names in `headers` all go out, and
  // a Host given by the caller is sent beside the one set above.
  for (const auto& [k, v] : headers) req.insert(k, v);
  // A POST without a body still goes through prepare_payload, so that it carries "Content-Length:
  // 0".
  if (!body.empty() || method == "POST") {
    req.body() = std::string(body);
    req.prepare_payload();
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Raises the parser's default limit for large replies; a body above 64 MiB ends the read with an
  // error in reply.ec.
  parser.body_limit(64 * 1024 * 1024);
  // A HEAD reply may announce a Content-Length but carries no body; without the skip the read
  // would wait for bytes that never come.
  parser.skip(method == "HEAD");

  const auto exchange = [&] {
    http::async_write(stream, req, [&](error_code ec, std::size_t) {
      if (ec) {
        reply.ec = ec;
        done = true;
        return;
      }
      http::async_read(stream, buffer, parser, [&](error_code ec, std::size_t) {
        reply.ec = ec;
        done = true;
      });
    });
  };
  stream.next_layer().async_connect(to, [&](error_code ec) {
    if (ec) {
      reply.ec = ec;
      done = true;
      return;
    }
    if (!stream.IsTls()) {
      exchange();
      return;
    }
    stream.async_handshake(net::ssl::stream_base::client, [&](error_code ec) {
      if (ec) {
        reply.ec = ec;
        done = true;
        return;
      }
      exchange();
    });
  });
  // Waits one second longer than the stream's own deadline (6 s for the default 5 s), so the
  // stream normally reports its timeout through a handler first and this is only the fallback.
  if (!RunUntil(
          ioc, [&] { return done; }, timeout + 1s))
    reply.ec = beast::error::timeout;
  if (!reply.ec) {
    const auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    for (const auto& f : res) reply.headers.emplace_back(f.name_string(), f.value());
    reply.body = res.body();
  }
  return reply;
}

}  // namespace

HttpReply HttpRequest(const tcp::endpoint& to, std::string_view method, std::string_view target,
                      const std::vector<std::pair<std::string, std::string>>& headers,
                      std::string_view body, std::chrono::milliseconds timeout) {
  return Request(to, nullptr, method, target, headers, body, timeout);
}

HttpReply HttpsRequest(int port, net::ssl::context& tls, std::string_view method,
                       std::string_view target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       std::string_view body, std::chrono::milliseconds timeout) {
  return Request(Loopback(port), &tls, method, target, headers, body, timeout);
}

RawReply RawExchange(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
  RawReply reply;
  net::io_context ioc;
  tcp::socket sock(ioc);
  error_code ec;
  sock.connect(Loopback(port), ec);
  // A failed connect gives the empty reply, with `closed` still false.
  if (ec) return reply;
  bool done = false;
  std::string out(bytes);
  std::array<char, 8192> buf{};
  // Each completion keeps its bytes and starts the next read, until any error, end of file
  // included, marks the connection closed. The lambda refers to itself and to `buf`, so both have
  // to stay in scope while `ioc` runs.
  std::function<void()> readMore = [&] {
    sock.async_read_some(net::buffer(buf), [&](error_code ec, std::size_t n) {
      reply.data.append(buf.data(), n);
      if (ec) {
        reply.closed = true;
        done = true;
        return;
      }
      readMore();
    });
  };
  // The write and the reads run side by side, so an answer sent before the server has taken all
  // the bytes is still collected. The write's own result is ignored.
  net::async_write(sock, net::buffer(out), [&](error_code, std::size_t) {});
  readMore();
  RunUntil(
      ioc, [&] { return done; }, timeout);
  sock.close(ec);
  return reply;
}

WsClient::WsClient() : ws_(transport::ClientStream(beast::tcp_stream(ioc_))) { watchControlFrames(); }

WsClient::WsClient(net::ssl::context& tls) : ws_(transport::ClientStream(beast::tcp_stream(ioc_), tls)) {
  watchControlFrames();
}

// Beast calls this back from within a read, so pongs are noticed only while one is pending. The
// payload is copied because the view is valid just for the call; for a close frame it holds only
// the reason text, hence the code is taken from ws_.reason().
void WsClient::watchControlFrames() {
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
    if (kind == websocket::frame_type::close) closeFrame_ = ws_.reason().code;
  });
}

WsClient::~WsClient() { Drop(); }

error_code WsClient::Connect(int port, std::string_view target, std::chrono::milliseconds timeout) {
  error_code result;
  bool done = false;
  auto& lowest = beast::get_lowest_layer(ws_);
  lowest.expires_after(timeout);
  const auto upgrade = [&] {
    // handshake_ also receives the server's reply when the upgrade is declined, so a test can look
    // at the refusal's status.
    ws_.async_handshake(handshake_, "127.0.0.1:" + std::to_string(port), std::string(target),
                        [&](error_code ec) {
                          result = ec;
                          done = true;
                        });
  };
  lowest.async_connect(Loopback(port), [&](error_code ec) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    if (!ws_.next_layer().IsTls()) {
      upgrade();
      return;
    }
    ws_.next_layer().async_handshake(net::ssl::stream_base::client, [&](error_code ec) {
      if (ec) {
        result = ec;
        done = true;
        return;
      }
      upgrade();
    });
  });
  if (!runUntil([&] { return done; }, timeout + 1s)) return beast::error::timeout;
  // Lifts the connect deadline; otherwise it would later cut off the standing read on an idle
  // connection.
  lowest.expires_never();
  if (!result) armRead();
  return result;
}

void WsClient::armRead() {
  // A WebSocket stream allows one pending read at a time, and after an error there is nothing more
  // to read.
  if (reading_ || readDone_) return;
  reading_ = true;
  ws_.async_read(buffer_, [this](error_code ec, std::size_t) {
    reading_ = false;
    Frame f;
    if (ec) {
      f.ec = ec;
      readDone_ = true;
    } else {
      f.data = beast::buffers_to_string(buffer_.data());
      f.binary = ws_.got_binary();
      // async_read appends to the buffer, so without this the next message would begin with the
      // text of this one.
      buffer_.consume(buffer_.size());
    }
    // An error is queued like a message, so Read hands out everything that arrived before it
    // first.
    frames_.push_back(std::move(f));
    if (!ec) armRead();
  });
}

bool WsClient::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return RunUntil(ioc_, done, timeout);
}

error_code WsClient::write(std::string_view data, bool binary, std::chrono::milliseconds timeout) {
  error_code result;
  bool done = false;
  ws_.binary(binary);
  ws_.async_write(net::buffer(data.data(), data.size()), [&](error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (!runUntil([&] { return done; }, timeout)) return beast::error::timeout;
  return result;
}

error_code WsClient::SendText(std::string_view text, std::chrono::milliseconds timeout) {
  return write(text, false, timeout);
}

error_code WsClient::SendBinary(std::string_view data, std::chrono::milliseconds timeout) {
  return write(data, true, timeout);
}

error_code WsClient::Ping(std::string_view payload, std::chrono::milliseconds timeout) {
  error_code result;
  bool done = false;
  // A control frame carries at most 125 bytes of payload, so a longer one is cut: of 200 bytes the
  // first 125 are sent.
  pingData_.assign(payload.data(), std::min<std::size_t>(payload.size(), pingData_.max_size()));
  ws_.async_ping(pingData_, [&](error_code ec) {
    result = ec;
    done = true;
  });
  if (!runUntil([&] { return done; }, timeout)) return beast::error::timeout;
  return result;
}

error_code WsClient::SendClose(uint16_t code, std::chrono::milliseconds timeout) {
  error_code result;
  bool done = false;
  ws_.async_close(websocket::close_reason(code), [&](error_code ec) {
    result = ec;
    done = true;
    // The close operation reads the peer's echo itself.
    if (!ec) closeFrame_ = ws_.reason().code;
  });
  if (!runUntil([&] { return done; }, timeout)) return beast::error::timeout;
  return result;
}

WsClient::Frame WsClient::Read(std::chrono::milliseconds timeout) {
  if (!runUntil([&] { return !frames_.empty(); }, timeout)) {
    // This frame is not queued, so after a timeout a later Read can still get messages.
    Frame f;
    f.ec = beast::error::timeout;
    return f;
  }
  Frame f = std::move(frames_.front());
  // The error that ended reading stays for later reads too.
  if (!f.ec) frames_.pop_front();
  return f;
}

// Returns false as soon as a message is queued, and leaves it there for Read. When reading has
// already ended with an error the whole window still passes before it returns true.
bool WsClient::QuietFor(std::chrono::milliseconds window) {
  runUntil([&] { return !frames_.empty() && !frames_.front().ec; }, window);
  return frames_.empty() || frames_.front().ec;
}

std::optional<std::string> WsClient::WaitPong(std::chrono::milliseconds timeout) {
  if (!runUntil([&] { return !pongs_.empty(); }, timeout)) return std::nullopt;
  std::string p = std::move(pongs_.front());
  pongs_.pop_front();
  return p;
}

// Closing the socket makes the pending read complete with an error, which clears reading_ and
// stops further reads. Socket errors are ignored, so the destructor can call this again after a
// test already did, or when Connect never ran.
void WsClient::Drop() {
  error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).socket().close(ec);
  // Let the aborted read finish so no handler outlives the client.
  runUntil([&] { return !reading_; }, 1s);
}

}  // namespace vantri::testing
