#pragma once
// What the relay counts for the metrics endpoint (option Metrics). Absent
// (a null pointer) when the endpoint is off, so that a relay then counts
// nothing. Thread-safe: relaxed atomic counters.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/message.h"

namespace vantri {

class RelayMetrics {
 public:
  // The relayed types, in the order of models::MessageType from Offer on.
  static constexpr std::array<std::string_view, 5> kTypes = {"OFFER", "ANSWER", "CANDIDATE",
                                                             "LEAVE", "EXPIRE"};
  // A message of a relayed type went to its destination; other types count nothing.
  void Relayed(models::MessageType type) {
    const std::size_t index = static_cast<std::size_t>(type) - kFirstRelayed;
    if (index < relayed_.size()) relayed_[index].fetch_add(1, std::memory_order_relaxed);
  }
  void Queued() { queued_.fetch_add(1, std::memory_order_relaxed); }
  void Expired(uint64_t messages) { expired_.fetch_add(messages, std::memory_order_relaxed); }

  uint64_t relayed(std::size_t typeIndex) const {
    return relayed_[typeIndex].load(std::memory_order_relaxed);
  }
  uint64_t queued() const { return queued_.load(std::memory_order_relaxed); }
  uint64_t expired() const { return expired_.load(std::memory_order_relaxed); }

 private:
  static constexpr std::size_t kFirstRelayed = static_cast<std::size_t>(models::MessageType::Offer);
  static_assert(static_cast<std::size_t>(models::MessageType::Expire) - kFirstRelayed + 1 ==
                kTypes.size());

  std::array<std::atomic<uint64_t>, kTypes.size()> relayed_{};
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> expired_{0};
};

}  // namespace vantri
