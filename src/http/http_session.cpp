#include "http/http_session.h"

#include <ctime>
#include <stdexcept>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "http/http_server.h"
#include "transport/tls_context.h"

namespace vantri::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using boost::system::error_code;

namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT", recomputed at most once a second per thread.
const std::string& HttpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedAt || cached.empty()) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached.assign(buf, n);
    cachedAt = now;
  }
  return cached;
}

bool IsConnectionEnd(const error_code& ec) {
  return ec == net::error::eof || ec == beast::error::timeout ||
         ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == net::error::connection_reset || ec == net::error::operation_aborted ||
         ec == net::error::bad_descriptor || ec == net::error::broken_pipe;
}

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// How long a closing connection waits for the client to finish.
constexpr std::chrono::seconds kLinger{1};

// The answer to a plain HTTP request on a TLS port, in the form of the other
// plain-text errors.
const std::string& PlainHttpRefusal() {
  static const std::string text = [] {
    const std::string body =
        "400 Bad Request: this server speaks HTTPS; open its address with https://\n";
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }();
  return text;
}

}  // namespace

HttpSession::HttpSession(transport::Stream&& stream, HTTPServer& server)
    : stream_(std::move(stream)), server_(server), writeTimer_(stream_.get_executor()) {}

HttpSession::~HttpSession() { server_.Untrack(this); }

void HttpSession::Run() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (self->stream_.IsTls()) {
      self->handshake();
    } else {
      self->waitForRequest();
    }
  });
}

void HttpSession::handshake() {
  // A client that connects and never speaks TLS is cut off like one that
  // never sends its request.
  tcp().expires_after(kReadTimeout);
  stream_.async_handshake(boost::asio::ssl::stream_base::server,
                          [self = shared_from_this()](error_code ec) { self->onHandshake(ec); });
}

void HttpSession::onHandshake(error_code ec) {
  if (closed_) return;
  if (!ec) {
    tlsEstablished_ = true;
    waitForRequest();
    return;
  }
  // Scanners, plain-HTTP clients and impatient browsers do this all the
  // time: worth a debug line, no more.
  if (server_.log().Enabled(LogLevel::Debug)) {
    error_code ignored;
    const auto peer = tcp().socket().remote_endpoint(ignored);
    server_.log().Logf(LogLevel::Debug, "TLS handshake with %s failed: %s",
                       peer.address().to_string().c_str(), ec.message().c_str());
  }
  if (transport::IsPlainHttpRequest(ec)) {
    // Someone typed http:// for this https:// address: say so in plain text.
    tcp().expires_after(kWriteTimeout);
    net::async_write(tcp(), net::buffer(PlainHttpRefusal()),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) {
                         self->closeNow();
                         return;
                       }
                       self->lingerThenClose();
                     });
    return;
  }
  closeNow();
}

void HttpSession::Close() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    if (self->upgraded_) return;
    // A reply already on its way (a lane's 410 at stop, say) reaches the
    // client first; the write timeout bounds how long that takes.
    if (self->writing_) {
      self->closeWhenWritten_ = true;
      return;
    }
    self->closeNow();
  });
}

void HttpSession::closeNow() {
  if (closed_ || upgraded_) return;
  closed_ = true;
  awaitingReply_ = false;
  writeTimer_.cancel();
  error_code ignored;
  tcp().socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  tcp().socket().close(ignored);
}

void HttpSession::waitForRequest() {
  if (closed_) return;
  if (firstRequest_ || buffer_.size() > 0) {
    firstRequest_ = false;
    readHeader();
    return;
  }
  // Between keep-alive requests the idle timeout applies; the read timeout
  // starts with the next request's first bytes.
  tcp().expires_after(kIdleTimeout);
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            if (ec) {
                              self->closeNow();
                              return;
                            }
                            self->buffer_.commit(n);
                            self->readHeader();
                          });
}

void HttpSession::readHeader() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser_->body_limit(kMaxBodyBytes);
  tcp().expires_after(kReadTimeout);
  headerBytes_ = 0;
  requestLineStarted_ = false;
  parseHeader();
}

