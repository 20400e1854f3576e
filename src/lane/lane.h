#pragma once
// One lane: a sender's parts on their way to one receiver through this
// server, in order, at most two held at a time. A plain record that
// LaneRelay owns and changes under its lock; nothing here is thread-safe.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "http/handler.h"
#include "signalling/client.h"

namespace vantri::lane {

// Parts a lane holds at most: the one the receiver is about to take and the
// next one, so a sender with two uploads in flight is paced by the receiver.
// The two uploads travel on two connections and may arrive in either order.
inline constexpr std::size_t kMostHeldParts = 2;

struct Lane {
  struct Part {
    uint64_t index = 0;
    std::string bytes;
    http::ExchangePtr upload;  // answered 204 once the receiver took the part
  };

  // The ends are the very records that opened the lane: a newer registration
  // under either id is someone else.
  ClientPtr sender;
  ClientPtr receiver;
  // The index the receiver takes next; an upload may carry it or the one
  // after. Wider than the 32-bit indexes, so that after the last one
  // nothing is next.
  uint64_t nextOut = 0;
  std::deque<Part> held;  // by index, within nextOut .. nextOut + kMostHeldParts - 1

  // A receiver's request waiting for part nextOut, and until when (ms).
  http::ExchangePtr waitingTake;
  int64_t waitingUntil = 0;

  int64_t lastMoved = 0;  // opened, or a part came in or went out (ms)
  bool ended = false;     // answers 410 until the relay forgets it

  bool IsEnd(const ClientPtr& client) const { return client == sender || client == receiver; }
};

}  // namespace vantri::lane
