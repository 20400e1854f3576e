#include "signalling/message_handler.h"

#include <utility>

namespace vantri {

namespace {

constexpr const char* kPeerDead = "Peer dead";

}  // namespace

// The transmission handler's state. Shared with the completion handlers of
// the writes it starts, which may run after the handler object is gone; the
// realm outlives both.
class Transmission : public std::enable_shared_from_this<Transmission> {
 public:
  Transmission(Realm& realm, ICluster* cluster, RelayMetrics* metrics, Logger log)
      : realm_(realm), cluster_(cluster), metrics_(metrics), log_(std::move(log)) {}

  // notice: the message is one the relay built itself (a LEAVE for a failed
  // write, an EXPIRE for a refused message); its own failure is not answered
  // with a further LEAVE, which bounds the chain when both ends are broken.
  void Relay(const ClientPtr& client, const models::MessagePtr& message, bool notice) {
    const std::string& type = message->GetType();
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
                                          weakClient = std::weak_ptr<Client>(client), message,
                                          notice, weakSocket = std::weak_ptr<ISocket>(socket)](
                                             boost::system::error_code ec) {
        if (!ec) return;
        self->Failed(weakClient.lock(), message, notice, ec.message(), weakSocket.lock(), nullptr);
      });
      return;
    }

    if (cluster_ && !dst.empty()) {
      // Not a client of this node: the rest of the realm may hold it.
      cluster_->Forward(message, notice);
    } else if (type != "LEAVE" && type != "EXPIRE" && !dst.empty()) {
      // Held for the destination until it connects or the queue expires.
      const QueueOutcome outcome = realm_.AddMessageToQueue(dst, message);
      if (outcome != QueueOutcome::Queued) {
        Refused(client, message, outcome);
      } else if (metrics_) {
        metrics_->Queued();
      }
    } else if (type == "LEAVE" && dst.empty() && !notice && client) {
      // The sender leaves the realm: only its own record, never a newer one
      // under the same id, and its socket is closed with it. A notice of our
      // own has no sender to remove, so it is only dropped.
      Removal removal = realm_.RemoveClient(client);
      if (removal.detached) removal.detached->Close();
    }
  }

 private:
  // On a failed write `socket` is the one written to (null if it is gone
  // already); for a destination registered without a socket, `destination`.
  void Failed(const ClientPtr& client, const models::MessagePtr& message, bool notice,
              const std::string& error, const SocketPtr& socket, const ClientPtr& destination) {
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
    Relay(client, leave, true);
  }

  // A message that found its destination's queue full is answered like an
  // expired one; the refusal is logged once per sender and destination.
  void Refused(const ClientPtr& client, const models::MessagePtr& message, QueueOutcome outcome) {
    if (outcome == QueueOutcome::Refused) {
      log_.Logf(LogLevel::Warning, "Queue full for clientID=%s, refusing messages from %s",
                message->GetDst().c_str(), message->GetSrc().c_str());
    }
    auto expire = std::make_shared<const models::Message>(
        models::MakeExpire(message->GetDst(), message->GetSrc()));
    Relay(client, expire, true);
  }

  Realm& realm_;
  ICluster* const cluster_;
  RelayMetrics* const metrics_;
  Logger log_;
};

namespace {

Logger MakeLogger(const Options& opts, std::shared_ptr<LogSink> logSink) {
  return logSink ? createLogger(opts, std::move(logSink)) : createLogger(opts);
}

}  // namespace

bool HandlersRegistry::Handle(const ClientPtr& client, const models::MessagePtr& message) const {
  if (!message) return false;
  auto it = handlers_.find(message->GetType());
  if (it == handlers_.end()) return false;
  return it->second(client, message);
}

void HandlersRegistry::RegisterHandler(const std::string& type, Handler handler) {
  handlers_.try_emplace(type, std::move(handler));
}

Handler NewHeartbeatHandler(const IClock& clock) {
  return [&clock](const ClientPtr& client, const models::MessagePtr&) {
    if (client) client->SetLastPing(clock.Now());
    return true;
  };
}

namespace {

std::shared_ptr<Transmission> MakeTransmission(Realm& realm, const Options& opts,
                                               std::shared_ptr<LogSink> logSink, ICluster* cluster,
                                               RelayMetrics* metrics) {
  return std::make_shared<Transmission>(realm, cluster, metrics,
                                        MakeLogger(opts, std::move(logSink)));
}

Handler TransmissionHandler(std::shared_ptr<Transmission> transmission) {
  return [transmission](const ClientPtr& client, const models::MessagePtr& message) {
    if (message) transmission->Relay(client, message, false);
    return true;
  };
}

}  // namespace

Handler NewTransmissionHandler(Realm& realm, const Options& opts, std::shared_ptr<LogSink> logSink,
                               ICluster* cluster) {
  return TransmissionHandler(MakeTransmission(realm, opts, std::move(logSink), cluster, nullptr));
}

MessageHandler::MessageHandler(Realm& realm, const Options& opts, std::shared_ptr<LogSink> logSink,
                               ICluster* cluster, RelayMetrics* metrics)
    : transmission_(MakeTransmission(realm, opts, std::move(logSink), cluster, metrics)) {
  handlersRegistry_.RegisterHandler("HEARTBEAT", NewHeartbeatHandler(realm.clock()));
  Handler transmission = TransmissionHandler(transmission_);
  for (const char* type : {"OFFER", "ANSWER", "CANDIDATE", "LEAVE", "EXPIRE"}) {
    handlersRegistry_.RegisterHandler(type, transmission);
  }
}

void MessageHandler::RelayNotice(const models::MessagePtr& notice) {
  if (notice) transmission_->Relay(nullptr, notice, true);
}

bool MessageHandler::Handle(const ClientPtr& client, const models::MessagePtr& message) {
  return handlersRegistry_.Handle(client, message);
}

}  // namespace vantri
