/*
 * Bytes are reserved in the shared budget by the caller before AddMessage, counted per queue here,
 * and given back together by Close.
 */
#include "signalling/message_queue.h"

#include <utility>

namespace vantri {

bool QueueBudget::TryReserve(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting from the limit avoids overflow in a sum: with limit 100 and 80 used, 20 bytes
    // fit (80 > 80 is false) but 30 do not (80 > 70). A failed exchange reloads `used`, so the
    // check runs again.
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

MessageQueue::MessageQueue(const IClock& clock, QueueLimits limits, QueueBudget* budget)
    : limits_(limits), budget_(budget), lastReadAt_(clock.Now()) {}

MessageQueue::AddResult MessageQueue::AddMessage(models::MessagePtr message, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(mMutex_);
  // Neither refusal touches the budget, so the caller still owns its reservation, to release or to
  // use for another queue.
  if (closed_) return AddResult::Closed;
  if (messages_.size() >= limits_.messagesPerPeer || bytes > limits_.bytesPerPeer ||
      bytes_ > limits_.bytesPerPeer - bytes) {
    return AddResult::Full;
  }
  messages_.push_back(Waiting{std::move(message), bytes});
  bytes_ += bytes;
  return AddResult::Added;
}

std::vector<models::MessagePtr> MessageQueue::GetMessages() const {
  std::lock_guard<std::mutex> lock(mMutex_);
  std::vector<models::MessagePtr> snapshot;
  snapshot.reserve(messages_.size());
  for (const Waiting& w : messages_) snapshot.push_back(w.message);
  return snapshot;
}

std::vector<models::MessagePtr> MessageQueue::Close() {
  std::lock_guard<std::mutex> lock(mMutex_);
  // Set under the lock AddMessage takes, so a concurrent message is either in the returned list or
  // answered Closed.
  closed_ = true;
  std::vector<models::MessagePtr> remaining;
  remaining.reserve(messages_.size());
  for (Waiting& w : messages_) remaining.push_back(std::move(w.message));
  messages_.clear();
  if (budget_) budget_->Release(bytes_);
  // Zeroed so that a second Close releases nothing more.
  bytes_ = 0;
  return remaining;
}

std::size_t MessageQueue::Size() const {
  std::lock_guard<std::mutex> lock(mMutex_);
  return messages_.size();
}

std::size_t MessageQueue::Bytes() const {
  std::lock_guard<std::mutex> lock(mMutex_);
  return bytes_;
}

}  // namespace vantri
