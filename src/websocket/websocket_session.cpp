#include "websocket/websocket_session.h"

#include <atomic>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "models/message.h"
#include "websocket/websocket_server.h"

namespace vantri::ws {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

// Close codes as a reader of the log knows them.
std::string_view CloseCodeName(uint16_t code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake error";
    default:
      return "";
  }
}

std::string CloseErrorText(const websocket::close_reason& reason) {
  uint16_t code = reason.code == websocket::close_code::none ? 1005 : reason.code;
  std::string text = "websocket: close " + std::to_string(code);
  if (auto name = CloseCodeName(code); !name.empty()) text += " (" + std::string(name) + ")";
  if (!reason.reason.empty())
    text += ": " + std::string(reason.reason.data(), reason.reason.size());
  return text;
}

std::atomic<int64_t> openSessions{0};

}  // namespace

int64_t WebSocketSession::OpenCount() { return openSessions.load(std::memory_order_relaxed); }

WebSocketSession::WebSocketSession(transport::Stream&& stream, WebSocketServer& server)
    : ws_(std::move(stream)), server_(server) {
  openSessions.fetch_add(1, std::memory_order_relaxed);
}

WebSocketSession::~WebSocketSession() { openSessions.fetch_sub(1, std::memory_order_relaxed); }

void WebSocketSession::configure() {
  // The HTTP server's timeouts end with the upgrade; the one-second deadline
  // covers the close handshake (and the upgrade response itself).
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::seconds(1);
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.read_message_max(kReadMessageMax);
  ws_.auto_fragment(true);
}

void WebSocketSession::Accept(
    std::shared_ptr<const beast::http::request<beast::http::string_body>> req,
    std::function<void(error_code)> done) {
  configure();
  ws_.next_layer().FilterNextWrite();
  ws_.async_accept(
      *req, [self = shared_from_this(), req, done = std::move(done)](error_code ec) { done(ec); });
}

void WebSocketSession::SendText(std::shared_ptr<const std::string> frame, WriteCallback done) {
  net::dispatch(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame),
                                     done = std::move(done)]() mutable {
    self->enqueue(Outgoing{std::move(frame), std::move(done)});
  });
}

void WebSocketSession::Close() {
  net::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->closeNow(); });
}

void WebSocketSession::failLater(WriteCallback done, error_code ec) {
  // Never call back inside the caller's own SendText.
  if (done) net::post(ws_.get_executor(), [done = std::move(done), ec] { done(ec); });
}

void WebSocketSession::enqueue(Outgoing out) {
  if (closed_) {
    failLater(std::move(out.done), net::error::not_connected);
    return;
  }
  const std::size_t size = out.frame ? out.frame->size() : 0;
  if (queuedBytes_ + size > kMaxQueuedBytes) {
    // A peer that does not read is treated like a broken connection.
    failLater(std::move(out.done), net::error::no_buffer_space);
    return;
  }
  queuedBytes_ += size;
  queue_.push_back(std::move(out));
  if (!writing_) writeNext();
}

void WebSocketSession::writeNext() {
  if (queue_.empty() || closed_) return;
  writing_ = true;
  const Outgoing& head = queue_.front();
  ws_.async_write(net::buffer(*head.frame),
                  [self = shared_from_this()](error_code ec, std::size_t) { self->onWrite(ec); });
}

void WebSocketSession::onWrite(error_code ec) {
  writing_ = false;
  Outgoing done = std::move(queue_.front());
  queue_.pop_front();
  queuedBytes_ -= done.frame ? done.frame->size() : 0;
  if (queue_.empty()) decltype(queue_)().swap(queue_);
  if (ec && !closed_) {
    // The connection is broken: later frames would fail the same way.
    closeNow();
  }
  if (done.done) done.done(ec);
  if (!closed_) writeNext();
}

