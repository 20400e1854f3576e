#include "signalling/sweeps.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "util/memory.h"

namespace {
// Fewer departures than this are not worth a pass over the heap.
constexpr std::size_t kReleaseAfterClientsLeft = 256;
}  // namespace

namespace vantri {

namespace {

Logger MakeLogger(const Options& opts, std::shared_ptr<LogSink> logSink) {
  return logSink ? createLogger(opts, std::move(logSink)) : createLogger(opts);
}

enum Phase : int { kIdle, kRunning, kStopped };

}  // namespace

// Everything the loop's handlers touch. They hold it only weakly, so a
// handler that runs after the sweep is gone finds nothing and returns.
struct PeriodicSweep::State : std::enable_shared_from_this<PeriodicSweep::State> {
  State(boost::asio::any_io_executor executor, std::function<void()> stepFn)
      : strand(boost::asio::make_strand(executor)), timer(strand), step(std::move(stepFn)) {}

  // On the strand.
  void Arm() {
    timer.expires_at(next);
    timer.async_wait(
        boost::asio::bind_executor(strand, [weak = weak_from_this()](boost::system::error_code ec) {
          if (auto self = weak.lock()) self->Tick(ec);
        }));
  }

  // On the strand, so steps never overlap.
  void Tick(boost::system::error_code ec) {
    if (ec || phase.load() != kRunning) return;
    {
      // Held for the whole step so that the destructor can wait for it.
      std::lock_guard<std::mutex> lock(stepMutex);
      if (phase.load() != kRunning) return;
      step();
    }
    if (phase.load() != kRunning) return;
    // Ticks that fell due during the step collapse into one, taken at once.
    next += kSweepPeriod;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    Arm();
  }

  boost::asio::strand<boost::asio::any_io_executor> strand;
  boost::asio::steady_timer timer;
  std::function<void()> step;
  std::mutex stepMutex;
  std::atomic<int> phase{kIdle};
  std::chrono::steady_clock::time_point next;  // strand only
};

PeriodicSweep::PeriodicSweep(boost::asio::any_io_executor executor, std::function<void()> step)
    : state_(std::make_shared<State>(std::move(executor), std::move(step))) {}

PeriodicSweep::~PeriodicSweep() {
  state_->phase.store(kStopped);
  // A step running on another thread may still use its owner: wait for it.
  // From inside the step itself there is nothing to wait for.
  if (!state_->strand.running_in_this_thread()) {
    std::lock_guard<std::mutex> wait(state_->stepMutex);
  }
  // Dropping the state destroys the timer, which cancels its pending wait.
}

void PeriodicSweep::Start() {
  int expected = kIdle;
  if (!state_->phase.compare_exchange_strong(expected, kRunning)) return;
  boost::asio::post(state_->strand, [weak = std::weak_ptr<State>(state_)] {
    auto self = weak.lock();
    if (!self || self->phase.load() != kRunning) return;
    self->next = std::chrono::steady_clock::now() + kSweepPeriod;
    self->Arm();
  });
}

void PeriodicSweep::Stop() {
  // Only a running loop is stopped; before Start and after the first Stop
  // there is nothing to do.
  int expected = kRunning;
  if (!state_->phase.compare_exchange_strong(expected, kStopped)) return;
  boost::asio::post(state_->strand, [weak = std::weak_ptr<State>(state_)] {
    if (auto self = weak.lock()) self->timer.cancel();
  });
}

CheckBrokenConnections::CheckBrokenConnections(Realm& realm, const Options& opts, OnClose onClose,
                                               boost::asio::any_io_executor executor,
                                               std::shared_ptr<LogSink> logSink)
    : realm_(realm),
      opts_(opts),
      onClose_(onClose ? std::move(onClose) : [](const ClientPtr&) {}),
      log_(MakeLogger(opts_, std::move(logSink))),
      loop_(std::move(executor), [this] { checkConnections(); }) {}

void CheckBrokenConnections::checkConnections() {
  const std::vector<std::string> ids = realm_.GetClientsIds();
  const int64_t now = realm_.clock().Now();
  std::size_t dropped = 0;
  for (const std::string& id : ids) {
    ClientPtr client = realm_.GetClientByID(id);
    if (!client) continue;
    if (now - client->GetLastPing() < opts_.AliveTimeout) continue;

    // Only this very record: one that re-registered under the id meanwhile
    // stays, and one that left meanwhile (a close frame) is not reported twice.
    // Its socket is detached with it: anyone still holding the record finds none.
    Removal removal = realm_.RemoveClient(client);
    if (!removal.removed) continue;
    if (removal.detached) {
      log_.Logf(LogLevel::Info, "Closing broken connection clientID=%s", id.c_str());
      removal.detached->Close();
    }
    // Messages waiting for this id go without EXPIRE notices.
    realm_.ClearMessageQueue(id);
    onClose_(client);
    ++dropped;
  }
  // Clients that close cleanly leave without passing through here, so the
  // release also follows a large fall in the number of clients.
  const std::size_t count = realm_.GetClientsCount();
  clientsHighWater_ = std::max(clientsHighWater_, count);
  const std::size_t fallen = clientsHighWater_ - count;
  if (dropped > 0 ||
      fallen >= std::max<std::size_t>(kReleaseAfterClientsLeft, clientsHighWater_ / 4)) {
    util::ReleaseFreedMemory();
    clientsHighWater_ = count;
  }
}

MessagesExpire::MessagesExpire(Realm& realm, const Options& opts, IMessageHandler& messageHandler,
                               boost::asio::any_io_executor executor,
                               std::shared_ptr<LogSink> logSink, RelayMetrics* metrics)
    : realm_(realm),
      opts_(opts),
      messageHandler_(messageHandler),
      metrics_(metrics),
      log_(MakeLogger(opts_, std::move(logSink))),
      loop_(std::move(executor), [this] { pruneOutstanding(); }) {}

void MessagesExpire::pruneOutstanding() {
  const std::vector<std::string> ids = realm_.GetClientsIdsWithQueue();
  const int64_t now = realm_.clock().Now();
  // One EXPIRE per (source, destination) pair for the whole step. Kept as
  // pairs rather than joined "src_dst" texts, which ids containing "_" could
  // make collide.
  std::set<std::pair<std::string, std::string>> notified;
  std::size_t expired = 0;
  for (const std::string& id : ids) {
    MessageQueuePtr queue = realm_.GetMessageQueueByID(id);
    if (!queue) continue;
    if (now - queue->GetLastReadAt() < opts_.ExpireTimeout) continue;

    // Taken out and closed first: a message queued meanwhile starts a new
    // queue, which expires (or is delivered) on its own.
    const std::vector<models::MessagePtr> messages = realm_.RetireMessageQueue(id, queue);
    if (metrics_) metrics_->Expired(messages.size());
    for (const models::MessagePtr& message : messages) {
      if (!notified.emplace(message->GetSrc(), message->GetDst()).second) continue;
      auto expire = std::make_shared<const models::Message>(
          models::MakeExpire(message->GetDst(), message->GetSrc()));
      messageHandler_.Handle(nullptr, expire);
    }
    ++expired;
  }
  if (expired > 0 || expiredLastStep_) util::ReleaseFreedMemory();
  expiredLastStep_ = expired > 0;
}

}  // namespace vantri
