#pragma once
// The two background sweeps, each every 300 ms on a strand of its own:
// CheckBrokenConnections drops clients silent for AliveTimeout ms;
// MessagesExpire discards queues unread for ExpireTimeout ms and sends one
// EXPIRE per (sender, destination) pair through the message handler.
// Steps of one kind never overlap; ticks due during a step collapse into one.
// Start/Stop may be called from any thread. The step functions are public so
// tests can run them against a ManualClock.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/logger.h"
#include "base/options.h"
#include "signalling/message_handler.h"
#include "signalling/realm.h"
#include "signalling/relay_metrics.h"

namespace vantri {

inline constexpr std::chrono::milliseconds kSweepPeriod{300};

// Drives a step every kSweepPeriod on its own strand until stopped.
class PeriodicSweep {
 public:
  PeriodicSweep(boost::asio::any_io_executor executor, std::function<void()> step);
  ~PeriodicSweep();
  void Start();
  // The loop ends at its next wait; a running step finishes first. Idempotent.
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class CheckBrokenConnections {
 public:
  using OnClose = std::function<void(const ClientPtr&)>;
  // logSink, when given, receives the sweep's log lines instead of standard error.
  CheckBrokenConnections(Realm& realm, const Options& opts, OnClose onClose,
                         boost::asio::any_io_executor executor,
                         std::shared_ptr<LogSink> logSink = nullptr);
  void Start() { loop_.Start(); }
  void Stop() { loop_.Stop(); }
  // One sweep: a client whose lastPing is AliveTimeout ms old or older is
  // removed with its socket detached, the socket closed (without a close
  // frame), its queue removed, and onClose called.
  void checkConnections();

 private:
  Realm& realm_;
  Options opts_;
  OnClose onClose_;
  Logger log_;
  // Most clients registered since the last release of freed memory (steps
  // run one at a time, so no lock).
  std::size_t clientsHighWater_ = 0;
  PeriodicSweep loop_;
};

class IMessagesExpire {
 public:
  virtual ~IMessagesExpire() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

class MessagesExpire : public IMessagesExpire {
 public:
  // `metrics`, when given, counts the messages of expired queues.
  MessagesExpire(Realm& realm, const Options& opts, IMessageHandler& messageHandler,
                 boost::asio::any_io_executor executor, std::shared_ptr<LogSink> logSink = nullptr,
                 RelayMetrics* metrics = nullptr);
  void Start() override { loop_.Start(); }
  void Stop() override { loop_.Stop(); }
  // One sweep: every queue unread for ExpireTimeout ms or more is removed
  // after one EXPIRE per "src_dst" pair of its messages went to the handler.
  void pruneOutstanding();

 private:
  Realm& realm_;
  Options opts_;
  IMessageHandler& messageHandler_;
  RelayMetrics* const metrics_;
  Logger log_;
  // The previous step expired queues: its EXPIRE frames have been written
  // since, and their memory can be released too.
  bool expiredLastStep_ = false;
  PeriodicSweep loop_;
};

}  // namespace vantri
