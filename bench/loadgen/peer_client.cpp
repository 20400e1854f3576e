/*
 * Drives one client connection as a chain of asynchronous steps, each started by the completion of
 * the one before, from TCP connect to the server's OPEN message. From then on a read is kept
 * pending while queued texts are written one at a time. Failures and closes lead to a single final
 * callback: OnFail before OPEN, OnClosed after it. Pending operations hold a shared_ptr to the
 * client, so it must be owned by one before Start() is called.
 */
#include "loadgen/peer_client.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/field.hpp>

#include "loadgen/peerjs_messages.h"

namespace vantri::bench {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

PeerClient::PeerClient(net::io_context& ioc, const ClientSettings& settings, std::string target,
                       ClientObserver& observer, size_t tag)
    : settings_(settings),
      ws_(settings.tls ? transport::ClientStream(boost::beast::tcp_stream(ioc), *settings.tls)
                       : transport::ClientStream(boost::beast::tcp_stream(ioc))),
      heartbeat_timer_(ioc),
      target_(std::move(target)),
      observer_(observer),
      tag_(tag) {}

void PeerClient::Start() {
  started_at_ = std::chrono::steady_clock::now();
  state_ = State::Connecting;
  auto& sock = Socket();
  error_code ec;
  sock.open(settings_.server.protocol(), ec);
  if (!ec && !settings_.sources.empty()) {
    // Pick the port at connect time, so that many sockets on one source
    // address do not each reserve a port at bind time.
    int one = 1;
    ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // Sources are shared out by tag: with 8 addresses, tags 1 and 9 both use index 1. Port 0
    // leaves the port to the kernel.
    sock.bind({settings_.sources[tag_ % settings_.sources.size()], 0}, ec);
  }
  // An observer may start the next client from OnFail, as IdleRun does, so reporting inline would
  // nest one Start() inside another for each failure.
  if (ec) {
    // Report from the event loop, never from inside the caller's call.
    net::post(ws_.get_executor(), [self = shared_from_this(), ec] { self->End(ec); });
    return;
  }
  sock.async_connect(settings_.server,
                     [self = shared_from_this()](error_code e) { self->OnConnect(e); });
}

void PeerClient::OnConnect(error_code ec) {
  if (ec) return End(ec);
  state_ = State::Handshaking;
  // Turns off Nagle's algorithm so small messages are not held back. An error from this call is
  // ignored and the connection goes on.
  Socket().set_option(net::ip::tcp::no_delay(true), ec);
  if (!ws_.next_layer().IsTls()) return StartWebSocket();
  ws_.next_layer().async_handshake(net::ssl::stream_base::client,
                                   [self = shared_from_this()](error_code e) {
                                     if (e) return self->End(e);
                                     self->StartWebSocket();
                                   });
}

void PeerClient::StartWebSocket() {
  // A browser sends each message whole, unfragmented.
  ws_.auto_fragment(false);
  // A message above 64 MiB makes the read fail, which ends the client.
  ws_.read_message_max(64 * 1024 * 1024);
  ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    req.set(boost::beast::http::field::user_agent,
            "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0.0.0 Safari/537.36");
  }));
  ws_.async_handshake(settings_.host_header, target_,
                      [self = shared_from_this()](error_code e) { self->OnHandshake(e); });
}

void PeerClient::OnHandshake(error_code ec) {
  if (ec) return End(ec);
  state_ = State::AwaitingOpen;
  DoRead();
}

