#pragma once
// What happens to a decoded message: a registry maps each type to a handler.
// HEARTBEAT refreshes the sender; OFFER, ANSWER, CANDIDATE, LEAVE and EXPIRE
// go through the transmission handler, which relays to the destination's
// socket, queues for an absent destination (a message over the queue limits
// is answered with EXPIRE), or drops. A LEAVE without destination removes the
// sender's own record and closes its socket. A failed relay closes the
// destination's connection (or removes a destination without a socket) and
// tells the sender with LEAVE; a failed notice of the server's own is not
// answered with another. Handlers keep no state; Handle is thread-safe and
// never blocks on the network (failures of asynchronous writes are handled
// when the write completes).
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/logger.h"
#include "base/options.h"
#include "models/message.h"
#include "signalling/client.h"
#include "signalling/cluster.h"
#include "signalling/realm.h"
#include "signalling/relay_metrics.h"

namespace vantri {

// client may be null (the expiry sweep hands notices without one).
using Handler = std::function<bool(const ClientPtr& client, const models::MessagePtr& message)>;

class IMessageHandler {
 public:
  virtual ~IMessageHandler() = default;
  // False when no handler is registered for the message's type (exact, case-sensitive).
  virtual bool Handle(const ClientPtr& client, const models::MessagePtr& message) = 0;
};

class HandlersRegistry {
 public:
  bool Handle(const ClientPtr& client, const models::MessagePtr& message) const;
  // The first registration of a type wins.
  void RegisterHandler(const std::string& type, Handler handler);

 private:
  std::unordered_map<std::string, Handler> handlers_;
};

Handler NewHeartbeatHandler(const IClock& clock);
// logSink, when given, receives the handler's log lines instead of standard error.
// `cluster`, when given, takes every message whose destination is not a
// client of this node.
Handler NewTransmissionHandler(Realm& realm, const Options& opts,
                               std::shared_ptr<LogSink> logSink = nullptr,
                               ICluster* cluster = nullptr);

class Transmission;

class MessageHandler : public IMessageHandler {
 public:
  // Registers HEARTBEAT, then OFFER, ANSWER, CANDIDATE, LEAVE, EXPIRE (one
  // transmission handler shared by the five).
  // `metrics`, when given, counts what is relayed and queued.
  MessageHandler(Realm& realm, const Options& opts, std::shared_ptr<LogSink> logSink = nullptr,
                 ICluster* cluster = nullptr, RelayMetrics* metrics = nullptr);
  bool Handle(const ClientPtr& client, const models::MessagePtr& message) override;
  // Relays a LEAVE or EXPIRE the server built itself: a failure to deliver
  // it is not answered.
  void RelayNotice(const models::MessagePtr& notice);

 private:
  std::shared_ptr<Transmission> transmission_;
  HandlersRegistry handlersRegistry_;
};

}  // namespace vantri
