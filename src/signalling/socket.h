#pragma once
// A peer's signalling socket as the signalling core sees it. The WebSocket
// endpoint implements it; tests use a fake. Every method may be called from
// any thread: the implementation serialises onto the socket's strand, keeps
// one outgoing queue (the socket's "write lock"), writes frames in the order
// they were queued and never interleaves them.
#include <functional>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

namespace vantri {

class ISocket {
 public:
  using WriteCallback = std::function<void(boost::system::error_code)>;
  virtual ~ISocket() = default;

  // Queues one text message. `done`, if given, runs once the write has
  // completed or failed (on the socket's strand; it must not block). A write
  // on a closed socket, or one that overflows the outgoing queue, fails.
  virtual void SendText(std::shared_ptr<const std::string> frame, WriteCallback done = {}) = 0;
  // Closes the network connection at once, without a close frame. Queued and
  // later writes fail. Idempotent.
  virtual void Close() = 0;
};

using SocketPtr = std::shared_ptr<ISocket>;

}  // namespace vantri
