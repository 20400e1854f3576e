#pragma once
// Messages waiting for one absent peer, oldest first. Thread-safe.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "models/message.h"
#include "util/clock.h"

namespace vantri {

class MessageQueue {
 public:
  // lastReadAt starts at the creation time.
  explicit MessageQueue(const IClock& clock);

  // Appends at the tail; lastReadAt is not touched. False, with nothing
  // added, once the queue is closed: the caller then queues elsewhere.
  bool AddMessage(models::MessagePtr message);
  int64_t GetLastReadAt() const;
  // A snapshot, oldest first; nothing is removed.
  std::vector<models::MessagePtr> GetMessages() const;
  // Removes and returns the oldest message and sets lastReadAt to now;
  // on an empty queue returns null and changes nothing.
  models::MessagePtr ReadMessage();
  std::size_t Size() const;
  // Closes the queue and returns what it still held, oldest first. Whoever
  // delivers or expires a queue takes its messages this way, so a message
  // queued at the same moment lands in a new queue instead of being lost.
  std::vector<models::MessagePtr> Close();

 private:
  const IClock& clock_;
  mutable std::mutex mMutex_;
  int64_t lastReadAt_;
  std::deque<models::MessagePtr> messages_;
  bool closed_ = false;
};

using MessageQueuePtr = std::shared_ptr<MessageQueue>;

}  // namespace vantri