bool HttpSession::skipEmptyLines() {
  // A client may send an empty line (CRLF) before a request line, after the
  // body of the previous request say; it belongs to no request. It counts
  // toward the header limit, so an endless run of them is cut off.
  while (buffer_.size() >= 2) {
    const auto* p = static_cast<const char*>(buffer_.data().data());
    if (p[0] != '\r' || p[1] != '\n') return true;
    buffer_.consume(2);
    headerBytes_ += 2;
  }
  // A lone CR may be the start of one more empty line.
  return buffer_.size() == 1 && *static_cast<const char*>(buffer_.data().data()) != '\r';
}

void HttpSession::parseHeader() {
  if (!requestLineStarted_) {
    requestLineStarted_ = skipEmptyLines();
    if (headerBytes_ > kMaxHeaderBytes) {
      onHeader(bhttp::error::header_limit);
      return;
    }
  }
  // The header is parsed here rather than by async_read_header: a single
  // field too long for the header container throws, and that must become an
  // answer instead of escaping the handler.
  if (requestLineStarted_ && buffer_.size() > 0) {
    error_code ec;
    std::size_t used = 0;
    try {
      used = parser_->put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      failRequest(Status::request_header_fields_too_large, "431 Request Header Fields Too Large");
      return;
    }
    buffer_.consume(used);
    headerBytes_ += used;
    if (ec && ec != bhttp::error::need_more) {
      onHeader(ec);
      return;
    }
    // The limit counts the whole head, request line included.
    if (headerBytes_ + (parser_->is_header_done() ? 0 : buffer_.size()) > kMaxHeaderBytes) {
      onHeader(bhttp::error::header_limit);
      return;
    }
    if (parser_->is_header_done()) {
      onHeader({});
      return;
    }
  }
  stream_.async_read_some(buffer_.prepare(64 * 1024),
                          [self = shared_from_this()](error_code ec, std::size_t n) {
                            if (ec) {
                              self->onHeader(ec);
                              return;
                            }
                            self->buffer_.commit(n);
                            self->parseHeader();
                          });
}

bool HttpSession::endOnReadError(error_code ec) {
  if (!ec) return false;
  if (ec == bhttp::error::header_limit) {
    failRequest(Status::request_header_fields_too_large, "431 Request Header Fields Too Large");
  } else if (ec == bhttp::error::body_limit) {
    // Also a declared Content-Length over the cap, which fails with the headers.
    failRequest(Status::payload_too_large, "Request Entity Too Large");
  } else if (IsConnectionEnd(ec)) {
    closeNow();
  } else {
    failRequest(Status::bad_request, "400 Bad Request");
  }
  return true;
}

void HttpSession::onHeader(error_code ec) {
  writeDeadline_ = Clock::now() + kWriteTimeout;
  if (endOnReadError(ec)) return;
  if (parser_->is_done()) {
    onBody({});
    return;
  }
  if (parser_->content_length() && *parser_->content_length() > kMaxBodyBytes) {
    failRequest(Status::payload_too_large, "Request Entity Too Large");
    return;
  }
  auto readBody = [self = shared_from_this()] {
    bhttp::async_read(self->stream_, self->buffer_, *self->parser_,
                      [self](error_code ec, std::size_t) { self->onBody(ec); });
  };
  // A client that waits for "100 Continue" gets it before the body is read.
  if (beast::iequals(parser_->get()[bhttp::field::expect], "100-continue") &&
      parser_->get().version() >= 11) {
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this(), readBody](error_code ec, std::size_t) {
                       if (ec) {
                         self->closeNow();
                         return;
                       }
                       readBody();
                     });
    return;
  }
  readBody();
}

void HttpSession::onBody(error_code ec) {
  if (endOnReadError(ec)) return;
  request_ = parser_->release();
  parser_.reset();
  handleRequest();
}

