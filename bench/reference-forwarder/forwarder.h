#pragma once
// The reference forwarder: the least a WebSocket relay of PeerJS traffic can
// do. Each socket names itself and its partner in the query
// ("?id=A&partner=B"); the forwarder greets it with the server's OPEN text and
// then hands every frame, undecoded, to the partner's socket, or drops it
// while the partner is not connected. No JSON, no queues, no timers. It sets
// the bar that the signalling server is measured against.
//
// Threads: `threads` threads run one io_context; each socket has a strand.
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/result.h"

namespace vantri::bench {

class Registry;

class Forwarder {
 public:
  Forwarder(std::string host, unsigned short port, size_t threads);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Binds, starts the threads and returns the bound port (useful with 0).
  Result<unsigned short> Start();
  // Stops the io_context and joins the threads. Idempotent.
  void Stop();
  // Blocks until SIGINT or SIGTERM arrives (for the executable).
  void WaitForSignal();

 private:
  void Accept();

  std::string host_;
  unsigned short port_;
  size_t thread_count_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Registry> registry_;
  std::vector<std::thread> threads_;
};

}  // namespace vantri::bench
