#pragma once
// One lane: a sender's parts on their way to one receiver through this
// server. A plain record that LaneRelay owns and changes under its lock;
// nothing here is thread-safe.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "http/handler.h"
#include "signalling/client.h"

namespace vantri::lane {

// Parts move within a window of this many indexes, starting at the lowest
// one not taken yet: the lane holds at most this many parts, and a sender
// and a receiver keep as many requests in flight, on as many connections,
// which may arrive in any order. Four keep a lane's requests within the six
// connections a browser opens to one server, with one to spare for the page.
inline constexpr std::size_t kPartWindow = 4;

struct Lane {
  struct Part {
    uint64_t index = 0;
    std::string bytes;
    http::ExchangePtr upload;  // answered 204 once the receiver took the part
  };
  // A receiver's request waiting for its part, until `until` (ms).
  struct Take {
    uint64_t index = 0;
    http::ExchangePtr exchange;
    int64_t until = 0;
  };

  // The ends are the very records that opened the lane: a newer registration
  // under either id is someone else.
  ClientPtr sender;
  ClientPtr receiver;
  // The lowest index not taken yet, and which of the window's others were
  // (bit k: part base + k). Wider than the 32-bit indexes, so that after the
  // last one nothing is in the window.
  uint64_t base = 0;
  std::bitset<kPartWindow> takenAhead;
  std::vector<Part> held;     // at most kPartWindow, in the window, none taken
  std::vector<Take> waiting;  // at most one per index of the window

  int64_t lastMoved = 0;  // opened, or a part came in or went out (ms)
  bool ended = false;     // answers 410 until the relay forgets it

  bool IsEnd(const ClientPtr& client) const { return client == sender || client == receiver; }
  // True for an index of the window whose part has not been taken yet.
  bool Open(uint64_t index) const {
    return index >= base && index - base < kPartWindow && !takenAhead[index - base];
  }
  bool Holds(uint64_t index) const {
    for (const Part& part : held) {
      if (part.index == index) return true;
    }
    return false;
  }
  // Marks `index` (open) taken and moves the window past every taken part.
  void MarkTaken(uint64_t index) {
    takenAhead.set(index - base);
    while (takenAhead[0]) {
      takenAhead >>= 1;
      ++base;
    }
  }
};

}  // namespace vantri::lane
