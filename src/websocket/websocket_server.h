#pragma once
// The signalling socket endpoint. It validates the opening handshake, has
// the signalling core register the socket, then refuses it in-band (ERROR,
// ID-TAKEN) or attaches it to a new or reconnecting client (closing the
// socket it replaces). Its sessions read and decode the frames and tell the
// core, on the socket's strand, what happens: a message, or the client
// leaving through its socket. Lives for the whole process.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/logger.h"
#include "base/options.h"
#include "signalling/client.h"
#include "signalling/realm.h"
#include "signalling/signalling_core.h"
#include "transport/stream.h"

namespace vantri::ws {

class WebSocketSession;

using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The socket's query parameters; only the first value of each counts.
struct SocketParams {
  std::optional<std::string> id;
  std::optional<std::string> token;
  std::optional<std::string> key;
};

class WebSocketServer {
 public:
  WebSocketServer(SignallingCore& core, const Options& opts);

  // Why the request is not a WebSocket opening handshake this endpoint takes
  // (Connection without "upgrade", Upgrade without "websocket",
  // Sec-WebSocket-Version other than 13, no Sec-WebSocket-Key), or none.
  static std::optional<std::string> CheckUpgrade(const RawRequest& req);
  // Logs a refused handshake ("upgrade error: %s", warning).
  void LogUpgradeError(std::string_view reason) const;

  // Takes over a connection whose request passed CheckUpgrade: answers 101,
  // then validates the parameters and registers, reattaches or refuses.
  void Accept(transport::Stream&& stream, RawRequest&& req, SocketParams params);

  const Logger& log() const { return log_; }
  // What the sessions tell of their clients.
  SignallingCore& core() { return core_; }

 private:
  using SessionPtr = std::shared_ptr<WebSocketSession>;

  void onSocketConnection(const SessionPtr& socket, const SocketParams& params);
  void registerClient(const SessionPtr& socket, const std::string& id, const std::string& token);
  // On the socket's strand: acts on the realm's decision.
  void onRegistration(const SessionPtr& socket, RegisterResult result);
  void configureWS(const SessionPtr& socket, const ClientPtr& client);
  void sendErrorAndClose(const SessionPtr& socket, std::string_view text);

  Logger log_;
  SignallingCore& core_;
  Options opts_;
  std::shared_ptr<const std::string> openFrame_;
  std::shared_ptr<const std::string> idTakenFrame_;
};

}  // namespace vantri::ws
