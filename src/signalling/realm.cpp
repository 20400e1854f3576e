#include "signalling/realm.h"

#include <utility>

#include "util/random_token.h"

namespace vantri {

namespace {

// Refused pairs remembered at most; past it the memory starts afresh, so a
// sender cycling through made-up destinations cannot grow it.
constexpr std::size_t kMaxRememberedRefusals = 4096;

}  // namespace

Realm::Realm(const IClock& clock, QueueLimits limits)
    : clock_(clock), limits_(limits), queueBudget_(limits.bytesTotal) {}

RegisterResult Realm::Register(const std::string& id, const std::string& token, SocketPtr socket,
                               std::size_t limit) {
  const int64_t now = clock_.Now();
  // Made before the lock; used only if the id turns out to be free.
  auto fresh = std::make_shared<Client>(id, token, now, socket);
  RegisterResult result{Registration::Taken, nullptr, nullptr};
  {
    std::lock_guard<std::mutex> lock(cMutex_);
    auto it = clients_.find(id);
    if (it != clients_.end()) {
      if (it->second->GetToken() != token) return result;
      result.outcome = Registration::Reattached;
      result.client = it->second;
      result.superseded = result.client->SetSocket(std::move(socket));
      // A reconnection is a sign of life like any heartbeat.
      result.client->SetLastPing(now);
      return result;
    }
    if (clients_.size() >= limit) {
      result.outcome = Registration::Full;
      return result;
    }
    clients_.emplace(id, fresh);
  }
  result.outcome = Registration::Registered;
  result.client = std::move(fresh);
  return result;
}

RegisterResult Realm::Adopt(const std::string& id, const std::string& token, SocketPtr socket) {
  const int64_t now = clock_.Now();
  auto fresh = std::make_shared<Client>(id, token, now, socket);
  RegisterResult result{Registration::Registered, nullptr, nullptr};
  ClientPtr replaced;
  {
    std::lock_guard<std::mutex> lock(cMutex_);
    auto [it, inserted] = clients_.try_emplace(id, fresh);
    if (!inserted) {
      if (it->second->GetToken() == token) {
        result.outcome = Registration::Reattached;
        result.client = it->second;
        result.superseded = result.client->SetSocket(std::move(socket));
        result.client->SetLastPing(now);
        return result;
      }
      replaced = std::move(it->second);
      it->second = fresh;
      result.superseded = replaced->SetSocket(nullptr);
    }
  }
  result.client = std::move(fresh);
  if (replaced && onRemoved_) onRemoved_(replaced);
  return result;
}

Removal Realm::RemoveClient(const ClientPtr& client, const ISocket* attachedTo) {
  Removal removal;
  if (!client) return removal;
  {
    std::lock_guard<std::mutex> lock(cMutex_);
    auto it = clients_.find(client->GetID());
    if (it == clients_.end() || it->second != client) return removal;
    if (attachedTo && client->GetSocket().get() != attachedTo) return removal;
    // The caller still holds `client`, so nothing is freed under the lock.
    clients_.erase(it);
    removal.removed = true;
    removal.detached = client->SetSocket(nullptr);
  }
  if (onRemoved_) onRemoved_(client);
  return removal;
}

QueueOutcome Realm::AddMessageToQueue(const std::string& id, models::MessagePtr message) {
  const std::size_t bytes = models::Footprint(*message);
  auto refuse = [&] {
    std::lock_guard<std::mutex> lock(mMutex_);
    return rememberRefusal(id, message->GetSrc()) ? QueueOutcome::Refused
                                                  : QueueOutcome::RefusedAgain;
  };
  // Checked before any queue exists, so that refused messages leave no
  // empty queues behind.
  if (bytes > limits_.bytesPerPeer || !queueBudget_.TryReserve(bytes)) return refuse();
  for (;;) {
    MessageQueuePtr queue;
    {
      // Look-up and creation in one step, so two first messages for one id
      // end in the same queue.
      std::lock_guard<std::mutex> lock(mMutex_);
      auto& slot = messageQueues_[id];
      if (!slot) slot = std::make_shared<MessageQueue>(clock_, limits_, &queueBudget_);
      queue = slot;
    }
    // The queue's own lock is never taken under the realm's.
    switch (queue->AddMessage(message, bytes)) {
      case MessageQueue::AddResult::Added:
        return QueueOutcome::Queued;
      case MessageQueue::AddResult::Full:
        queueBudget_.Release(bytes);
        return refuse();
      case MessageQueue::AddResult::Closed:
        break;
    }
    // The queue was being delivered or expired meanwhile: it is closed and
    // leaving the realm. Make sure it is gone, then queue in a fresh one.
    std::lock_guard<std::mutex> lock(mMutex_);
    auto it = messageQueues_.find(id);
    if (it != messageQueues_.end() && it->second == queue) messageQueues_.erase(it);
  }
}

std::vector<models::MessagePtr> Realm::RetireMessageQueue(const std::string& id,
                                                          const MessageQueuePtr& queue) {
  // Closed first, so that nothing can be added once its messages are taken.
  std::vector<models::MessagePtr> messages = queue->Close();
  MessageQueuePtr removed;
  {
    std::lock_guard<std::mutex> lock(mMutex_);
    auto it = messageQueues_.find(id);
    if (it != messageQueues_.end() && it->second == queue) {
      removed = std::move(it->second);
      messageQueues_.erase(it);
      forgetRefusals(id);
    }
  }
  return messages;
}

void Realm::ClearMessageQueue(const std::string& id) {
  MessageQueuePtr removed;
  {
    std::lock_guard<std::mutex> lock(mMutex_);
    auto it = messageQueues_.find(id);
    if (it == messageQueues_.end()) return;
    removed = std::move(it->second);
    messageQueues_.erase(it);
    forgetRefusals(id);
  }
  // A sender that still holds the queue then queues anew instead of into a
  // queue nobody will read. Its messages are freed outside the lock.
  removed->Close();
}

bool Realm::rememberRefusal(const std::string& id, const std::string& sender) {
  auto found = refusedSenders_.find(id);
  if (found != refusedSenders_.end() && found->second.count(sender) > 0) return false;
  if (refusedPairs_ >= kMaxRememberedRefusals) {
    refusedSenders_.clear();
    refusedPairs_ = 0;
  }
  refusedSenders_[id].insert(sender);
  ++refusedPairs_;
  return true;
}

void Realm::forgetRefusals(const std::string& id) {
  auto it = refusedSenders_.find(id);
  if (it == refusedSenders_.end()) return;
  refusedPairs_ -= it->second.size();
  refusedSenders_.erase(it);
}

std::string Realm::GenerateClientID() { return util::RandomToken(); }

ClientPtr Realm::GetClientByID(const std::string& id) const {
  std::lock_guard<std::mutex> lock(cMutex_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

std::vector<std::string> Realm::GetClientsIds() const {
  std::vector<std::string> ids;
  std::lock_guard<std::mutex> lock(cMutex_);
  ids.reserve(clients_.size());
  for (const auto& entry : clients_) ids.push_back(entry.first);
  return ids;
}

std::size_t Realm::GetClientsCount() const {
  std::lock_guard<std::mutex> lock(cMutex_);
  return clients_.size();
}

std::vector<std::pair<std::string, std::string>> Realm::GetClientNames() const {
  std::vector<ClientPtr> clients;
  {
    std::lock_guard<std::mutex> lock(cMutex_);
    clients.reserve(clients_.size());
    for (const auto& entry : clients_) clients.push_back(entry.second);
  }
  // Each name has a lock of its own; none is taken under the realm's.
  std::vector<std::pair<std::string, std::string>> names;
  for (const ClientPtr& client : clients) {
    if (std::string name = client->GetName(); !name.empty()) {
      names.emplace_back(client->GetID(), std::move(name));
    }
  }
  return names;
}

std::vector<std::string> Realm::GetClientsIdsWithQueue() const {
  std::vector<std::string> ids;
  std::lock_guard<std::mutex> lock(mMutex_);
  ids.reserve(messageQueues_.size());
  for (const auto& entry : messageQueues_) ids.push_back(entry.first);
  return ids;
}

MessageQueuePtr Realm::GetMessageQueueByID(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mMutex_);
  auto it = messageQueues_.find(id);
  return it == messageQueues_.end() ? nullptr : it->second;
}

}  // namespace vantri
