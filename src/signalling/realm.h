#pragma once
// The server's whole memory of the signalling network: registered clients by
// id and queues of undelivered messages by destination id. The two maps are
// independent and each has its own lock; the realm never holds both, and
// never calls out while holding one. Listings are copies. Makes no policy
// decisions (closes nothing, sends nothing, logs nothing). Thread-safe.
//
// A record and its socket change together, in one step under the clients'
// lock: a record enters the realm holding its socket, a reconnection swaps the
// socket, and a record leaves with its socket detached. So a socket is the
// current socket of a record exactly while that record is registered and no
// newer socket has replaced it; the endpoint relies on this to let a socket
// speak only for the record it holds.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "signalling/client.h"
#include "signalling/message_queue.h"
#include "util/clock.h"

namespace vantri {

enum class Registration {
  Registered,  // a new record under the id, holding the socket
  Reattached,  // the id's record under the same token: the socket replaced its previous one
  Taken,       // the id is registered under another token; nothing changed
  Full,        // a new id while the limit of records is reached; nothing changed
  // Several nodes: a later registration elsewhere took the id over before
  // this one took effect here; the socket speaks for no one and is closed.
  Overtaken,
};

struct RegisterResult {
  Registration outcome;
  ClientPtr client;      // the record (Registered, Reattached)
  SocketPtr superseded;  // Reattached: the socket the record held until now, detached (may be null)
};

struct Removal {
  bool removed = false;
  SocketPtr detached;  // the socket the record held, for the caller to close (may be null)
};

enum class QueueOutcome {
  Queued,
  // Over a limit. The first refusal from this sender to this destination
  // since the destination's queue last left the realm...
  Refused,
  // ...and every later one.
  RefusedAgain,
};

class Realm {
 public:
  explicit Realm(const IClock& clock = SystemClock(), QueueLimits limits = {});

  const IClock& clock() const { return clock_; }

  // Registration in one step under the clients' lock: look-up, token
  // comparison, limit check and store. An unknown id gets a new record
  // holding `socket` (Full when `limit` records are registered); a registered
  // id with the same token gets `socket` attached in place of its previous
  // one; another token is Taken. lastPing becomes now on both successes.
  RegisterResult Register(const std::string& id, const std::string& token, SocketPtr socket,
                          std::size_t limit);
  // Registration already decided elsewhere (by the nodes of a cluster
  // together): the id's record under the same token gets `socket` attached
  // (Reattached); otherwise a new record holding `socket` takes the id
  // (Registered), and a record of another token that held it leaves (its
  // socket handed back as `superseded`). No limit applies.
  RegisterResult Adopt(const std::string& id, const std::string& token, SocketPtr socket);
  // Removes `client` if it is the record registered under its id (a newer
  // record under the same id is left alone) and, when `attachedTo` is given,
  // only while that socket is the record's current one. The record's socket
  // is detached in the same step and handed back; its queue is not touched.
  Removal RemoveClient(const ClientPtr& client, const ISocket* attachedTo = nullptr);
  // Called after every removal of a record (outside the locks, on the
  // remover's thread). Set once, before the realm is shared.
  void OnRemoved(std::function<void(const ClientPtr&)> listener) {
    onRemoved_ = std::move(listener);
  }

  // Queues the message for id within the queue limits: id's queue is created
  // (lastReadAt = now) in one step under the lock if it has none; the append
  // happens outside it. A refused message creates no queue.
  QueueOutcome AddMessageToQueue(const std::string& id, models::MessagePtr message);
  // Removes id's queue and closes it; its messages are discarded.
  void ClearMessageQueue(const std::string& id);
  // Closes `queue` and removes it from under id if it is still there, and
  // returns its messages oldest first (to deliver or expire them).
  std::vector<models::MessagePtr> RetireMessageQueue(const std::string& id,
                                                     const MessageQueuePtr& queue);
  // Bytes held by all queues.
  std::size_t QueuedBytes() const { return queueBudget_.Used(); }

  // A fresh 11-character id; not checked against registered ids.
  std::string GenerateClientID();
  ClientPtr GetClientByID(const std::string& id) const;
  std::vector<std::string> GetClientsIds() const;
  std::size_t GetClientsCount() const;
  // (id, name) of every registered client that has a display name.
  std::vector<std::pair<std::string, std::string>> GetClientNames() const;
  std::vector<std::string> GetClientsIdsWithQueue() const;
  MessageQueuePtr GetMessageQueueByID(const std::string& id) const;

 private:
  // Under mMutex_: whether this is the first refusal for the pair; forgets
  // the destination's refusals once its queue leaves.
  bool rememberRefusal(const std::string& id, const std::string& sender);
  void forgetRefusals(const std::string& id);

  const IClock& clock_;
  const QueueLimits limits_;
  std::function<void(const ClientPtr&)> onRemoved_;
  mutable std::mutex cMutex_;
  std::unordered_map<std::string, ClientPtr> clients_;
  mutable std::mutex mMutex_;
  std::unordered_map<std::string, MessageQueuePtr> messageQueues_;
  QueueBudget queueBudget_;
  // Senders refused per destination, so that each pair is reported once.
  std::unordered_map<std::string, std::unordered_set<std::string>> refusedSenders_;
  std::size_t refusedPairs_ = 0;
};

}  // namespace vantri
