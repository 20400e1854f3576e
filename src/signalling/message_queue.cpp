#include "signalling/message_queue.h"

#include <utility>

namespace vantri {

MessageQueue::MessageQueue(const IClock& clock) : clock_(clock), lastReadAt_(clock.Now()) {}

void MessageQueue::AddMessage(models::MessagePtr message) {
  std::lock_guard<std::mutex> lock(mMutex_);
  messages_.push_back(std::move(message));
}

int64_t MessageQueue::GetLastReadAt() const {
  std::lock_guard<std::mutex> lock(mMutex_);
  return lastReadAt_;
}

std::vector<models::MessagePtr> MessageQueue::GetMessages() const {
  std::lock_guard<std::mutex> lock(mMutex_);
  return {messages_.begin(), messages_.end()};
}

models::MessagePtr MessageQueue::ReadMessage() {
  std::lock_guard<std::mutex> lock(mMutex_);
  if (messages_.empty()) return nullptr;
  lastReadAt_ = clock_.Now();
  models::MessagePtr oldest = std::move(messages_.front());
  messages_.pop_front();
  return oldest;
}

std::size_t MessageQueue::Size() const {
  std::lock_guard<std::mutex> lock(mMutex_);
  return messages_.size();
}

}  // namespace vantri
