#include "lane/lane_relay.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "util/hex.h"

namespace vantri::lane {

namespace {

using http::EmptyResponse;
using http::MakeResponse;
using http::PlainTextError;
using http::Response;
using http::Status;

// 256 bits from OpenSSL's CSPRNG as 64 lower-case hex digits, so that no id
// tells anything of another; empty when the generator fails.
std::string NewLaneId() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return {};
  return LowerHex(bytes);
}

Response Refused(Status status, std::string_view reason) {
  return MakeResponse(status, "application/json", "{\"refused\":\"" + std::string(reason) + "\"}");
}

Response UnknownLane() { return PlainTextError(Status::not_found, "Unknown lane"); }
Response LaneEnded() { return PlainTextError(Status::gone, "Lane ended"); }
Response AskAgain() { return EmptyResponse(Status::no_content); }

Response NotInWindow(const Lane& lane) {
  return PlainTextError(Status::conflict, "Expected a part from " + std::to_string(lane.base) +
                                              " to " + std::to_string(lane.base + kPartWindow - 1) +
                                              " not taken yet");
}

}  // namespace

LaneRelay::LaneRelay(boost::asio::io_context& ioc, int64_t idleTimeout, std::size_t partLimit,
                     const IClock& clock, LaneLimits limits)
    : idleTimeout_(idleTimeout),
      partLimit_(partLimit),
      clock_(clock),
      limits_(limits),
      sweepTimer_(ioc) {}

LaneRelay::~LaneRelay() { Stop(); }

void LaneRelay::Open(const ClientPtr& sender, const ClientPtr& receiver,
                     const http::ExchangePtr& exchange) {
  std::string id;
  std::optional<Response> refusal;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t bySender = static_cast<std::size_t>(std::count_if(
        lanes_.begin(), lanes_.end(),
        [&](const auto& entry) { return !entry.second.ended && entry.second.sender == sender; }));
    if (stopped_) {
      refusal = PlainTextError(Status::service_unavailable, "Server stopping");
    } else if (!sender->GetSocket() || !receiver->GetSocket()) {
      // Left between the look-up and now: a departure detaches the socket
      // before it ends lanes, so no lane outlives its ends.
      refusal = Refused(Status::not_found, "receiver-not-here");
    } else if (open_ >= limits_.total || bySender >= limits_.perSender) {
      refusal = Refused(Status::too_many_requests, "too-many-lanes");
    } else {
      // Ids of ended lanes count as taken too, while they are remembered. An empty id, from a
      // failed generator, leaves the loop and is refused below.
      do {
        id = NewLaneId();
      } while (!id.empty() && lanes_.count(id) != 0);
      if (id.empty()) {
        refusal = PlainTextError(Status::internal_server_error, "No random source");
      } else {
        Lane& lane = lanes_[id];
        lane.sender = sender;
        lane.receiver = receiver;
        lane.lastMoved = clock_.Now();
        ++open_;
        armSweepLocked();
      }
    }
  }
  if (refusal) return exchange->Reply(std::move(*refusal));
  exchange->Reply(
      MakeResponse(Status::created, "application/json",
                   "{\"lane\":\"" + id + "\",\"part\":" + std::to_string(partLimit_) + "}"));
}

// Finds the lane and checks that `client` is the side that `end` selects, by record and not by id.
// On refusal it queues the reply and returns null, so callers must not answer again. The wrong
// client gets 403 even when the lane has ended. The returned pointer may be used only while mutex_
// is held.
Lane* LaneRelay::openLaneLocked(const std::string& laneId, const ClientPtr& client,
                                ClientPtr Lane::*end, const http::ExchangePtr& exchange,
                                Replies& replies) {
  auto it = lanes_.find(laneId);
  if (it == lanes_.end()) {
    replies.emplace_back(exchange, UnknownLane());
  } else if (it->second.*end != client) {
    replies.emplace_back(
        exchange,
        PlainTextError(Status::forbidden, end == &Lane::sender ? "Not this lane's sender"
                                                               : "Not this lane's receiver"));
  } else if (it->second.ended) {
    replies.emplace_back(exchange, LaneEnded());
  } else {
    return &it->second;
  }
  return nullptr;
}

void LaneRelay::Put(const ClientPtr& sender, const std::string& laneId, uint32_t index,
                    std::string part, const http::ExchangePtr& exchange) {
  // Answered once taken, however long the receiver takes: the lane's own
  // end (idle, left, ended, stopped) bounds the wait.
  exchange->HoldReply();
  Replies replies;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Lane* lane = openLaneLocked(laneId, sender, &Lane::sender, exchange, replies);
    if (!lane) {
      // refused: the reply is queued
    } else if (!lane->Open(index) || lane->Holds(index)) {
      replies.emplace_back(exchange, NotInWindow(*lane));
    } else {
      const int64_t now = clock_.Now();
      lane->held.push_back(Lane::Part{index, std::move(part), exchange});
      lane->lastMoved = now;
      deliverLocked(*lane, index, now, replies);
    }
  }
  send(replies);
}

void LaneRelay::Take(const ClientPtr& receiver, const std::string& laneId, uint32_t index,
                     const http::ExchangePtr& exchange) {
  Replies replies;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Lane* lane = openLaneLocked(laneId, receiver, &Lane::receiver, exchange, replies);
    if (!lane) {
      // refused: the reply is queued
    } else if (!lane->Open(index)) {
      replies.emplace_back(exchange, NotInWindow(*lane));
    } else {
      const int64_t now = clock_.Now();
      auto same = std::find_if(lane->waiting.begin(), lane->waiting.end(),
                               [index](const Lane::Take& t) { return t.index == index; });
      // A receiver that gave up on its request and asked again is answered
      // on the new one.
      if (same != lane->waiting.end()) {
        replies.emplace_back(std::move(same->exchange), AskAgain());
        lane->waiting.erase(same);
      }
      lane->waiting.push_back(Lane::Take{index, exchange, now + kTakeWait.count()});
      deliverLocked(*lane, index, now, replies);
    }
  }
  send(replies);
}