void PeerClient::DoRead() {
  ws_.async_read(read_buffer_,
                 [self = shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
}

void PeerClient::OnRead(error_code ec) {
  if (ec) return End(ec);
  // The view points into the read buffer and is valid only until consume(), so an observer that
  // wants to keep the text must copy it.
  std::string_view text(static_cast<const char*>(read_buffer_.data().data()), read_buffer_.size());
  if (state_ == State::AwaitingOpen) {
    if (FindMessageType(text) == "OPEN") {
      state_ = State::Open;
      if (settings_.heartbeat) ScheduleHeartbeat();
      read_buffer_.consume(read_buffer_.size());
      observer_.OnOpen(*this);
    } else {
      // ERROR or ID-TAKEN: the server drops the connection itself.
      std::string reason(text);
      // Done is set before the callback, so a Close() or Send() made from OnFail has no effect.
      state_ = State::Done;
      error_code ignored;
      Socket().close(ignored);
      observer_.OnFail(*this, reason);
      return;
    }
  } else if (state_ == State::Open) {
    observer_.OnMessage(*this, text);
    read_buffer_.consume(read_buffer_.size());
  }
  // A read that had already completed when a failed write ended the client still arrives here in
  // Done. Its text is dropped and no further read starts.
  if (state_ != State::Done) DoRead();
}

void PeerClient::Send(std::shared_ptr<const std::string> text) {
  if (state_ != State::Open || closing_) return;
  outbox_.push_back(std::move(text));
  // Beast allows one write at a time. Of three texts sent in a row, the first is written at once
  // and the others wait for the completion handler to take them in turn.
  if (!writing_) DoWrite();
}

void PeerClient::DoWrite() {
  writing_ = true;
  ws_.text(true);
  ws_.async_write(net::buffer(*outbox_.front()),
                  [self = shared_from_this()](error_code ec, size_t) {
                    self->writing_ = false;
                    if (self->state_ == State::Done) return;
                    if (ec) return self->End(ec);
                    // The text is removed only now because the write used its memory until
                    // completion.
                    self->outbox_.pop_front();
                    if (!self->outbox_.empty()) {
                      self->DoWrite();
                    } else if (self->closing_) {
                      self->DoClose();
                    }
                  });
}

void PeerClient::Close() {
  if (state_ == State::Done || closing_) return;
  // Such a client reports OnFail rather than OnClosed, or nothing at all if it was never started.
  if (state_ != State::Open) return Abort();
  closing_ = true;
  heartbeat_timer_.cancel();
  // With a write in flight, its handler sends the close once the outbox is empty, so queued texts
  // go out first.
  if (!writing_) DoClose();
}

void PeerClient::DoClose() {
  if (close_sent_) return;
  close_sent_ = true;
  ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](error_code ec) {
    // The pending read ends too; End() runs once for whichever comes first.
    self->End(ec ? ec : net::error::eof);
  });
}

// The state is left for End() to change. An open client aborted without a prior Close() therefore
// reports by_us as false.
void PeerClient::Abort() {
  if (state_ == State::Done) return;
  error_code ignored;
  // The pending connect, handshake or read completes with an error and ends
  // the client.
  Socket().close(ignored);
}

void PeerClient::ScheduleHeartbeat() {
  heartbeat_timer_.expires_after(settings_.heartbeat_interval);
  heartbeat_timer_.async_wait([self = shared_from_this()](error_code ec) {
    // A timer that had expired before cancel() still calls its handler without an error, so the
    // state is checked as well.
    if (ec || self->state_ != State::Open || self->closing_) return;
    static const auto heartbeat = std::make_shared<const std::string>(HeartbeatText());
    ++self->heartbeats_sent_;
    self->Send(heartbeat);
    self->ScheduleHeartbeat();
  });
}

// The old state chooses the callback and is saved before Done overwrites it. Later completions of
// other operations find Done and return, which keeps the report to one.
void PeerClient::End(error_code ec) {
  if (state_ == State::Done) return;
  State was = state_;
  state_ = State::Done;
  heartbeat_timer_.cancel();
  // The outbox stays: a write in flight may still refer to its head.
  error_code ignored;
  Socket().close(ignored);
  if (was == State::Open) {
    observer_.OnClosed(*this, closing_);
  } else {
    observer_.OnFail(*this, ec.message());
  }
}

}  // namespace vantri::bench
