// Entry point: configuration, peer server, wait for a signal, stop.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/config.h"
#include "base/fail.h"
#include "base/logger.h"
#include "console/open_url_announcement.h"
#include "server/peer_server.h"
#include "service/service_notifier.h"

int main() {
  using namespace vantri;

  std::error_code ec;
  std::filesystem::path workdir = std::filesystem::absolute(std::filesystem::current_path(ec), ec);
  Result<Options> options = LoadOptions(workdir, ProcessEnv);
  fail(options, "Failed to read config file");

  std::unique_ptr<PeerServer> server = New(options.value());

  // Watched from before Start: a signal that arrives during the start-up
  // half-second waits in the set instead of being lost.
  boost::asio::io_context signalContext;
  boost::asio::signal_set signals(signalContext, SIGINT, SIGTERM);

  std::optional<Error> started = server->Start();
  fail(started, "Failed to start server");

  const Logger log = createLogger(options.value());
  const std::string status = console::AnnounceOpenUrls(log, server->Listening());
  service::NotifyReady(log, status);

  signals.async_wait([](const boost::system::error_code&, int) {});
  signalContext.run_one();

  service::NotifyStopping(log);
  server->Stop();
  std::fflush(stdout);
  std::fflush(stderr);
  // Open WebSocket connections and a notice fetch in flight end with the
  // process; nothing else is torn down.
  std::_Exit(0);
}
