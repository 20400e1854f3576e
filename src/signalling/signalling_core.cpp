#include "signalling/signalling_core.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "cluster/redis_cluster.h"
#include "cluster/redis_url.h"
#include "signalling/single_node.h"

namespace vantri {

SignallingCore::SignallingCore(const Options& opts, boost::asio::io_context& ioc,
                               const IClock& clock, std::shared_ptr<LogSink> logSink)
    : opts_(opts),
      realm_(clock),
      metrics_(opts.Metrics ? std::make_unique<RelayMetrics>() : nullptr),
      shared_(makeShared(ioc, logSink)),
      messageHandler_(realm_, *shared_, opts, metrics_.get(), logSink),
      checkBrokenConnections_(realm_, opts, ioc.get_executor(), logSink),
      messagesExpire_(realm_, opts, messageHandler_, ioc.get_executor(), logSink, metrics_.get()) {
  // Every record that leaves this node's realm, for whatever reason, frees
  // its id realm-wide and is announced to the rest of the server.
  realm_.OnRemoved([this](const ClientPtr& client) {
    emitter_.EmitLeft(client);
    shared_->Unregister(client);
  });
  messagesExpire_.Start();
  checkBrokenConnections_.Start();
}

SignallingCore::~SignallingCore() = default;

std::unique_ptr<ISharedRealm> SignallingCore::makeShared(boost::asio::io_context& ioc,
                                                         const std::shared_ptr<LogSink>& logSink) {
  // Called while the message handler is not built yet: the callbacks reach
  // it only when messages flow.
  ISharedRealm::Relay relay = [this](const models::MessagePtr& message, bool notice) {
    if (notice) {
      messageHandler_.RelayNotice(message);
    } else {
      messageHandler_.Handle(nullptr, message);
    }
  };
  if (!opts_.Cluster.empty()) {
    auto endpoint = cluster::ParseRedisUrl(opts_.Cluster);
    if (endpoint) {
      return std::make_unique<cluster::RedisCluster>(
          std::move(endpoint.value()), realm_, opts_, ioc, std::move(relay),
          [this](const ClientPtr& client, const models::MessagePtr& message) {
            messageHandler_.Handle(client, message);
          },
          metrics_.get());
    }
    // Start fails with it; until then the node is alone.
    clusterError_ = Error{endpoint.error()};
  }
  return std::make_unique<SingleNode>(realm_, opts_, std::move(relay), metrics_.get(), logSink);
}

std::optional<Error> SignallingCore::Start() {
  if (clusterError_) return clusterError_;
  return shared_->Start();
}

void SignallingCore::Stop() {
  messagesExpire_.Stop();
  checkBrokenConnections_.Stop();
  shared_->Stop();
}

void SignallingCore::Register(const std::string& id, const std::string& token, SocketPtr socket,
                              ISharedRealm::RegisterDone done) {
  const auto limit = static_cast<std::size_t>(std::max<int64_t>(0, opts_.ConcurrentLimit));
  shared_->Register(id, token, std::move(socket), limit, std::move(done));
}

void SignallingCore::Registered(const ClientPtr& client) {
  // The queue is closed as it is taken, so a message queued at the same
  // moment is not lost between the last read and the removal.
  if (MessageQueuePtr queue = realm_.GetMessageQueueByID(client->GetID())) {
    for (const models::MessagePtr& message : realm_.RetireMessageQueue(client->GetID(), queue)) {
      messageHandler_.Handle(client, message);
    }
  }
}

bool SignallingCore::Message(const ClientPtr& client, const models::MessagePtr& message) {
  return messageHandler_.Handle(client, message);
}

void SignallingCore::Gone(const ClientPtr& client, const ISocket& socket) {
  // Only while this is the client's current socket: a socket that a
  // reconnection superseded, or whose client left already, speaks for no one.
  realm_.RemoveClient(client, &socket);
}

void SignallingCore::Post(const std::string& id, const std::string& token,
                          models::MessagePtr message, ISharedRealm::SubmitDone done) {
  if (ClientPtr client = realm_.GetClientByID(id)) {
    if (message) messageHandler_.Handle(client, message);
    done(ISharedRealm::Submitted::Sent);
    return;
  }
  // Not a client of this node: on a cluster, another node may hold it.
  shared_->Submit(id, token, message, std::move(done));
}

}  // namespace vantri
