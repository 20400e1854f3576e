/*
 * Hands out copies of the socket pointer and the name, each under its own mutex, so a caller's
 * copy outlives a later replacement.
 */
#include "signalling/client.h"

#include <utility>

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
  // The old socket leaves through the parameter, so it is not destroyed under the lock.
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

}  // namespace vantri
