#pragma once
// One PeerJS-like signalling client: TCP connect (optionally from a chosen
// loopback source address), TLS handshake when asked for, WebSocket
// handshake on the PeerJS URL, wait for OPEN, HEARTBEAT every five seconds, text messages out and
// in, clean close.
//
// Runs on a single-threaded io_context: every method and every observer
// callback runs on that one thread, so there is no locking. A client keeps
// itself alive through its pending operations; the owner may also hold it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "transport/stream.h"

namespace vantri::bench {

class PeerClient;

// Told about every client of a scenario; `tag` tells the clients apart.
class ClientObserver {
 public:
  virtual ~ClientObserver() = default;
  // OPEN arrived: the client is registered.
  virtual void OnOpen(PeerClient& client) = 0;
  // Any later message (relayed signals, LEAVE, EXPIRE, forwarded heartbeats).
  virtual void OnMessage(PeerClient& client, std::string_view text) = 0;
  // The client never got to OPEN: connect or handshake failed, the server
  // refused it (ERROR, ID-TAKEN: `reason` is the server's text), or the
  // connection ended first.
  virtual void OnFail(PeerClient& client, std::string_view reason) = 0;
  // An open client's connection ended; `by_us` when Close() started it.
  virtual void OnClosed(PeerClient& client, bool by_us) = 0;
};

// Shared by all clients of a scenario; must outlive them.
struct ClientSettings {
  boost::asio::ip::tcp::endpoint server;
  // Source addresses, used in turn by tag; empty: let the kernel choose.
  std::vector<boost::asio::ip::address> sources;
  std::string host_header;  // "127.0.0.1:port"
  bool heartbeat = true;
  std::chrono::milliseconds heartbeat_interval{5000};
  // Speak WSS with these settings; null: plain WebSocket.
  std::shared_ptr<boost::asio::ssl::context> tls;
};

class PeerClient : public std::enable_shared_from_this<PeerClient> {
 public:
  PeerClient(boost::asio::io_context& ioc, const ClientSettings& settings, std::string target,
             ClientObserver& observer, size_t tag);

  void Start();
  // Queues one text message; dropped unless the client is open and not closing.
  void Send(std::shared_ptr<const std::string> text);
  // Sends a close frame after the queued messages and waits for the server's
  // answer; a client that is not open yet is aborted instead.
  void Close();
  // Drops the TCP connection at once.
  void Abort();

  size_t tag() const { return tag_; }
  bool is_open() const { return state_ == State::Open && !closing_; }
  std::chrono::steady_clock::time_point started_at() const { return started_at_; }
  uint64_t heartbeats_sent() const { return heartbeats_sent_; }

 private:
  enum class State { Idle, Connecting, Handshaking, AwaitingOpen, Open, Done };

  void OnConnect(boost::system::error_code ec);
  void StartWebSocket();
  void OnHandshake(boost::system::error_code ec);
  void DoRead();
  void OnRead(boost::system::error_code ec);
  void DoWrite();
  void DoClose();
  void ScheduleHeartbeat();
  void End(boost::system::error_code ec);
  boost::asio::ip::tcp::socket& Socket() { return boost::beast::get_lowest_layer(ws_).socket(); }

  const ClientSettings& settings_;
  boost::beast::websocket::stream<transport::ClientStream> ws_;
  boost::asio::steady_timer heartbeat_timer_;
  boost::beast::flat_buffer read_buffer_;
  std::deque<std::shared_ptr<const std::string>> outbox_;
  std::string target_;
  ClientObserver& observer_;
  size_t tag_;
  State state_ = State::Idle;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  std::chrono::steady_clock::time_point started_at_{};
  uint64_t heartbeats_sent_ = 0;
};

}  // namespace vantri::bench
