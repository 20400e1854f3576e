#pragma once
// One registered peer. id and token never change; socket and lastPing are
// read and written from many threads and are safe to use concurrently. The
// realm attaches and detaches the socket (Realm::Register, RemoveClient);
// everyone else only reads it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "signalling/socket.h"

namespace vantri {

class Client {
 public:
  Client(std::string id, std::string token, int64_t lastPing, SocketPtr socket = nullptr);

  const std::string& GetID() const { return id_; }
  const std::string& GetToken() const { return token_; }
  int64_t GetLastPing() const { return lastPing_.load(std::memory_order_relaxed); }
  void SetLastPing(int64_t ms) { lastPing_.store(ms, std::memory_order_relaxed); }
  SocketPtr GetSocket() const;
  // Returns the socket it replaces; the caller releases it outside its locks.
  SocketPtr SetSocket(SocketPtr socket);
  // The display name the client gave itself; empty until it sets one.
  std::string GetName() const;
  void SetName(std::string name);

 private:
  const std::string id_;
  const std::string token_;
  std::atomic<int64_t> lastPing_;
  mutable std::mutex socketMutex_;
  SocketPtr socket_;
  mutable std::mutex nameMutex_;
  std::string name_;
};

using ClientPtr = std::shared_ptr<Client>;

}  // namespace vantri
