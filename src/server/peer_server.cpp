#include "server/peer_server.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "notice/notice_cache.h"

namespace vantri {

namespace {

std::unique_ptr<notice::INoticeSource> RealNotice(std::unique_ptr<notice::INoticeSource> given) {
  return given ? std::move(given) : notice::NewNoticeCache(SystemClock());
}

// The shared realm of the Cluster option, or none (a single node, or a URL
// that cannot be used: `error` then says why, and Start fails with it).
std::unique_ptr<cluster::RedisCluster> MakeCluster(const Options& options, Realm& realm,
                                                   boost::asio::io_context& ioc,
                                                   std::optional<Error>& error) {
  if (options.Cluster.empty()) return nullptr;
  auto endpoint = cluster::ParseRedisUrl(options.Cluster);
  if (!endpoint) {
    error = Error{endpoint.error()};
    return nullptr;
  }
  return std::make_unique<cluster::RedisCluster>(std::move(endpoint.value()), realm, options, ioc);
}

}  // namespace

PeerServer::PeerServer(const Options& options, std::unique_ptr<notice::INoticeSource> notice)
    : opts_(options),
      // First, so that an unknown level ends the process before anything runs.
      log_(createLogger(options)),
      work_(boost::asio::make_work_guard(ioc_)),
      realm_(SystemClock()),
      metrics_(options.Metrics ? std::make_unique<RelayMetrics>() : nullptr),
      cluster_(MakeCluster(options, realm_, ioc_, clusterError_)),
      auth_(realm_, options),
      wss_(realm_, options, cluster_.get()),
      notice_(RealNotice(std::move(notice))),
      http_(realm_, auth_, wss_, options, ioc_, *notice_, cluster_.get(), metrics_.get()),
      checkBrokenConnections_(
          realm_, options, [this](const ClientPtr& client) { Emit("disconnect", client); },
          ioc_.get_executor()),
      messageExpire_(realm_, options, http_.messageHandler(), ioc_.get_executor(), nullptr,
                     metrics_.get()) {
  const unsigned n = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this] {
      // A handler that throws must not take the whole server down.
      for (;;) {
        try {
          ioc_.run();
          return;
        } catch (const std::exception& e) {
          log_.Logf(LogLevel::Error, "Unexpected error: %s", e.what());
        }
      }
    });
  }
  initialize();
}

PeerServer::~PeerServer() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void PeerServer::initialize() {
  // Where other devices open the page: the addresses route of a page opened
  // on this machine itself. Asked again on each request, as addresses change.
  http_.SetPageAddressSource([this] {
    std::vector<std::string> urls;
    for (const auto& open :
         console::SelectOpenUrls(Listening(), console::ListInterfaceAddresses())) {
      if (!open.thisMachineOnly) urls.push_back(open.url);
    }
    return urls;
  });
  MessageHandler& handler = http_.messageHandler();
  // Every record that leaves this node's realm ends its lanes and, on a
  // cluster, frees its id realm-wide.
  realm_.OnRemoved([this](const ClientPtr& client) {
    http_.lanes().EndLanesOf(client);
    if (cluster_) cluster_->Unregister(client);
  });
  if (cluster_) {
    cluster::RedisCluster& cluster = *cluster_;
    cluster.SetMetrics(metrics_.get());
    cluster.SetPosted([&handler](const ClientPtr& client, const models::MessagePtr& message) {
      handler.Handle(client, message);
    });
    cluster.SetRelay([&handler](const models::MessagePtr& message, bool notice) {
      if (notice) {
        handler.RelayNotice(message);
      } else {
        handler.Handle(nullptr, message);
      }
    });
  }
  wss_.On("connection", [this, &handler](const std::any& value) {
    const auto& client = std::any_cast<const ClientPtr&>(value);
    // Messages that waited for this id go out first, oldest first; the
    // socket's OPEN (if any) is already ahead of them in its queue.
    // The queue is closed as it is taken, so a message queued at the same
    // moment is not lost between the last read and the removal.
    if (MessageQueuePtr queue = realm_.GetMessageQueueByID(client->GetID())) {
      for (const models::MessagePtr& message : realm_.RetireMessageQueue(client->GetID(), queue)) {
        handler.Handle(client, message);
      }
    }
    Emit("connection", client);
  });
  wss_.SetMessageSink([this, &handler](const ws::ClientMessage& cm) {
    if (messageListened_.load(std::memory_order_acquire)) Emit("message", cm);
    handler.Handle(cm.Client, cm.Message);
  });
  wss_.On("close", [this](const std::any& value) { Emit("disconnect", value); });
  wss_.On("error", [this](const std::any& value) { Emit("error", value); });
  messageExpire_.Start();
  checkBrokenConnections_.Start();
}

std::optional<Error> PeerServer::Start() {
  std::optional<Error> error = clusterError_;
  if (!error && cluster_) error = cluster_->Start();
  if (error) {
    Emit("error", *error);
    return error;
  }
  if (auto err = http_.Start()) {
    error = Error{*err};
    Emit("error", *error);
  }
  // The listener's errors are known at once, but callers rely on the
  // half-second start-up either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!error) {
    const std::string started =
        "Server started listening(" + std::to_string(static_cast<long long>(opts_.Port)) + ")";
    if (const transport::TlsContext* tls = http_.Tls()) {
      // The fingerprint lets a user check the certificate a browser shows.
      log_.Log(LogLevel::Info, started, {{"tls_sha256", tls->Fingerprint()}});
    } else {
      log_.Log(LogLevel::Info, started);
    }
  }
  return error;
}

std::optional<Error> PeerServer::Stop() {
  http_.Stop();
  messageExpire_.Stop();
  checkBrokenConnections_.Stop();
  if (cluster_) cluster_->Stop();
  log_.Log(LogLevel::Info, "Server stopped");
  // The listener's serving ends with the closed-server error, raised like any other.
  Emit("error", Error{"http: Server closed"});
  return std::nullopt;
}

console::ListeningOn PeerServer::Listening() const {
  console::ListeningOn listening;
  listening.scheme = http_.Tls() ? "https" : "http";
  listening.address = http_.LocalEndpoint().address();
  listening.dualStack = http_.DualStack();
  listening.port = http_.LocalEndpoint().port();
  return listening;
}

std::unique_ptr<PeerServer> New(const Options& options) {
  return std::make_unique<PeerServer>(options);
}

}  // namespace vantri
