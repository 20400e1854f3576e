#pragma once
// One upgraded signalling socket. It is the ISocket of its client: all work
// runs on the connection's strand, and the outgoing queue is the socket's
// write lock (frames go out whole, one at a time, in queue order). The queue
// is bounded; a frame that would overflow it fails like a broken write.
// After the handshake there are no timeouts except the one-second deadline
// of the close echo.
//
// A socket speaks only for the client record it is attached to: once the
// realm has detached it (a newer socket took over the record, or the record
// left), it relays nothing more and is closed. A close frame, or a message
// over the size limit, makes the client leave at once, whatever the
// connection does afterwards.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/container/devector.hpp>

#include "signalling/client.h"
#include "signalling/socket.h"
#include "websocket/upgrade_stream.h"

namespace vantri::ws {

class WebSocketServer;

// A message larger than this closes the socket with code 1009.
inline constexpr std::size_t kReadMessageMax = 1024 * 1024;
// Pending outgoing bytes beyond which a write fails.
inline constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
// What Beast's websocket read prepares first (its TCP frame size): the read
// buffer keeps this much between messages.
inline constexpr std::size_t kReadBufferKept = 1536;

class WebSocketSession : public ISocket, public std::enable_shared_from_this<WebSocketSession> {
 public:
  using Stream = boost::beast::websocket::stream<UpgradeStream>;

  WebSocketSession(transport::Stream&& stream, WebSocketServer& server);
  ~WebSocketSession() override;
  // Upgraded signalling sockets of the process that exist now.
  static int64_t OpenCount();

  void SendText(std::shared_ptr<const std::string> frame, WriteCallback done = {}) override;
  void Close() override;

  // Strand only. Performs the handshake (101 without extra headers), then
  // calls `done` on the strand with its outcome.
  void Accept(
      std::shared_ptr<const boost::beast::http::request<boost::beast::http::string_body>> req,
      std::function<void(boost::system::error_code)> done);
  // Strand only. Starts the reading task for `client`: frames are decoded and
  // handed to the signalling core as the client's messages until reading fails, a close frame
  // arrives or the socket is no longer the client's.
  void StartReading(ClientPtr client);
  // Strand only. Closes the connection after `delay` (ID-TAKEN).
  void CloseAfter(std::chrono::milliseconds delay);

  boost::asio::any_io_executor executor() { return ws_.get_executor(); }

 private:
  struct Outgoing {
    std::shared_ptr<const std::string> frame;
    WriteCallback done;
  };
  void configure();
  void enqueue(Outgoing out);
  void writeNext();
  void onWrite(boost::system::error_code ec);
  void closeNow();
  void readNext();
  void onRead(boost::system::error_code ec);
  // Inside the read, when a close frame has arrived.
  void onCloseFrame();
  // Whether this is still the current socket of the client it reads for.
  bool attached() const;
  void failLater(WriteCallback done, boost::system::error_code ec);

  Stream ws_;
  WebSocketServer& server_;
  // Between messages the queue holds no memory and the read buffer only
  // what a read asks for at first: most of a crowd's sockets sit idle, and a
  // socket that once read or queued a lot would otherwise keep that for good.
  boost::beast::flat_buffer buffer_;
  boost::container::devector<Outgoing> queue_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
  bool closeReceived_ = false;
  ClientPtr client_;  // set while the reading task runs; cleared when it ends
  std::unique_ptr<boost::asio::steady_timer> closeTimer_;
};

}  // namespace vantri::ws
