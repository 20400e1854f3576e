/*
 * Guards a peer's socket and its name with separate mutexes, held only while the value is copied
 * or exchanged, so sending and callbacks run outside both.
 */
#include "signalling/client.h"

#include <utility>

#include <boost/system/errc.hpp>

namespace vantri {

Client::Client(std::string id, std::string token, int64_t lastPing, SocketPtr socket)
    : id_(std::move(id)),
      token_(std::move(token)),
      lastPing_(lastPing),
      socket_(std::move(socket)) {}

SocketPtr Client::GetSocket() const {
  std::lock_guard<std::mutex> lock(socketMutex_);
  return socket_;
}

SocketPtr Client::SetSocket(SocketPtr socket) {
  std::lock_guard<std::mutex> lock(socketMutex_);
  // The parameter now holds the previous socket, so returning it keeps its last reference from
  // being dropped under socketMutex_.
  socket_.swap(socket);
  return socket;
}

std::string Client::GetName() const {
  std::lock_guard<std::mutex> lock(nameMutex_);
  return name_;
}

void Client::SetName(std::string name) {
  std::lock_guard<std::mutex> lock(nameMutex_);
  name_ = std::move(name);
}

void Client::Send(std::shared_ptr<const std::string> bytes, ISocket::WriteCallback done) {
  // Taken once: a concurrent SetSocket must not change the socket mid-call.
  SocketPtr socket = GetSocket();
  if (!socket) {
    // Runs on the caller's thread before Send returns, so the caller must not hold a lock that
    // `done` takes.
    if (done) done(boost::system::errc::make_error_code(boost::system::errc::not_connected));
    return;
  }
  // The local reference keeps the socket alive through this call even if SetSocket detaches it
  // meanwhile.
  socket->SendBinary(std::move(bytes), std::move(done));
}

}  // namespace vantri
