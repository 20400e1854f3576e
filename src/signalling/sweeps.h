#pragma once
// The two background sweeps of the realm, each every kSweepPeriod on a
// strand of its own: CheckBrokenConnections drops clients silent for
// AliveTimeout ms; MessagesExpire discards queues unread for ExpireTimeout
// ms and sends one EXPIRE per (sender, destination) pair through the message
// handler. Start/Stop may be called from any thread. The step functions are
// public so tests can run them against a ManualClock.
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "base/logger.h"
#include "base/options.h"
#include "signalling/message_handler.h"
#include "signalling/periodic_sweep.h"
#include "signalling/realm.h"
#include "signalling/relay_metrics.h"

namespace vantri {

class CheckBrokenConnections {
 public:
  // logSink, when given, receives the sweep's log lines instead of standard error.
  CheckBrokenConnections(Realm& realm, const Options& opts, boost::asio::any_io_executor executor,
                         std::shared_ptr<LogSink> logSink = nullptr);
  void Start() { loop_.Start(); }
  void Stop() { loop_.Stop(); }
  // One sweep: a client whose lastPing is AliveTimeout ms old or older is
  // removed with its socket detached, the socket closed (without a close
  // frame), and its queue removed.
  void checkConnections();

 private:
  Realm& realm_;
  Options opts_;
  Logger log_;
  // Most clients registered since the last release of freed memory (steps
  // run one at a time, so no lock).
  std::size_t clientsHighWater_ = 0;
  PeriodicSweep loop_;
};

class MessagesExpire {
 public:
  // `metrics`, when given, counts the messages of expired queues.
  MessagesExpire(Realm& realm, const Options& opts, MessageHandler& messageHandler,
                 boost::asio::any_io_executor executor, std::shared_ptr<LogSink> logSink = nullptr,
                 RelayMetrics* metrics = nullptr);
  void Start() { loop_.Start(); }
  void Stop() { loop_.Stop(); }
  // One sweep: every queue unread for ExpireTimeout ms or more is removed
  // after one EXPIRE per "src_dst" pair of its messages went to the handler.
  void pruneOutstanding();

 private:
  Realm& realm_;
  Options opts_;
  MessageHandler& messageHandler_;
  RelayMetrics* const metrics_;
  Logger log_;
  // The previous step expired queues: its EXPIRE frames have been written
  // since, and their memory can be released too.
  bool expiredLastStep_ = false;
  PeriodicSweep loop_;
};

}  // namespace vantri
