#include "server/peer_server.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>

namespace vantri {

PeerServer::PeerServer(const Options& options)
    : opts_(options),
      // First, so that an unknown level ends the process before anything runs.
      log_(createLogger(options)),
      work_(boost::asio::make_work_guard(ioc_)),
      signalling_(options, ioc_),
      auth_(signalling_.realm(), options),
      wss_(signalling_, options),
      notice_(notice::NewNoticeCache(SystemClock())),
      http_(signalling_, auth_, wss_, options, ioc_, *notice_) {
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
}

PeerServer::~PeerServer() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::optional<Error> PeerServer::Start() {
  if (std::optional<Error> error = signalling_.Start()) return error;
  std::optional<Error> error;
  if (auto err = http_.Start()) error = Error{*err};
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
  signalling_.Stop();
  log_.Log(LogLevel::Info, "Server stopped");
  return std::nullopt;
}

std::unique_ptr<PeerServer> New(const Options& options) {
  return std::make_unique<PeerServer>(options);
}

}  // namespace vantri
