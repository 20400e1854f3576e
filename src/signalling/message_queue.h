#pragma once
// Messages waiting for one absent peer, oldest first, within the limits of
// QueueLimits. Thread-safe.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "models/message.h"
#include "util/clock.h"

namespace vantri {

// How much may wait for peers that are not connected. A message that does
// not fit is refused (its sender hears EXPIRE, as for an expired one).
// Sizes count each message's memory (models::Footprint).
struct QueueLimits {
  std::size_t messagesPerPeer = 256;
  std::size_t bytesPerPeer = 1024 * 1024;
  std::size_t bytesTotal = 64 * 1024 * 1024;  // all queues of a realm together
};

// The bytes held by all queues of one realm, against QueueLimits::bytesTotal.
// Thread-safe.
class QueueBudget {
 public:
  explicit QueueBudget(std::size_t limit) : limit_(limit) {}
  // Takes `bytes` from the budget; false, with nothing taken, when they do not fit.
  bool TryReserve(std::size_t bytes);
  void Release(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  std::size_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

class MessageQueue {
 public:
  enum class AddResult {
    Added,
    Full,    // the peer's limit (messages or bytes) would be passed; nothing added
    Closed,  // the queue is being delivered or expired; the caller queues elsewhere
  };

  // lastReadAt is the creation time: a queue is only ever read whole, by its
  // delivery or its expiry, which take it out of the realm. Messages that
  // leave the queue give their bytes back to `budget` (when given); the
  // caller reserves them.
  explicit MessageQueue(const IClock& clock, QueueLimits limits = {},
                        QueueBudget* budget = nullptr);

  // Appends at the tail, counting `bytes` against the peer's limits; later
  // messages expire with the first.
  AddResult AddMessage(models::MessagePtr message, std::size_t bytes);
  int64_t GetLastReadAt() const { return lastReadAt_; }
  // A snapshot, oldest first; nothing is removed.
  std::vector<models::MessagePtr> GetMessages() const;
  std::size_t Size() const;
  std::size_t Bytes() const;
  // Closes the queue and returns what it still held, oldest first. Whoever
  // delivers or expires a queue takes its messages this way, so a message
  // queued at the same moment lands in a new queue instead of being lost.
  std::vector<models::MessagePtr> Close();

 private:
  struct Waiting {
    models::MessagePtr message;
    std::size_t bytes;
  };

  const QueueLimits limits_;
  QueueBudget* const budget_;
  const int64_t lastReadAt_;
  mutable std::mutex mMutex_;
  std::deque<Waiting> messages_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
};

using MessageQueuePtr = std::shared_ptr<MessageQueue>;

}  // namespace vantri
