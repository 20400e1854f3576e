#pragma once
// The single HTTP/1.1 listener: CORS, path cleaning and the route table under
// the configured prefix, in front of the REST, notice, image, file and
// WebSocket handlers. Connections are served on the shared io_context, each
// on a strand of its own; with TLSCert and TLSKey set, every connection
// speaks TLS (HTTPS and WSS on the one port). Lives for the whole process;
// Start and Stop are called once each, from any thread.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/logger.h"
#include "base/options.h"
#include "console/network_addresses.h"
#include "http/auth.h"
#include "http/handler.h"
#include "http/router.h"
#include "lane/lane_relay.h"
#include "notice/notice_cache.h"
#include "signalling/signalling_core.h"
#include "transport/tls_context.h"
#include "websocket/websocket_server.h"

namespace vantri::http {

class HttpSession;

// Limits of the listening server.
inline constexpr std::chrono::seconds kReadTimeout{10};   // whole request, from its start
inline constexpr std::chrono::seconds kWriteTimeout{10};  // end of headers to response written
inline constexpr std::chrono::seconds kIdleTimeout{10};   // between keep-alive requests
inline constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;  // larger bodies get 413

class HTTPServer {
 public:
  // Creates the router (empty), the logger and the lanes, which end with
  // either of their clients: the core tells who leaves.
  HTTPServer(SignallingCore& core, Auth& auth, ws::WebSocketServer& wss, const Options& opts,
             boost::asio::io_context& ioc, notice::NoticeCache& notice);
  ~HTTPServer();

  // Registers the routes, loads the TLS certificate and key when asked to,
  // then binds and listens on "Host:Port" and starts accepting. An error
  // when a route cannot be registered, the TLS files are missing or bad, or
  // the address cannot be used; serving itself goes on in the background.
  std::optional<std::string> Start();
  // Ends every lane, closes the listener and every connection not upgraded
  // to WebSocket.
  std::optional<std::string> Stop();

  // Where the listener is bound and what it speaks (after a successful Start).
  console::ListeningOn Listening() const;
  // The TLS settings in use (after a successful Start), or null for plain HTTP.
  const transport::TlsContext* Tls() const { return tls_.get(); }
  const Logger& log() const { return log_; }

  // Routes one request (after CORS): 400 for a malformed target, 301 to the
  // clean path, 404/405, or the route's wrapper and handler.
  void Route(const RawRequest& req, const ExchangePtr& exchange);

  // Called by sessions.
  void Track(const std::shared_ptr<HttpSession>& session);
  void Untrack(const HttpSession* session);

 private:
  std::optional<std::string> registerHandlers();
  void accept();
  // Takes the connections that wait on the listener; an error other than
  // none waiting is returned.
  boost::system::error_code acceptWaiting();

  Options opts_;
  SignallingCore& core_;
  Logger log_;
  lane::LaneRelay lanes_;
  Router<Handler> router_;
  Auth& auth_;
  ws::WebSocketServer& wss_;
  notice::NoticeCache& notice_;
  boost::asio::io_context& ioc_;
  std::shared_ptr<transport::TlsContext> tls_;  // set by Start, read-only afterwards

  std::mutex mutex_;  // guards acceptor_ state changes and sessions_
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  bool stopped_ = false;
  // The bound address and port (after a successful Start); an unspecified
  // address when it listens on every interface.
  boost::asio::ip::tcp::endpoint local_;
  // True when it listens on the IPv6 wildcard and takes IPv4 connections too.
  bool dualStack_ = false;
  std::unordered_map<const HttpSession*, std::weak_ptr<HttpSession>> sessions_;
  std::condition_variable sessionsGone_;  // notified when sessions_ empties after Stop
};

}  // namespace vantri::http
