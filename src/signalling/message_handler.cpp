#include "signalling/message_handler.h"

#include <utility>

namespace vantri {

using models::MessageType;

namespace {

constexpr const char* kPeerDead = "Peer dead";

Logger MakeLogger(const Options& opts, std::shared_ptr<LogSink> logSink) {
  return logSink ? createLogger(opts, std::move(logSink)) : createLogger(opts);
}

}  // namespace

Transmission::Transmission(Realm& realm, ISharedRealm& shared, RelayMetrics* metrics, Logger log)
    : realm_(realm), shared_(shared), metrics_(metrics), log_(std::move(log)) {}

void Transmission::Relay(const ClientPtr& client, const models::MessagePtr& message,
                         MessageType type, bool notice) {
  const std::string& dst = message->GetDst();
  if (ClientPtr destination = realm_.GetClientByID(dst)) {
    SocketPtr socket = destination->GetSocket();
    if (!socket) {
      Failed(client, message, notice, kPeerDead, nullptr, destination);
      return;
    }
    if (metrics_) metrics_->Relayed(type);
    auto frame = std::make_shared<const std::string>(models::Encode(*message));
    // Weak references: the socket keeps this callback until the write ends,
    // and must not be kept alive by it (nor the sender, who may be the
    // destination itself).
    socket->SendText(std::move(frame), [self = shared_from_this(),
                                        weakClient = std::weak_ptr<Client>(client), message, notice,
                                        weakSocket = std::weak_ptr<ISocket>(socket)](
                                           boost::system::error_code ec) {
      if (!ec) return;
      self->Failed(weakClient.lock(), message, notice, ec.message(), weakSocket.lock(), nullptr);
    });
    return;
  }
  if (!dst.empty()) {
    // Not a client of this node: it waits for the destination, or goes to
    // the node that holds it.
    shared_.Forward(message, type, notice);
  } else if (type == MessageType::Leave && !notice && client) {
    // The sender leaves the realm: only its own record, never a newer one
    // under the same id, and its socket is closed with it. A notice of our
    // own has no sender to remove, so it is only dropped.
    Removal removal = realm_.RemoveClient(client);
    if (removal.detached) removal.detached->Close();
  }
}

void Transmission::Failed(const ClientPtr& client, const models::MessagePtr& message, bool notice,
                          const std::string& error, const SocketPtr& socket,
                          const ClientPtr& destination) {
  log_.Logf(LogLevel::Warning, "Error: %s", error.c_str());
  if (socket) {
    // The destination stays registered; its reader ends on the broken
    // connection and the liveness sweep removes it.
    socket->Close();
  } else if (destination) {
    // Only this very record: a newer registration under the id is left
    // alone. A socket attached to it meanwhile leaves with it.
    Removal removal = realm_.RemoveClient(destination);
    if (removal.detached) removal.detached->Close();
  }
  if (notice) return;
  auto leave = std::make_shared<const models::Message>(
      models::MakeLeave(message->GetDst(), message->GetSrc()));
  Relay(client, leave, MessageType::Leave, true);
}

HandlersRegistry::HandlersRegistry(const IClock& clock, Transmission& transmission)
    : clock_(clock), transmission_(transmission) {}

bool HandlersRegistry::Handle(const ClientPtr& client, const models::MessagePtr& message) const {
  const MessageType type = models::TypeOf(message->GetType());
  switch (type) {
    case MessageType::Heartbeat:
      // A sign of life; nothing is sent back.
      if (client) client->SetLastPing(clock_.Now());
      return true;
    case MessageType::Offer:
    case MessageType::Answer:
    case MessageType::Candidate:
    case MessageType::Leave:
    case MessageType::Expire:
      transmission_.Relay(client, message, type, false);
      return true;
    case MessageType::Other:
      break;
  }
  return false;
}

MessageHandler::MessageHandler(Realm& realm, ISharedRealm& shared, const Options& opts,
                               RelayMetrics* metrics, std::shared_ptr<LogSink> logSink)
    : transmission_(std::make_shared<Transmission>(realm, shared, metrics,
                                                   MakeLogger(opts, std::move(logSink)))),
      handlersRegistry_(realm.clock(), *transmission_) {}

bool MessageHandler::Handle(const ClientPtr& client, const models::MessagePtr& message) {
  return message && handlersRegistry_.Handle(client, message);
}

void MessageHandler::RelayNotice(const models::MessagePtr& notice) {
  if (notice) transmission_->Relay(nullptr, notice, models::TypeOf(notice->GetType()), true);
}

}  // namespace vantri