void WebSocketSession::closeNow() {
  if (closed_) return;
  closed_ = true;
  error_code ignored;
  auto& socket = beast::get_lowest_layer(ws_).socket();
  socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  if (closeTimer_) closeTimer_->cancel();
  // The frame being written fails through its own completion; the rest fail here.
  decltype(queue_) pending;
  if (writing_ && !queue_.empty()) {
    pending.assign(std::make_move_iterator(queue_.begin() + 1),
                   std::make_move_iterator(queue_.end()));
    queue_.erase(queue_.begin() + 1, queue_.end());
  } else {
    pending.swap(queue_);
  }
  for (auto& out : pending) {
    queuedBytes_ -= out.frame ? out.frame->size() : 0;
    failLater(std::move(out.done), net::error::operation_aborted);
  }
}

void WebSocketSession::CloseAfter(std::chrono::milliseconds delay) {
  closeTimer_ = std::make_unique<net::steady_timer>(ws_.get_executor(), delay);
  closeTimer_->async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->closeNow();
  });
}

void WebSocketSession::StartReading(ClientPtr client) {
  client_ = std::move(client);
  // Runs inside the read for every control frame: a ping refreshes the
  // client (Beast answers it with the pong), a close frame ends it.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) {
      if (attached()) client_->SetLastPing(server_.core().realm().clock().Now());
    } else if (kind == websocket::frame_type::close) {
      onCloseFrame();
    }
  });
  readNext();
}

bool WebSocketSession::attached() const {
  return client_ && client_->GetSocket().get() == static_cast<const ISocket*>(this);
}

void WebSocketSession::onCloseFrame() {
  closeReceived_ = true;
  // Beast answers a close frame without a status code with 1000; the echo
  // carries what came, so that one goes out empty.
  if (ws_.reason().code == websocket::close_code::none) ws_.next_layer().EmptyNextCloseFrame();
  // The client leaves now, not when the close handshake ends: a browser may
  // reset the connection or stop reading right after its close frame. Posted,
  // so that it runs outside Beast's read, which goes on to write the echo.
  net::post(ws_.get_executor(), [self = shared_from_this(), client = client_] {
    if (!client) return;
    self->server_.log().Logf(LogLevel::Debug, "Closed connection, cleaning up %s",
                             client->GetID().c_str());
    // The socket itself ends with its close handshake.
    self->server_.core().Gone(client, *self);
  });
}

void WebSocketSession::readNext() {
  if (closed_) {
    onRead(net::error::operation_aborted);
    return;
  }
  ws_.async_read(buffer_,
                 [self = shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
}

void WebSocketSession::onRead(error_code ec) {
  const Logger& log = server_.log();
  if (ec) {
    ClientPtr client = std::move(client_);
    ws_.control_callback();
    const std::string& id = client ? client->GetID() : std::string();
    if (closeReceived_) {
      // However the connection ended after it, the close frame decided.
      log.Logf(LogLevel::Error, "[%s] Read WS error: %s", id.c_str(),
               CloseErrorText(ws_.reason()).c_str());
      closeNow();
    } else if (ec == websocket::error::message_too_big) {
      // Beast has sent close 1009; only this socket is affected, and its
      // client leaves as on a close frame.
      log.Logf(LogLevel::Warning, "[%s] Message larger than %zu bytes, closing with 1009",
               id.c_str(), kReadMessageMax);
      if (client) server_.core().Gone(client, *this);
      closeNow();
    } else {
      log.Logf(LogLevel::Error, "[%s] Read WS error: %s", id.c_str(), ec.message().c_str());
    }
    return;
  }

  if (!attached()) {
    // The record is held by a newer socket or has left the realm: this
    // socket no longer speaks for the id.
    buffer_.consume(buffer_.size());
    closeNow();
    readNext();
    return;
  }
  const auto data = buffer_.cdata();
  std::string_view text(static_cast<const char*>(data.data()), data.size());
  auto decoded = models::Decode(text);
  buffer_.consume(buffer_.size());
  // The next read asks for this much again at once; more was for one large message.
  if (buffer_.capacity() > kReadBufferKept) buffer_.shrink_to_fit();
  if (!decoded) {
    log.Logf(LogLevel::Error, "client message unmarshal error: %s", decoded.error().c_str());
  } else {
    auto message = std::make_shared<models::Message>(std::move(decoded.value()));
    message->Src = client_->GetID();
    server_.core().Message(client_, std::move(message));
  }
  readNext();
}

}  // namespace vantri::ws
