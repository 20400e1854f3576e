#pragma once
// The top-level signalling server: builds the realm and every component from
// one Options record, wires the WebSocket endpoint's events to the message
// handler, runs the two sweeps and the HTTP listener on one io_context with a
// small thread pool, and stops them again. Created once; Start and Stop are
// called once each from the main thread.
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/logger.h"
#include "base/options.h"
#include "cluster/redis_cluster.h"
#include "console/network_addresses.h"
#include "emitter/emitter.h"
#include "http/auth.h"
#include "http/http_server.h"
#include "notice/app_notice.h"
#include "signalling/realm.h"
#include "signalling/sweeps.h"
#include "util/result.h"
#include "websocket/websocket_server.h"

namespace vantri {

class PeerServer {
 public:
  // New: builds everything in order, wires the endpoint's events and starts
  // both sweeps. An unrecognised LogLevel ends the process. `notice` is the
  // config route's source; null uses the real notice cache.
  explicit PeerServer(const Options& options,
                      std::unique_ptr<notice::INoticeSource> notice = nullptr);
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

  // The peer server's own events: "connection", "message", "disconnect", "error".
  void On(const std::string& event, Emitter::Listener listener) {
    emitter_.On(event, std::move(listener));
    if (event == "message") messageListened_.store(true, std::memory_order_release);
  }
  void Emit(std::string_view event, const std::any& value) const { emitter_.Emit(event, value); }

  Realm& realm() { return realm_; }
  unsigned short BoundPort() const { return http_.BoundPort(); }
  // Where the listener is bound and what it speaks (after a successful Start).
  console::ListeningOn Listening() const;

 private:
  void initialize();

  Emitter emitter_;
  // Whether "message" has listeners: every relayed message would otherwise
  // pay for a type-erased copy and a look-up that finds none.
  std::atomic<bool> messageListened_{false};
  Options opts_;
  Logger log_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  Realm realm_;
  // With the Metrics option: what the relay counts; null otherwise.
  std::unique_ptr<RelayMetrics> metrics_;
  std::optional<Error> clusterError_;  // a Cluster URL that cannot be used
  // With the Cluster option: the realm shared with the other nodes; null on
  // a single node. Built before everything that asks it.
  std::unique_ptr<cluster::RedisCluster> cluster_;
  http::Auth auth_;
  ws::WebSocketServer wss_;
  std::unique_ptr<notice::INoticeSource> notice_;
  http::HTTPServer http_;
  CheckBrokenConnections checkBrokenConnections_;
  MessagesExpire messageExpire_;
};

// Builds the peer server (the real notice source).
std::unique_ptr<PeerServer> New(const Options& options);

}  // namespace vantri
