#pragma once
// The server's whole memory of the signalling network: registered clients by
// id and queues of undelivered messages by destination id. The two maps are
// independent and each has its own lock; the realm never holds both, and
// never calls out while holding one. Listings are copies. Makes no policy
// decisions (closes nothing, sends nothing). Thread-safe.
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "signalling/client.h"
#include "signalling/message_queue.h"
#include "util/clock.h"

namespace vantri {

class Realm {
 public:
  explicit Realm(const IClock& clock = SystemClock());

  const IClock& clock() const { return clock_; }

  // Creates id's queue (lastReadAt = now) if it has none, in one step under
  // the lock, then appends outside it.
  void AddMessageToQueue(const std::string& id, models::MessagePtr message);
  // Removes id's queue and closes it; its messages are discarded.
  void ClearMessageQueue(const std::string& id);
  // Closes `queue` and removes it from under id if it is still there, and
  // returns its messages oldest first (to deliver or expire them).
  std::vector<models::MessagePtr> RetireMessageQueue(const std::string& id,
                                                     const MessageQueuePtr& queue);
  // A fresh 11-character id; not checked against registered ids.
  std::string GenerateClientID();
  ClientPtr GetClientByID(const std::string& id) const;
  std::vector<std::string> GetClientsIds() const;
  std::size_t GetClientsCount() const;
  // (id, name) of every registered client that has a display name.
  std::vector<std::pair<std::string, std::string>> GetClientNames() const;
  std::vector<std::string> GetClientsIdsWithQueue() const;
  MessageQueuePtr GetMessageQueueByID(const std::string& id) const;
  // False, with no change, when nothing is registered under id. Neither the
  // socket nor the queue is touched.
  bool RemoveClientByID(const std::string& id);
  // Removes the client only if the one stored under its id is this very
  // record (a newer registration under the same id is left alone).
  bool RemoveClient(const ClientPtr& client);
  // Stores the client under id, replacing any client stored there.
  void SetClient(ClientPtr client, const std::string& id);

 private:
  const IClock& clock_;
  mutable std::mutex cMutex_;
  std::unordered_map<std::string, ClientPtr> clients_;
  mutable std::mutex mMutex_;
  std::unordered_map<std::string, MessageQueuePtr> messageQueues_;
};

inline Realm NewRealm() { return Realm(); }

}  // namespace vantri
