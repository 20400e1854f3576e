#pragma once
// The top-level signalling server: from one Options record it builds the
// signalling core and the transports in front of it (the WebSocket
// endpoint, the HTTP listener), runs them on one io_context with a thread
// per core, and starts and stops them. Each part wires itself to what it
// is given; nothing is wired here. Created once; Start and Stop are called
// once each from the main thread.
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/logger.h"
#include "base/options.h"
#include "console/network_addresses.h"
#include "http/auth.h"
#include "http/http_server.h"
#include "notice/notice_cache.h"
#include "signalling/signalling_core.h"
#include "util/result.h"
#include "websocket/websocket_server.h"

namespace vantri {

class PeerServer {
 public:
  // Builds everything in order; both sweeps run from here on. An
  // unrecognised LogLevel ends the process.
  explicit PeerServer(const Options& options);
  // Stops the thread pool; open connections end with it.
  ~PeerServer();
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  // Joins the cluster (when configured), then starts the listener and
  // returns after 500 ms with its error, if any; without one, logs
  // "Server started listening(%d)", with the certificate's fingerprint
  // (tls_sha256=) when it speaks TLS.
  std::optional<Error> Start();
  // Closes the listener and the non-upgraded connections, stops the sweeps
  // and logs "Server stopped". Never fails.
  std::optional<Error> Stop();

  // Where the listener is bound and what it speaks (after a successful Start).
  console::ListeningOn Listening() const { return http_.Listening(); }

 private:
  Options opts_;
  Logger log_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  SignallingCore signalling_;
  http::Auth auth_;
  ws::WebSocketServer wss_;
  std::unique_ptr<notice::NoticeCache> notice_;
  http::HTTPServer http_;
};

// Builds the peer server.
std::unique_ptr<PeerServer> New(const Options& options);

}  // namespace vantri
