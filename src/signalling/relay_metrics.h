#pragma once
// What the relay counts for the metrics endpoint (option Metrics). Absent
// (a null pointer) when the endpoint is off, so that a relay then counts
// nothing. Thread-safe: relaxed atomic counters.
#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace vantri {

class RelayMetrics {
 public:
  static constexpr std::array<std::string_view, 5> kTypes = {"OFFER", "ANSWER", "CANDIDATE",
                                                             "LEAVE", "EXPIRE"};
  void Relayed(std::string_view type) {
    for (std::size_t i = 0; i < kTypes.size(); ++i) {
      if (kTypes[i] == type) {
        relayed_[i].fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
  }
  void Queued() { queued_.fetch_add(1, std::memory_order_relaxed); }
  void Expired(uint64_t messages) { expired_.fetch_add(messages, std::memory_order_relaxed); }

  uint64_t relayed(std::size_t typeIndex) const {
    return relayed_[typeIndex].load(std::memory_order_relaxed);
  }
  uint64_t queued() const { return queued_.load(std::memory_order_relaxed); }
  uint64_t expired() const { return expired_.load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, kTypes.size()> relayed_{};
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> expired_{0};
};

}  // namespace vantri