void HttpSession::handleRequest() {
  tcp().expires_never();
  awaitingReply_ = true;
  replyHeld_ = false;
  const CorsDecision cors = ApplyCors({request_.method_string(), request_[bhttp::field::origin],
                                       request_[bhttp::field::access_control_request_method],
                                       request_[bhttp::field::access_control_request_headers]});
  corsHeaders_ = cors.headers;
  if (cors.preflight) {
    Reply(EmptyResponse(Status::ok));
    return;
  }
  server_.Route(request_, shared_from_this());
  if (awaitingReply_ && !upgraded_ && !closed_ && !replyHeld_) {
    // A handler that answers later must do so before the write deadline;
    // after it the client only sees the connection close.
    writeTimer_.expires_at(writeDeadline_);
    writeTimer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && self->awaitingReply_) self->closeNow();
    });
  }
}

void HttpSession::Reply(Response response) {
  net::dispatch(stream_.get_executor(),
                [self = shared_from_this(), response = std::move(response)]() mutable {
                  if (!self->awaitingReply_ || self->closed_ || self->upgraded_) return;
                  self->awaitingReply_ = false;
                  self->writeTimer_.cancel();
                  if (self->replyHeld_) self->writeDeadline_ = Clock::now() + kWriteTimeout;
                  self->send(std::move(response), false);
                });
}

void HttpSession::HoldReply() { replyHeld_ = true; }

void HttpSession::Upgrade(UpgradeFn take) {
  // Called by the WebSocket route's handler, on this strand.
  upgraded_ = true;
  awaitingReply_ = false;
  writeTimer_.cancel();
  server_.Untrack(this);
  take(std::move(stream_), std::move(request_));
}

void HttpSession::failRequest(Status status, std::string_view message) {
  // Malformed or over-limit requests get the plain-text error, then the
  // connection closes.
  request_ = RawRequest{};
  request_.version(11);
  corsHeaders_.clear();
  send(PlainTextError(status, message), true);
}

void HttpSession::send(Response response, bool forceClose) {
  if (closed_) return;
  response.version(request_.version() == 10 ? 10 : 11);
  for (const auto& [name, value] : corsHeaders_) response.insert(name, value);
  response.set(bhttp::field::date, HttpDate());
  const bool keepAlive = !forceClose && request_.keep_alive();
  response.keep_alive(keepAlive);
  response.prepare_payload();
  response_ = std::make_unique<Response>(std::move(response));
  serializer_ = std::make_unique<bhttp::response_serializer<ResponseBody>>(*response_);
  tcp().expires_at(writeDeadline_);
  writing_ = true;
  auto done = [self = shared_from_this(), keepAlive](error_code ec, std::size_t) {
    self->onWritten(keepAlive, ec);
  };
  if (request_.method() == bhttp::verb::head) {
    bhttp::async_write_header(stream_, *serializer_, std::move(done));
  } else {
    bhttp::async_write(stream_, *serializer_, std::move(done));
  }
}

void HttpSession::onWritten(bool keepAlive, error_code ec) {
  serializer_.reset();
  response_.reset();
  writing_ = false;
  if (ec) {
    closeNow();
    return;
  }
  if (!keepAlive || closeWhenWritten_) {
    lingerThenClose();
    return;
  }
  waitForRequest();
}

void HttpSession::lingerThenClose() {
  tcp().expires_after(kLinger);
  if (tlsEstablished_) {
    // close_notify tells the client the reply is whole; done when it answers
    // in kind or closes.
    stream_.async_shutdown([self = shared_from_this()](error_code) { self->closeNow(); });
    return;
  }
  // Half-close, then drain what the client is still sending for a moment:
  // closing with unread data would reset the connection and could destroy
  // the reply before the client reads it.
  error_code ignored;
  tcp().socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
  drainThenClose();
}

void HttpSession::drainThenClose() {
  buffer_.clear();
  // Raw bytes, also under TLS: they are thrown away unread.
  tcp().async_read_some(buffer_.prepare(16 * 1024),
                        [self = shared_from_this()](error_code ec, std::size_t) {
                          if (ec) {
                            self->closeNow();
                            return;
                          }
                          self->drainThenClose();
                        });
}

}  // namespace vantri::http
