#include "signalling/sweeps.h"

#include <algorithm>
#include <set>
#include <utility>

#include "util/memory.h"

namespace {
// Fewer departures than this are not worth a pass over the heap.
constexpr std::size_t kReleaseAfterClientsLeft = 256;
}  // namespace

namespace vantri {

namespace {

Logger MakeLogger(const Options& opts, std::shared_ptr<LogSink> logSink) {
  return logSink ? createLogger(opts, std::move(logSink)) : createLogger(opts);
}

}  // namespace

CheckBrokenConnections::CheckBrokenConnections(Realm& realm, const Options& opts,
                                               boost::asio::any_io_executor executor,
                                               std::shared_ptr<LogSink> logSink)
    : realm_(realm),
      opts_(opts),
      log_(MakeLogger(opts_, std::move(logSink))),
      loop_(std::move(executor), [this] { checkConnections(); }) {}

void CheckBrokenConnections::checkConnections() {
  const std::vector<std::string> ids = realm_.GetClientsIds();
  const int64_t now = realm_.clock().Now();
  std::size_t dropped = 0;
  for (const std::string& id : ids) {
    ClientPtr client = realm_.GetClientByID(id);
    if (!client) continue;
    if (now - client->GetLastPing() < opts_.AliveTimeout) continue;

    // Only this very record: one that re-registered under the id meanwhile
    // stays, and one that left meanwhile (a close frame) is not reported twice.
    // Its socket is detached with it: anyone still holding the record finds none.
    Removal removal = realm_.RemoveClient(client);
    if (!removal.removed) continue;
    if (removal.detached) {
      log_.Logf(LogLevel::Info, "Closing broken connection clientID=%s", id.c_str());
      removal.detached->Close();
    }
    // Messages waiting for this id go without EXPIRE notices.
    realm_.ClearMessageQueue(id);
    ++dropped;
  }
  // Clients that close cleanly leave without passing through here, so the
  // release also follows a large fall in the number of clients.
  const std::size_t count = realm_.GetClientsCount();
  clientsHighWater_ = std::max(clientsHighWater_, count);
  const std::size_t fallen = clientsHighWater_ - count;
  if (dropped > 0 ||
      fallen >= std::max<std::size_t>(kReleaseAfterClientsLeft, clientsHighWater_ / 4)) {
    util::ReleaseFreedMemory();
    clientsHighWater_ = count;
  }
}

MessagesExpire::MessagesExpire(Realm& realm, const Options& opts, MessageHandler& messageHandler,
                               boost::asio::any_io_executor executor,
                               std::shared_ptr<LogSink> logSink, RelayMetrics* metrics)
    : realm_(realm),
      opts_(opts),
      messageHandler_(messageHandler),
      metrics_(metrics),
      log_(MakeLogger(opts_, std::move(logSink))),
      loop_(std::move(executor), [this] { pruneOutstanding(); }) {}

void MessagesExpire::pruneOutstanding() {
  const std::vector<std::string> ids = realm_.GetClientsIdsWithQueue();
  const int64_t now = realm_.clock().Now();
  // One EXPIRE per (source, destination) pair for the whole step. Kept as
  // pairs rather than joined "src_dst" texts, which ids containing "_" could
  // make collide.
  std::set<std::pair<std::string, std::string>> notified;
  std::size_t expired = 0;
  for (const std::string& id : ids) {
    MessageQueuePtr queue = realm_.GetMessageQueueByID(id);
    if (!queue) continue;
    if (now - queue->GetLastReadAt() < opts_.ExpireTimeout) continue;

    // Taken out and closed first: a message queued meanwhile starts a new
    // queue, which expires (or is delivered) on its own.
    const std::vector<models::MessagePtr> messages = realm_.RetireMessageQueue(id, queue);
    if (metrics_) metrics_->Expired(messages.size());
    for (const models::MessagePtr& message : messages) {
      if (!notified.emplace(message->GetSrc(), message->GetDst()).second) continue;
      auto expire = std::make_shared<const models::Message>(
          models::MakeExpire(message->GetDst(), message->GetSrc()));
      messageHandler_.Handle(nullptr, expire);
    }
    ++expired;
  }
  if (expired > 0 || expiredLastStep_) util::ReleaseFreedMemory();
  expiredLastStep_ = expired > 0;
}

}  // namespace vantri
