#include "websocket/websocket_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/beast/http/field.hpp>

#include "websocket/websocket_session.h"

namespace vantri::ws {

namespace beast = boost::beast;
namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Whether a comma-separated header value holds `token` (ASCII case-insensitive).
bool HeaderHasToken(std::string_view value, std::string_view token) {
  std::size_t i = 0;
  while (i <= value.size()) {
    std::size_t comma = value.find(',', i);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view item = value.substr(i, comma - i);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (beast::iequals(item, token)) return true;
    i = comma + 1;
  }
  return false;
}

// The same over every line of the header.
bool HeaderHasToken(const RawRequest& req, beast::http::field field, std::string_view token) {
  auto [begin, end] = req.equal_range(field);
  for (auto it = begin; it != end; ++it) {
    if (HeaderHasToken(it->value(), token)) return true;
  }
  return false;
}

std::shared_ptr<const std::string> Frame(const models::Message& m) {
  return std::make_shared<const std::string>(models::Encode(m));
}

}  // namespace

WebSocketServer::WebSocketServer(SignallingCore& core, const Options& opts)
    : log_(createLogger(opts)),
      core_(core),
      opts_(opts),
      openFrame_(Frame(models::MakeOpen())),
      idTakenFrame_(Frame(models::MakeIdTaken())) {}

std::optional<std::string> WebSocketServer::CheckUpgrade(const RawRequest& req) {
  static constexpr std::string_view kNotWebSocket =
      "websocket: the client is not using the websocket protocol: ";
  if (!HeaderHasToken(req, beast::http::field::connection, "upgrade"))
    return std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header";
  if (!HeaderHasToken(req, beast::http::field::upgrade, "websocket"))
    return std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header";
  if (req[beast::http::field::sec_websocket_version] != "13")
    return std::string(
        "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  const auto key = req[beast::http::field::sec_websocket_key];
  if (key.empty())
    return std::string(
        "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  // What the handshake layer cannot take is refused here too, so every
  // refusal gets the same 400.
  if (key.size() > 24)
    return std::string(
        "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded "
        "value of 16-byte in length");
  if (req.version() != 11) return std::string("websocket: the handshake requires HTTP/1.1");
  if (req.find(beast::http::field::host) == req.end())
    return std::string("websocket: the handshake requires a Host header");
  return std::nullopt;
}

void WebSocketServer::LogUpgradeError(std::string_view reason) const {
  log_.Logf(LogLevel::Warning, "upgrade error: %.*s", static_cast<int>(reason.size()),
            reason.data());
}

void WebSocketServer::Accept(transport::Stream&& stream, RawRequest&& req, SocketParams params) {
  // The handshake layer reads only the first line of these headers: a token
  // list spread over several lines is joined into one.
  for (auto field : {beast::http::field::connection, beast::http::field::upgrade}) {
    if (req.count(field) < 2) continue;
    std::string joined;
    auto [begin, end] = req.equal_range(field);
    for (auto it = begin; it != end; ++it) {
      if (!joined.empty()) joined += ", ";
      joined.append(it->value().data(), it->value().size());
    }
    req.set(field, joined);
  }
  auto session = std::make_shared<WebSocketSession>(std::move(stream), *this);
  auto request = std::make_shared<const RawRequest>(std::move(req));
  session->Accept(request, [this, session, params = std::move(params)](error_code ec) {
    if (ec) {
      LogUpgradeError(ec.message());
      session->Close();
      return;
    }
    onSocketConnection(session, params);
  });
}

void WebSocketServer::onSocketConnection(const SessionPtr& socket, const SocketParams& params) {
  if (!params.id || params.id->empty() || !params.token || params.token->empty() || !params.key ||
      params.key->empty()) {
    sendErrorAndClose(socket, models::kNoIdTokenOrKey);
    return;
  }
  if (*params.key != opts_.Key) {
    sendErrorAndClose(socket, models::kInvalidKey);
    return;
  }
  if (!models::IsValidUtf8(*params.id)) {
    sendErrorAndClose(socket, models::kIdNotUtf8);
    return;
  }
  registerClient(socket, *params.id, *params.token);
}

void WebSocketServer::registerClient(const SessionPtr& socket, const std::string& id,
                                     const std::string& token) {
  // One step, so that of two sockets racing for one id exactly one wins, and
  // the limit holds however many register at once. The answer comes back to
  // the socket's strand (at once from this node's realm, later from a
  // cluster) ahead of anything the core writes to the socket after it.
  core_.Register(id, token, socket, [this, socket](RegisterResult result) {
    net::dispatch(socket->executor(), [this, socket, result = std::move(result)]() mutable {
      onRegistration(socket, std::move(result));
    });
  });
}

void WebSocketServer::onRegistration(const SessionPtr& socket, RegisterResult result) {
  switch (result.outcome) {
    case Registration::Registered:
      // OPEN is the socket's first frame: this runs on the socket's strand,
      // so a relay to the new id from elsewhere can only queue behind it. A
      // failed OPEN leaves the client to the liveness sweep, like any broken
      // connection.
      socket->SendText(openFrame_, [this](error_code ec) {
        if (ec) log_.Logf(LogLevel::Error, "[registerClient] Error: %s", ec.message().c_str());
      });
      configureWS(socket, result.client);
      return;
    case Registration::Reattached:
      // A reconnection: no OPEN. The older socket no longer speaks for the
      // client and is closed (without a close frame); it cleans up nothing.
      if (result.superseded) result.superseded->Close();
      configureWS(socket, result.client);
      return;
    case Registration::Taken:
      socket->SendText(idTakenFrame_, [this](error_code ec) {
        if (ec)
          log_.Logf(LogLevel::Error, "[%s] Failed to write message: %s", "ID-TAKEN",
                    ec.message().c_str());
      });
      socket->CloseAfter(std::chrono::milliseconds(100));
      return;
    case Registration::Full:
      sendErrorAndClose(socket, models::kConcurrentLimit);
      return;
    case Registration::Overtaken:
      // As for a socket that a reconnection superseded: closed, no frame.
      socket->Close();
      return;
  }
}

void WebSocketServer::configureWS(const SessionPtr& socket, const ClientPtr& client) {
  socket->StartReading(client);
  core_.Registered(client);
}

void WebSocketServer::sendErrorAndClose(const SessionPtr& socket, std::string_view text) {
  socket->SendText(Frame(models::MakeError(text)), [this, socket](error_code ec) {
    if (ec) {
      log_.Logf(LogLevel::Error, "[sendErrorAndClose] Error: %s", ec.message().c_str());
      return;
    }
    socket->Close();
  });
}

}  // namespace vantri::ws
