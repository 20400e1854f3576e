#pragma once
// The signalling core: the one owner of what becomes of a peer's
// registration and messages. Its parts, in the order a message meets them:
//
//   MessageHandler   tells the type apart once (HandlersRegistry) and hands
//                    the message to the heartbeat or to the Transmission;
//   Transmission     writes it to the destination's socket, or hands it to
//                    the shared realm; answers a failure with LEAVE;
//   Realm            this node's clients and the queues of absent peers;
//   ISharedRealm     what lies beyond this node: itself alone (SingleNode)
//                    or the nodes of a cluster (cluster::RedisCluster);
//   the sweeps       drop silent clients, expire unread queues;
//   Emitter          tells the rest of the server who left the realm.
//
// The transports tell it what happens on their side, through Register,
// Registered, Message and Gone (the WebSocket endpoint) and Post (the
// message routes); the HTTP routes ask it for the ids and names of the whole
// realm. It never reaches into a transport: a socket is an ISocket to it.
//
// Threads: built, started and stopped on the main thread while no
// connection is served; every other method may be called from any thread (a
// socket's strand, an HTTP exchange, the cluster's strand) and never blocks
// on the network. `done` callbacks run on the caller's thread or on one of
// the io_context threads; they must not block.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "base/logger.h"
#include "base/options.h"
#include "models/message.h"
#include "signalling/client.h"
#include "signalling/emitter.h"
#include "signalling/message_handler.h"
#include "signalling/realm.h"
#include "signalling/relay_metrics.h"
#include "signalling/shared_realm.h"
#include "signalling/sweeps.h"
#include "util/clock.h"
#include "util/result.h"

namespace vantri {

class SignallingCore {
 public:
  // With the Cluster option the shared realm is the cluster behind that URL;
  // without it, this node alone. Both sweeps start here (their steps run
  // once the io_context does). `clock` and `logSink` are for tests: the
  // realm's time base, and where the core's log lines go instead of
  // standard error.
  SignallingCore(const Options& opts, boost::asio::io_context& ioc,
                 const IClock& clock = SystemClock(), std::shared_ptr<LogSink> logSink = nullptr);
  ~SignallingCore();
  SignallingCore(const SignallingCore&) = delete;
  SignallingCore& operator=(const SignallingCore&) = delete;

  // Joins the cluster, if there is one: an error when its URL cannot be
  // used or its Redis cannot be reached.
  std::optional<Error> Start();
  // Stops the expiry sweep, then the liveness sweep, then leaves the cluster.
  void Stop();

  // The WebSocket endpoint.
  // Registers `socket` under id and token in one step (realm-wide on a
  // cluster), within ConcurrentLimit: `done` gets the outcome, and the
  // endpoint greets, attaches or refuses the socket.
  void Register(const std::string& id, const std::string& token, SocketPtr socket,
                ISharedRealm::RegisterDone done);
  // `client`'s socket is attached and being read: what waited for its id
  // goes out now, oldest first, behind whatever the socket has queued.
  void Registered(const ClientPtr& client);
  // A message from `client` (its Src is the client's id). False when its
  // type is one the server does not act on.
  bool Message(const ClientPtr& client, const models::MessagePtr& message);
  // `client` leaves through `socket` (a close frame, a message over the size
  // limit): removed, if `socket` is still its current one.
  void Gone(const ClientPtr& client, const ISocket& socket);

  // The message routes: a message POSTed for `id` under `token` (its Src is
  // the id; null when the body did not decode, which only checks the id and
  // token), handled as if it came over the client's socket, on whichever
  // node holds the client. The token of a client of this node was checked
  // before.
  void Post(const std::string& id, const std::string& token, models::MessagePtr message,
            ISharedRealm::SubmitDone done);

  // The realm's ids and display names, every node's on a cluster.
  void ListIds(ISharedRealm::IdsDone done) { shared_->ListIds(std::move(done)); }
  void ListNames(ISharedRealm::NamesDone done) { shared_->ListNames(std::move(done)); }
  void SetName(const std::string& id, const std::string& token, std::optional<std::string> name,
               ISharedRealm::SetNameDone done) {
    shared_->SetName(id, token, std::move(name), std::move(done));
  }

  // "left": every record that leaves the realm (Emitter).
  void OnLeft(Emitter::Listener listener) { emitter_.OnLeft(std::move(listener)); }

  Realm& realm() { return realm_; }
  // With the Metrics option: what the relay counts; null otherwise.
  const RelayMetrics* metrics() const { return metrics_.get(); }
  const ISharedRealm& shared() const { return *shared_; }
  // The sweeps, for tests that drive their steps against a ManualClock.
  CheckBrokenConnections& checkBrokenConnections() { return checkBrokenConnections_; }
  MessagesExpire& messagesExpire() { return messagesExpire_; }

 private:
  std::unique_ptr<ISharedRealm> makeShared(boost::asio::io_context& ioc,
                                           const std::shared_ptr<LogSink>& logSink);

  Options opts_;
  Realm realm_;
  std::unique_ptr<RelayMetrics> metrics_;
  Emitter emitter_;
  std::optional<Error> clusterError_;  // a Cluster URL that cannot be used
  // Built before the message handler, which hands it what is not for this
  // node; it hands notices back to the handler only once messages flow.
  std::unique_ptr<ISharedRealm> shared_;
  MessageHandler messageHandler_;
  CheckBrokenConnections checkBrokenConnections_;
  MessagesExpire messagesExpire_;
};

}  // namespace vantri
