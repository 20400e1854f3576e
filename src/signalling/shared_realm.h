#pragma once
// The realm as all of its nodes share it. A node's own clients are in its
// Realm, where a relay between two of them finds each other; whatever a
// node's records alone cannot answer is asked here: who may register an id
// (the limit counts every node's clients), what becomes of a message whose
// destination is not a client of this node, a message POSTed for such a
// client, and the lists of ids and names. One node alone answers it from its
// own Realm (SingleNode); several nodes answer it together through Redis
// (cluster::RedisCluster). The signalling core holds one and never asks which.
//
// Every method may be called from any thread, returns at once and never
// blocks on the network. `done` callbacks run on the caller's thread (one
// node alone) or later on one of the io_context threads (a cluster); they
// must not block.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/message.h"
#include "signalling/client.h"
#include "signalling/realm.h"
#include "util/result.h"

namespace vantri {

class ISharedRealm {
 public:
  using RegisterDone = std::function<void(RegisterResult)>;
  using IdsDone = std::function<void(Result<std::vector<std::string>>)>;
  using NamesDone = std::function<void(Result<std::vector<std::pair<std::string, std::string>>>)>;
  enum class NameOutcome {
    Set,
    Refused,       // no usable name was given
    Unauthorized,  // the id is not registered under that token
    Unavailable,   // the shared state could not be reached
  };
  using SetNameDone = std::function<void(NameOutcome)>;
  enum class Submitted {
    Sent,          // handed to the client's node, which handles it as the client's message
    Unknown,       // no client holds the id anywhere
    Unauthorized,  // the id is held under another token
  };
  using SubmitDone = std::function<void(Submitted)>;
  // How a shared realm hands the signalling core a message it built: a LEAVE
  // for a message it could not deliver and an EXPIRE for one it refused
  // (`notice`: a failure of its own is not answered again), or an EXPIRE for
  // the senders of an expired queue (not a notice, as the local expiry sends
  // them).
  using Relay = std::function<void(const models::MessagePtr& message, bool notice)>;
  // How it hands over a message that a client of this node sent through
  // another node: handled as if it came over the client's socket.
  using Posted = std::function<void(const ClientPtr& client, const models::MessagePtr& message)>;

  virtual ~ISharedRealm() = default;

  // Main thread, before any connection is accepted / at the server's stop.
  // Start blocks until the shared state can be used, or fails.
  virtual std::optional<Error> Start() = 0;
  virtual void Stop() = 0;

  // Registration in one step: the outcomes of Realm::Register, the limit
  // counting the whole realm. A reconnection whose older socket is on
  // another node is Reattached; that node closes the older socket. What
  // waited for the id on another node's side is written to `socket` after
  // whatever `done` queues on it (OPEN), oldest first.
  virtual void Register(const std::string& id, const std::string& token, SocketPtr socket,
                        std::size_t limit, RegisterDone done) = 0;
  // A record of this node has left its Realm (any reason): its id is free
  // again, unless a newer registration holds it already.
  virtual void Unregister(const ClientPtr& client) = 0;
  // A message whose destination is not a client of this node (`type` its
  // type, OFFER to EXPIRE): queued for an absent destination (OFFER, ANSWER,
  // CANDIDATE), written to it on the node that holds it, or dropped (LEAVE,
  // EXPIRE to an absent id). A failed delivery answers the sender with LEAVE,
  // a refused one with EXPIRE, as for a local destination; `notice` marks a
  // message the server built itself, whose failure is not answered.
  virtual void Forward(const models::MessagePtr& message, models::MessageType type,
                       bool notice) = 0;
  // A message POSTed for `id`, which is not a client of this node (its src
  // is the id): handled on the node that holds it when `token` is the
  // client's. A null message only checks the id and token.
  virtual void Submit(const std::string& id, const std::string& token,
                      const models::MessagePtr& message, SubmitDone done) = 0;

  virtual void ListIds(IdsDone done) = 0;
  virtual void ListNames(NamesDone done) = 0;
  // Sets the display name of `id` when it is registered with `token`; `name`
  // is none when the request gave none that can be used. Which of the two
  // refusals wins when both apply is the implementation's: one node alone
  // knows its clients at once, a cluster asks Redis only for a usable name.
  virtual void SetName(const std::string& id, const std::string& token,
                       std::optional<std::string> name, SetNameDone done) = 0;
  // Appends its lines of the metrics text (Prometheus format), if any.
  virtual void AppendMetrics(std::string& out) const = 0;
};

}  // namespace vantri
