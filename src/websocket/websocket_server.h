#pragma once
// The signalling socket endpoint. It validates the opening handshake,
// refuses a socket in-band (ERROR, ID-TAKEN) or attaches it to a new or
// reconnecting client (closing the socket it replaces), reads and decodes its
// frames, and raises three events: "connection" (ClientPtr), "close"
// (ClientPtr, when a client leaves through its own socket) and "error"
// (vantri::Error). Decoded messages go to the one message sink. Events and
// messages are delivered on the socket's strand and their receivers must not
// block. Lives for the whole process.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/logger.h"
#include "base/options.h"
#include "emitter/emitter.h"
#include "models/message.h"
#include "signalling/client.h"
#include "signalling/cluster.h"
#include "signalling/realm.h"
#include "transport/stream.h"

namespace vantri::ws {

class WebSocketSession;

using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;

// A decoded message and the client whose socket it came from.
struct ClientMessage {
  ClientPtr Client;
  models::MessagePtr Message;  // its Src is the client's id
};

// The socket's query parameters; only the first value of each counts.
struct SocketParams {
  std::optional<std::string> id;
  std::optional<std::string> token;
  std::optional<std::string> key;
};

class WebSocketServer {
 public:
  // `cluster`, when given, decides registrations together with the other nodes.
  WebSocketServer(Realm& realm, const Options& opts, ICluster* cluster = nullptr);

  void On(const std::string& event, Emitter::Listener listener) {
    emitter_.On(event, std::move(listener));
  }
  void Emit(std::string_view event, const std::any& value) const { emitter_.Emit(event, value); }

  // Where every decoded message goes; set once, before sockets are accepted.
  // A direct call rather than an event: every message takes this path, and
  // an event costs a look-up and a type-erased copy of the message each time.
  using MessageSink = std::function<void(const ClientMessage&)>;
  void SetMessageSink(MessageSink sink) { messageSink_ = std::move(sink); }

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
  Realm& realm() { return realm_; }

 private:
  friend class WebSocketSession;
  using SessionPtr = std::shared_ptr<WebSocketSession>;

  void onSocketConnection(const SessionPtr& socket, const SocketParams& params);
  void registerClient(const SessionPtr& socket, const std::string& id, const std::string& token);
  // On the socket's strand: acts on the realm's decision.
  void onRegistration(const SessionPtr& socket, RegisterResult result);
  void configureWS(const SessionPtr& socket, const ClientPtr& client);
  void sendErrorAndClose(const SessionPtr& socket, std::string_view text);

  // Called by a session whose reading task saw a close frame.
  void onCloseFrame(const SessionPtr& socket, const ClientPtr& client);
  // The client of `socket` leaves (a close frame, an oversized message):
  // removed, and "close" raised, if `socket` is still its current one.
  void onClientGone(const SessionPtr& socket, const ClientPtr& client);

  Emitter emitter_;
  MessageSink messageSink_;
  Logger log_;
  Realm& realm_;
  ICluster* const cluster_;
  Options opts_;
  std::shared_ptr<const std::string> openFrame_;
  std::shared_ptr<const std::string> idTakenFrame_;
};

}  // namespace vantri::ws
