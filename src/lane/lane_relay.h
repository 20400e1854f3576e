#pragma once
// The fast lanes: two clients of this node hand a file's sealed parts to each
// other through the server over plain HTTP requests. The relay keeps no part
// longer than it takes the receiver to take it and at most kPartWindow per
// lane, so memory stays at a few MiB per lane; the sender's upload is
// answered only once its part was taken, which paces the sender by the
// receiver.
//
// Every method may be called from any thread. State is guarded by one mutex
// held for short steps only; exchanges are answered after it is released.
// The relay answers through the exchanges it is handed and knows nothing
// else of HTTP. It lives as long as the io_context's threads run handlers.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/handler.h"
#include "lane/lane.h"
#include "signalling/client.h"
#include "util/clock.h"

namespace vantri::lane {

struct LaneLimits {
  std::size_t perSender = 4;  // open lanes one client may send on
  std::size_t total = 64;     // open lanes of the whole server
};

// How long a receiver's request waits for a part before it is told to ask
// again; well below the connection's own write timeout.
inline constexpr std::chrono::milliseconds kTakeWait{5000};
// How often waits, idle lanes and ended lanes are looked at while any lane exists.
inline constexpr std::chrono::milliseconds kLaneSweepPeriod{200};
// Ended lanes remembered at most (answering 410); older ones are forgotten
// sooner than their time, so ending lanes in a loop cannot grow memory.
inline constexpr std::size_t kMostEndedRemembered = 1024;

class LaneRelay {
 public:
  // `idleTimeout`: ms without a part moving after which a lane ends; an ended
  // lane is remembered as long. `partLimit`: the largest part accepted,
  // announced to the sender when a lane opens.
  LaneRelay(boost::asio::io_context& ioc, int64_t idleTimeout, std::size_t partLimit,
            const IClock& clock = SystemClock(), LaneLimits limits = {});
  ~LaneRelay();
  LaneRelay(const LaneRelay&) = delete;
  LaneRelay& operator=(const LaneRelay&) = delete;

  // A new lane from `sender` to `receiver`, both registered clients of this
  // node and not the same: 201 {"lane":…,"part":…}; 429 at a limit; 404
  // {"refused":"receiver-not-here"} when either left meanwhile.
  void Open(const ClientPtr& sender, const ClientPtr& receiver, const http::ExchangePtr& exchange);
  // Part `index` of the lane from its sender (not empty, at most partLimit):
  // answered 204 once the receiver took it, however long that takes (the
  // connection's write timeout does not cut it; the lane's idle timeout
  // does); 404 unknown lane, 403 not the sender, 410 ended, 409 unless it
  // is in the window (kPartWindow indexes from the lowest not taken yet) and
  // neither held nor taken already. Parts of the window may come in any order.
  void Put(const ClientPtr& sender, const std::string& laneId, uint32_t index, std::string part,
           const http::ExchangePtr& exchange);
  // The receiver asks for part `index` of the window: 200 with its bytes as
  // soon as it is there, 204 after kTakeWait without it; 404, 403 not the
  // receiver, 409 not in the window or taken already, 410 ended. Several
  // parts may be asked for at once, in any order; a newer request for the
  // same part replaces a waiting one (which gets 204).
  void Take(const ClientPtr& receiver, const std::string& laneId, uint32_t index,
            const http::ExchangePtr& exchange);
  // Either side ends the lane: 204 (also when it had ended already); 404, 403.
  void End(const ClientPtr& side, const std::string& laneId, const http::ExchangePtr& exchange);
  // `client` left the server: every lane it is a side of ends.
  void EndLanesOf(const ClientPtr& client);
  // Server stop: every lane ends, nothing opens any more (503).
  void Stop();

  // One sweep: a waiting take past its wait gets 204, a lane idle for the
  // timeout ends, an ended lane past its time is forgotten. Runs every
  // kLaneSweepPeriod while lanes exist; public so tests can drive it.
  void Sweep();

 private:
  using Replies = std::vector<std::pair<http::ExchangePtr, http::Response>>;

  // Under mutex_: answers every waiting request 410, frees the parts and
  // remembers the lane as ended.
  void endLocked(const std::string& laneId, Lane& lane, int64_t now, Replies& replies);
  // Under mutex_: the open lane `laneId` whose `end` is `client`, or null
  // with the refusal queued (404 unknown, 403 another end, 410 ended).
  Lane* openLaneLocked(const std::string& laneId, const ClientPtr& client, ClientPtr Lane::*end,
                       const http::ExchangePtr& exchange, Replies& replies);
  // Under mutex_: hands part `index` to its waiting take, if both are there.
  void deliverLocked(Lane& lane, uint64_t index, int64_t now, Replies& replies);
  void forgetEndedLocked(int64_t now);
  void armSweepLocked();
  static void send(Replies& replies);

  const int64_t idleTimeout_;
  const std::size_t partLimit_;
  const IClock& clock_;
  const LaneLimits limits_;

  std::mutex mutex_;
  std::unordered_map<std::string, Lane> lanes_;
  // Ended lanes in the order they ended (the oldest first), with their end time.
  std::deque<std::pair<int64_t, std::string>> ended_;
  std::size_t open_ = 0;
  bool stopped_ = false;
  boost::asio::steady_timer sweepTimer_;  // armed and cancelled under mutex_
  bool sweepArmed_ = false;
};

}  // namespace vantri::lane
