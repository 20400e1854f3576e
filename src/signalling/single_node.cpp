#include "signalling/single_node.h"

#include <utility>

namespace vantri {

namespace {

Logger MakeLogger(const Options& opts, std::shared_ptr<LogSink> logSink) {
  return logSink ? createLogger(opts, std::move(logSink)) : createLogger(opts);
}

}  // namespace

SingleNode::SingleNode(Realm& realm, const Options& opts, Relay relay, RelayMetrics* metrics,
                       std::shared_ptr<LogSink> logSink)
    : realm_(realm),
      relay_(std::move(relay)),
      metrics_(metrics),
      log_(MakeLogger(opts, std::move(logSink))) {}

void SingleNode::Register(const std::string& id, const std::string& token, SocketPtr socket,
                          std::size_t limit, RegisterDone done) {
  done(realm_.Register(id, token, std::move(socket), limit));
}

void SingleNode::Forward(const models::MessagePtr& message, models::MessageType type, bool) {
  // A LEAVE or EXPIRE for a peer that is not here has nobody left to tell.
  if (type == models::MessageType::Leave || type == models::MessageType::Expire) return;
  // Held for the destination until it connects or the queue expires.
  const QueueOutcome outcome = realm_.AddMessageToQueue(message->GetDst(), message);
  if (outcome == QueueOutcome::Queued) {
    if (metrics_) metrics_->Queued();
    return;
  }
  // A message that found its destination's queue full is answered like an
  // expired one.
  if (outcome == QueueOutcome::Refused) {
    log_.Logf(LogLevel::Warning, "Queue full for clientID=%s, refusing messages from %s",
              message->GetDst().c_str(), message->GetSrc().c_str());
  }
  relay_(std::make_shared<const models::Message>(
             models::MakeExpire(message->GetDst(), message->GetSrc())),
         true);
}

void SingleNode::ListIds(IdsDone done) { done(realm_.GetClientsIds()); }

void SingleNode::ListNames(NamesDone done) { done(realm_.GetClientNames()); }

void SingleNode::SetName(const std::string& id, const std::string& token,
                         std::optional<std::string> name, SetNameDone done) {
  // Checked on the record itself: the id may have changed hands since the
  // key and token check.
  ClientPtr client = realm_.GetClientByID(id);
  if (!client || client->GetToken() != token) return done(NameOutcome::Unauthorized);
  if (!name) return done(NameOutcome::Refused);
  client->SetName(std::move(*name));
  done(NameOutcome::Set);
}

}  // namespace vantri
