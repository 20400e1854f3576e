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

}  // namespace

PeerServer::PeerServer(const Options& options, std::unique_ptr<notice::INoticeSource> notice)
    : opts_(options),
      // First, so that an unknown level ends the process before anything runs.
      log_(createLogger(options)),
      work_(boost::asio::make_work_guard(ioc_)),
      realm_(SystemClock()),
      auth_(realm_, options),
      wss_(realm_, options),
      notice_(RealNotice(std::move(notice))),
      http_(realm_, auth_, wss_, options, ioc_, *notice_),
      checkBrokenConnections_(
          realm_, options, [this](const ClientPtr& client) { Emit("disconnect", client); },
          ioc_.get_executor()),
      messageExpire_(realm_, options, http_.messageHandler(), ioc_.get_executor()) {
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
  wss_.On("message", [this, &handler](const std::any& value) {
    const auto& cm = std::any_cast<const ws::ClientMessage&>(value);
    Emit("message", cm);
    handler.Handle(cm.Client, cm.Message);
  });
  wss_.On("close", [this](const std::any& value) { Emit("disconnect", value); });
  wss_.On("error", [this](const std::any& value) { Emit("error", value); });
  messageExpire_.Start();
  checkBrokenConnections_.Start();
}

std::optional<Error> PeerServer::Start() {
  std::optional<Error> error;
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