void LaneRelay::End(const ClientPtr& side, const std::string& laneId,
                    const http::ExchangePtr& exchange) {
  Replies replies;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lanes_.find(laneId);
    if (it == lanes_.end()) {
      replies.emplace_back(exchange, UnknownLane());
    } else if (!it->second.IsEnd(side)) {
      replies.emplace_back(exchange, PlainTextError(Status::forbidden, "Not a side of this lane"));
    } else {
      // Either side may end the lane, so a second call is normal and gets 204 as well. endLocked
      // must run once per lane, because it lowers open_ and adds to ended_.
      if (!it->second.ended) endLocked(it->first, it->second, clock_.Now(), replies);
      replies.emplace_back(exchange, EmptyResponse(Status::no_content));
    }
  }
  send(replies);
}

// Call this after the client's socket is detached. Open checks the sockets under the same mutex,
// so a new lane is either refused there or already in lanes_ when this loop runs.
void LaneRelay::EndLanesOf(const ClientPtr& client) {
  Replies replies;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = clock_.Now();
    for (auto& [id, lane] : lanes_) {
      if (!lane.ended && lane.IsEnd(client)) endLocked(id, lane, now, replies);
    }
  }
  send(replies);
}

void LaneRelay::Stop() {
  Replies replies;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps Open from adding lanes and armSweepLocked from starting the timer again. A second
    // call, such as the destructor's, finds no lane left to end.
    stopped_ = true;
    const int64_t now = clock_.Now();
    for (auto& [id, lane] : lanes_) {
      if (!lane.ended) endLocked(id, lane, now, replies);
    }
    sweepTimer_.cancel();
    sweepArmed_ = false;
  }
  send(replies);
}

void LaneRelay::Sweep() {
  Replies replies;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = clock_.Now();
    for (auto& [id, lane] : lanes_) {
      if (lane.ended) continue;
      if (now - lane.lastMoved >= idleTimeout_) {
        endLocked(id, lane, now, replies);
        continue;
      }
      auto late = std::stable_partition(lane.waiting.begin(), lane.waiting.end(),
                                        [now](const Lane::Take& t) { return now < t.until; });
      for (auto it = late; it != lane.waiting.end(); ++it) {
        replies.emplace_back(std::move(it->exchange), AskAgain());
      }
      lane.waiting.erase(late, lane.waiting.end());
    }
    forgetEndedLocked(now);
  }
  send(replies);
}

void LaneRelay::endLocked(const std::string& laneId, Lane& lane, int64_t now, Replies& replies) {
  lane.ended = true;
  --open_;
  for (Lane::Take& take : lane.waiting) replies.emplace_back(std::move(take.exchange), LaneEnded());
  for (Lane::Part& part : lane.held) replies.emplace_back(std::move(part.upload), LaneEnded());
  lane.waiting.clear();
  lane.waiting.shrink_to_fit();
  lane.held.clear();
  lane.held.shrink_to_fit();
  ended_.emplace_back(now + idleTimeout_, laneId);
  if (ended_.size() > kMostEndedRemembered) {
    lanes_.erase(ended_.front().second);
    ended_.pop_front();
  }
}

void LaneRelay::deliverLocked(Lane& lane, uint64_t index, int64_t now, Replies& replies) {
  auto part = std::find_if(lane.held.begin(), lane.held.end(),
                           [index](const Lane::Part& p) { return p.index == index; });
  auto take = std::find_if(lane.waiting.begin(), lane.waiting.end(),
                           [index](const Lane::Take& t) { return t.index == index; });
  if (part == lane.held.end() || take == lane.waiting.end()) return;
  Response res = MakeResponse(Status::ok, "application/octet-stream", std::move(part->bytes));
  res.set(boost::beast::http::field::cache_control, "no-store");
  replies.emplace_back(std::move(take->exchange), std::move(res));
  replies.emplace_back(std::move(part->upload), EmptyResponse(Status::no_content));
  lane.held.erase(part);
  lane.waiting.erase(take);
  lane.MarkTaken(index);
  lane.lastMoved = now;
}

void LaneRelay::forgetEndedLocked(int64_t now) {
  while (!ended_.empty() && ended_.front().first <= now) {
    lanes_.erase(ended_.front().second);
    ended_.pop_front();
  }
}

void LaneRelay::armSweepLocked() {
  if (sweepArmed_ || stopped_) return;
  sweepArmed_ = true;
  sweepTimer_.expires_after(kLaneSweepPeriod);
  sweepTimer_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    // Sweep locks mutex_ itself, so the lock here is taken only after it returns. sweepArmed_ is
    // still true meanwhile, which keeps an Open in that time from starting a second wait; the
    // check below sees its lane.
    Sweep();
    std::lock_guard<std::mutex> lock(mutex_);
    sweepArmed_ = false;
    // Quiet while no lane exists, open or remembered as ended.
    if (!lanes_.empty()) armSweepLocked();
  });
}

// Call this without mutex_ held: a Reply that led back into the relay would otherwise block on it.
void LaneRelay::send(Replies& replies) {
  for (auto& [exchange, response] : replies) {
    if (exchange) exchange->Reply(std::move(response));
  }
}

}  // namespace vantri::lane
