#pragma once
// What happens to a decoded message. The message handler's registry tells
// the type apart once and hands the message to the handler of that type:
// HEARTBEAT to the heartbeat, which refreshes the sender; OFFER, ANSWER,
// CANDIDATE, LEAVE and EXPIRE to the transmission, which relays them. Any
// other type is ignored.
//
// The transmission writes a message to its destination's socket when the
// destination is a client of this node; otherwise the shared realm takes it
// (queued for an absent peer, or carried to the node that holds it). A LEAVE
// without destination removes the sender's own record and closes its
// socket. A failed relay closes the destination's connection (or removes a
// destination registered without a socket) and tells the sender with LEAVE;
// a failed notice of the server's own is not answered with another.
//
// Thread-safe: Handle may be called from any thread and never blocks on the
// network; the failure of a write is handled when the write completes, on
// the destination socket's strand.
#include <memory>
#include <string>

#include "base/logger.h"
#include "base/options.h"
#include "models/message.h"
#include "signalling/client.h"
#include "signalling/realm.h"
#include "signalling/relay_metrics.h"
#include "signalling/shared_realm.h"

namespace vantri {

// The relay. Shared with the completion handlers of the writes it starts,
// which may run after the message handler is gone; the realm and the shared
// realm outlive both.
class Transmission : public std::enable_shared_from_this<Transmission> {
 public:
  // `metrics`, when given, counts what is written to a destination.
  Transmission(Realm& realm, ISharedRealm& shared, RelayMetrics* metrics, Logger log);

  // `client` is the sender's record (null for the server's own messages);
  // `type` the message's type, one of OFFER to EXPIRE. `notice`: the message
  // is one the server built itself (a LEAVE for a failed write, an EXPIRE for
  // a refused message), whose own failure is not answered with a further
  // LEAVE; that bounds the chain when both ends are broken.
  void Relay(const ClientPtr& client, const models::MessagePtr& message, models::MessageType type,
             bool notice);

 private:
  // On a failed write `socket` is the one written to (null if it is gone
  // already); for a destination registered without a socket, `destination`.
  void Failed(const ClientPtr& client, const models::MessagePtr& message, bool notice,
              const std::string& error, const SocketPtr& socket, const ClientPtr& destination);

  Realm& realm_;
  ISharedRealm& shared_;
  RelayMetrics* const metrics_;
  Logger log_;
};

// Which handler takes a message of each type; fixed when the server is built.
class HandlersRegistry {
 public:
  HandlersRegistry(const IClock& clock, Transmission& transmission);
  // False, with nothing done, when no handler takes the message's type.
  bool Handle(const ClientPtr& client, const models::MessagePtr& message) const;

 private:
  const IClock& clock_;
  Transmission& transmission_;
};

class MessageHandler {
 public:
  // `metrics`, when given, counts what is relayed. logSink, when given,
  // receives the handler's log lines instead of standard error.
  MessageHandler(Realm& realm, ISharedRealm& shared, const Options& opts,
                 RelayMetrics* metrics = nullptr, std::shared_ptr<LogSink> logSink = nullptr);

  // `client` is the record whose socket or route the message came from, or
  // null (the expiry sweep's notices). False when the message's type is one
  // the server does not act on.
  bool Handle(const ClientPtr& client, const models::MessagePtr& message);
  // Relays a LEAVE or EXPIRE the server built itself: a failure to deliver
  // it is not answered.
  void RelayNotice(const models::MessagePtr& notice);

 private:
  std::shared_ptr<Transmission> transmission_;
  HandlersRegistry handlersRegistry_;
};

}  // namespace vantri
