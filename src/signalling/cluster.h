#pragma once
// The part of the realm that lies beyond this node when several nodes share
// one realm. The node's own clients stay in its Realm, where a relay between
// two of them finds each other exactly as on a single node; whatever the
// answer depends on the other nodes (an id's owner, the count against the
// limit, queues for absent peers, the list of ids and names) is asked here.
// A single node has none (a null ICluster*), and none of these calls happen.
//
// Every method may be called from any thread, returns at once and never
// blocks on the network; `done` callbacks run later on one of the io_context
// threads and must not block.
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

class ICluster {
 public:
  using RegisterDone = std::function<void(RegisterResult)>;
  using IdsDone = std::function<void(Result<std::vector<std::string>>)>;
  using NamesDone = std::function<void(Result<std::vector<std::pair<std::string, std::string>>>)>;
  // Set: 204; unknown id or other token: 401 (false); none: the shared state
  // could not be reached.
  using SetNameDone = std::function<void(std::optional<bool> authorized)>;
  enum class Submitted {
    Sent,          // on its way to the node that holds the id
    Unknown,       // no client holds the id anywhere
    Unauthorized,  // the id is held under another token
  };
  using SubmitDone = std::function<void(Submitted)>;

  virtual ~ICluster() = default;

  // Registration decided across every node in one step, then applied to the
  // node's Realm: the outcomes of Realm::Register (the limit counts the
  // whole realm). A reconnection whose older socket is on another node is
  // Reattached; that node closes the older socket. What waited for the id
  // anywhere in the realm is written to `socket` after whatever `done`
  // queues on it (OPEN), oldest first, and before any later message.
  virtual void Register(const std::string& id, const std::string& token, SocketPtr socket,
                        std::size_t limit, RegisterDone done) = 0;
  // A record of this node has left its Realm (any reason): its id is freed
  // realm-wide, unless a newer registration elsewhere holds it already.
  virtual void Unregister(const ClientPtr& client) = 0;
  // A message whose destination is not a client of this node: written to it
  // on the node that holds it, queued realm-wide for an absent one (OFFER,
  // ANSWER, CANDIDATE), or dropped (LEAVE, EXPIRE to an absent id). A failed
  // delivery answers the sender with LEAVE, a refused one with EXPIRE, as
  // for a local destination; `notice` marks a message the relay built
  // itself, whose failure is not answered.
  virtual void Forward(const models::MessagePtr& message, bool notice) = 0;

  // A message a client of another node sent over HTTP instead of its socket
  // (its src is the id): handled on the node that holds `id` as if it came
  // over that client's socket, when `token` is the client's. A null message
  // only checks the id and token.
  virtual void Submit(const std::string& id, const std::string& token,
                      const models::MessagePtr& message, SubmitDone done) = 0;

  virtual void ListIds(IdsDone done) = 0;
  virtual void ListNames(NamesDone done) = 0;
  // Sets the display name of `id` when it is registered anywhere with `token`.
  virtual void SetName(const std::string& id, const std::string& token, std::string name,
                       SetNameDone done) = 0;
  // Appends the cluster's lines of the metrics text (Prometheus format).
  virtual void AppendMetrics(std::string& out) const = 0;
};

}  // namespace vantri
