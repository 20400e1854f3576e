#pragma once
// The realm shared by several nodes through one Redis (key_space.h lists
// what lives there). This node's clients stay in its Realm; Redis holds who
// is registered where, realm-wide queues and names, and carries messages to
// the node of their destination by publishing on that node's inbox channel.
//
// Threads: all Redis work runs on one strand of the shared io_context (two
// hiredis connections: commands, and the node's inbox subscription).
// Public methods may be called from any thread and return at once.
//
// Faults: while Redis is unreachable this node works alone (registrations
// decided locally, listings of its own clients; a message for another node
// fails like one for a dead peer); it logs one warning, reconnects with
// back-off and then announces its clients again. A node that stops renewing
// its lease (killed) loses its ids when the lease lapses.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/logger.h"
#include "base/options.h"
#include "cluster/envelope.h"
#include "cluster/redis_connection.h"
#include "cluster/redis_url.h"
#include "signalling/message_queue.h"
#include "signalling/realm.h"
#include "signalling/relay_metrics.h"
#include "signalling/shared_realm.h"
#include "util/result.h"

namespace vantri::cluster {

// What the cluster counts for the metrics endpoint.
struct ClusterCounters {
  std::atomic<uint64_t> forwarded{0};  // messages sent to another node
  std::atomic<uint64_t> received{0};   // messages that came from another node
  std::atomic<uint64_t> reconnects{0};
  std::atomic<uint64_t> roundTrips{0};       // timed commands
  std::atomic<uint64_t> roundTripMicros{0};  // their total time
};

class RedisCluster : public ISharedRealm {
 public:
  // `relay` sends the notices the cluster builds and the EXPIREs of expired
  // queues; `posted` handles what a client of this node sent through another
  // node. `metrics`, when given, counts queued, expired and relayed messages.
  RedisCluster(RedisEndpoint endpoint, Realm& realm, const Options& opts,
               boost::asio::io_context& ioc, Relay relay, Posted posted,
               RelayMetrics* metrics = nullptr, QueueLimits limits = {});
  ~RedisCluster() override;

  // Connects (both connections, authenticated, scripts loaded, inbox
  // subscribed) and starts the lease and expiry sweep. Blocks the calling
  // thread (not an io_context thread) until connected or failed.
  std::optional<Error> Start() override;
  void Stop() override;

  void Register(const std::string& id, const std::string& token, SocketPtr socket,
                std::size_t limit, RegisterDone done) override;
  void Unregister(const ClientPtr& client) override;
  void Forward(const models::MessagePtr& message, models::MessageType type, bool notice) override;
  void Submit(const std::string& id, const std::string& token, const models::MessagePtr& message,
              SubmitDone done) override;
  void ListIds(IdsDone done) override;
  void ListNames(NamesDone done) override;
  // Refused before the id and token are asked of Redis.
  void SetName(const std::string& id, const std::string& token, std::optional<std::string> name,
               SetNameDone done) override;

  void AppendMetrics(std::string& out) const override;
  const ClusterCounters& counters() const { return counters_; }
  const std::string& nodeId() const { return node_; }
  bool connected() const { return up_.load(); }

 private:
  enum Script {
    kRegisterScript,
    kUnregisterScript,
    kForwardScript,
    kExpireScript,
    kSweepScript,
    kAnnounceScript,
    kSetNameScript,
    kSubmitScript,
    kScriptCount
  };
  struct Registration {
    std::weak_ptr<Client> client;
    std::string generation;  // empty: not (yet) known to Redis
  };

  // All below: on the strand.
  void connect(std::function<void(std::optional<std::string>)> done);
  void setUp(const std::shared_ptr<RedisConnection>& connection,
             std::function<void(std::optional<std::string>)> done, bool loadScripts);
  void lost(const std::string& reason);
  void scheduleReconnect();
  void tick();
  // Tells Redis which clients this node holds (taking its lease again);
  // `then` runs once Redis has them. Calls while one is under way share it.
  void announce(std::function<void()> then = {});
  void startAnnounce();
  void applyAnnounced(const std::vector<ClientPtr>& clients, const redisReply* reply);
  // One try of a registration through Redis; `decide` applies its outcome.
  void attempt(const std::string& id, const std::string& token, const SocketPtr& socket,
               std::size_t limit, const RegisterDone& done);
  // A registration of `id` has ended here: what waited for it goes out.
  void finish(const std::string& id);
  void evalsha(Script script, std::vector<std::string_view> args,
               RedisConnection::ReplyHandler done);
  // The outcome of the registration script, applied to this node.
  void decide(const std::string& id, const std::string& token, const SocketPtr& socket,
              std::size_t limit, const RegisterDone& done, const redisReply* reply);
  void registerLocally(const std::string& id, const std::string& token, SocketPtr socket,
                       std::size_t limit, const RegisterDone& done);
  void onInbox(std::string_view payload);
  // Tells the node of the socket that a registration's reply names as the
  // id's previous holder to close it.
  void tellTakenOver(const std::string& id, const redisReply* reply);
  // Sends an envelope to the node of its destination, or queues it, and
  // answers the outcome as for a local destination. `type` names the message
  // for the metrics (Other: counted already).
  void sendEnvelope(std::string_view bytes, const std::string& dst, const std::string& src,
                    bool queueable, bool notice, models::MessageType type);
  void onSubmitted(const Submission& submission);
  void deliver(const Envelope& envelope);
  void failed(std::string_view dst, std::string_view src, bool notice, const char* why);
  void expire(const redisReply* reply);

  const RedisEndpoint endpoint_;
  std::string address_;  // endpoint_.host resolved
  Realm& realm_;
  const Options opts_;
  Logger log_;
  const std::string prefix_;
  const std::string node_;
  const std::string inbox_;
  const std::string leaseMillis_;
  // The realm-wide queue bounds as the forward script takes them.
  struct QueueArgs {
    std::string messagesPerPeer, bytesPerPeer, bytesTotal, expireMs;
  };
  const QueueArgs queueArgs_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::steady_timer tickTimer_;
  boost::asio::steady_timer reconnectTimer_;
  std::shared_ptr<RedisConnection> commands_;
  std::shared_ptr<RedisConnection> inboxConnection_;
  std::string shas_[kScriptCount];
  std::atomic<bool> up_{false};
  bool stopped_ = false;
  bool warned_ = false;  // the loss has been logged
  std::chrono::milliseconds backoff_{0};
  std::unordered_map<const Client*, Registration> registrations_;
  // Messages for ids whose registration is under way here, held until it ends.
  std::unordered_map<std::string, std::vector<std::string>> held_;
  std::unordered_map<std::string, int> pending_;
  // Take-over notices for ids whose registration here is still under way: a
  // notice may arrive before the reply it refers to (they come on different
  // connections), and the registration with that generation must not stay.
  std::unordered_map<std::string, std::set<std::string>> overtaken_;
  // Nodes alive at the last sweep: the ones that may hold clients when Redis
  // comes back without its data.
  std::vector<std::string> knownNodes_;
  bool announcing_ = false;
  bool announceAgain_ = false;  // a client was adopted while an announcement was on its way
  std::vector<std::function<void()>> afterAnnounce_;
  const Relay relay_;
  const Posted posted_;
  RelayMetrics* const metrics_;
  ClusterCounters counters_;
};

}  // namespace vantri::cluster
