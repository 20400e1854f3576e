#include "signalling/message_queue.h"

#include <iterator>
#include <utility>

namespace vantri {

MessageQueue::MessageQueue(const IClock& clock) : clock_(clock), lastReadAt_(clock.Now()) {}

bool MessageQueue::AddMessage(models::MessagePtr message) {
  std::lock_guard<std::mutex> lock(mMutex_);
  if (closed_) return false;
  messages_.push_back(std::move(message));
  return true;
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

std::vector<models::MessagePtr> MessageQueue::Close() {
  std::lock_guard<std::mutex> lock(mMutex_);
  closed_ = true;
  std::vector<models::MessagePtr> remaining(std::make_move_iterator(messages_.begin()),
                                            std::make_move_iterator(messages_.end()));
  messages_.clear();
  return remaining;
}

std::size_t MessageQueue::Size() const {
  std::lock_guard<std::mutex> lock(mMutex_);
  return messages_.size();
}

}  // namespace vantri
