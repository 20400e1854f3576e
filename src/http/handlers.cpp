/*
 * Builds the replies of the REST routes. Handlers that can answer from this node return a
 * Response, while the cluster variants and ConfigHandler take the exchange, because their result
 * arrives in a callback. Both kinds share PeersBody, NamesBody and ParseNameBody, so a client sees
 * the same JSON and the same refusals with or without a cluster. The callbacks hold the exchange
 * by shared pointer, which keeps it alive until the reply is given.
 */
#include "http/handlers.h"

#include <algorithm>
#include <variant>

#include <boost/beast/http/field.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "models/message.h"
#include "notice/image_store.h"
#include "signalling/display_name.h"
#include "websocket/websocket_session.h"

namespace vantri::http {

namespace bhttp = boost::beast::http;

Response NotFound() { return PlainTextError(Status::not_found, "404 page not found"); }

Response UpgradeRefused() {
  Response res = PlainTextError(Status::bad_request, "Bad Request");
  // Tells the client which WebSocket protocol version a new handshake has to use.
  res.set("Sec-Websocket-Version", "13");
  return res;
}

Response IdResponse(Realm& realm) {
  return MakeResponse(Status::ok, "text/html", realm.GenerateClientID());
}

namespace {

// The comma goes before each id except the first, so no ids give [] and the ids a and b give
// ["a","b"].
Response PeersBody(const std::vector<std::string>& ids) {
  std::string body = "[";
  bool first = true;
  for (const auto& id : ids) {
    if (!first) body.push_back(',');
    first = false;
    models::AppendJsonString(body, id);
  }
  body.push_back(']');
  return MakeResponse(Status::ok, "application/json", std::move(body));
}

// Writes the pairs in the order given, for example {"a":"Ann","b":"Bob"}. Nothing here merges
// pairs, so the ids have to be distinct already.
Response NamesBody(const std::vector<std::pair<std::string, std::string>>& names) {
  std::string body = "{";
  bool first = true;
  for (const auto& [id, name] : names) {
    if (!first) body.push_back(',');
    first = false;
    models::AppendJsonString(body, id);
    body.push_back(':');
    models::AppendJsonString(body, name);
  }
  body.push_back('}');
  return MakeResponse(Status::ok, "application/json", std::move(body));
}

// The display name in a POST body, or the 400 that refuses it.
std::variant<std::string, Response> ParseNameBody(std::string_view body) {
  // With an error code passed in, malformed JSON is reported through `ec` instead of an exception,
  // and an empty body ends in the same 400.
  boost::system::error_code ec;
  boost::json::value json = boost::json::parse(body, ec);
  if (ec || !json.is_object()) {
    return PlainTextError(Status::bad_request, "Body must be a JSON object with a name");
  }
  const boost::json::value* name = json.as_object().if_contains("name");
  if (name == nullptr || !name->is_string()) {
    return PlainTextError(Status::bad_request, "Name must be a string");
  }
  auto normalized = NormalizeDisplayName(name->as_string());
  // The reason given by the normaliser becomes the text of the 400; on success the normalised name
  // is returned, not the one that was sent.
  if (!normalized) return PlainTextError(Status::bad_request, normalized.error());
  return std::move(normalized.value());
}

Response Unavailable() {
  return PlainTextError(Status::service_unavailable, "Cluster state unavailable");
}

}  // namespace

// `family` writes the HELP and TYPE lines of a metric and `sample` one value line, such as
// "vantri_clients 3". The text format wants a metric's samples to stay together, so a new sample
// belongs directly after its own family.
Response MetricsResponse(Realm& realm, const RelayMetrics& metrics, const ICluster* cluster) {
  std::string out;
  const auto family = [&out](const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  };
  const auto sample = [&out](const std::string& name, uint64_t value) {
    out += name + " " + std::to_string(value) + "\n";
  };
  family("vantri_clients", "gauge", "Clients registered on this node.");
  sample("vantri_clients", realm.GetClientsCount());
  family("vantri_sockets", "gauge", "Open signalling sockets of this node.");
  // The open count is signed. Without the lower bound of 0, a count of -1 would be cast to
  // 18446744073709551615.
  sample("vantri_sockets",
         static_cast<uint64_t>(std::max<int64_t>(0, ws::WebSocketSession::OpenCount())));
  family("vantri_relayed_messages_total", "counter",
         "Messages relayed to their destination, by type.");
  // One family with a sample per message type: `i` picks both the label in kTypes and the matching
  // counter, so the two must keep the same order.
  for (std::size_t i = 0; i < RelayMetrics::kTypes.size(); ++i) {
    sample("vantri_relayed_messages_total{type=\"" + std::string(RelayMetrics::kTypes[i]) + "\"}",
           metrics.relayed(i));
  }
  family("vantri_queued_messages_total", "counter", "Messages queued for an absent peer.");
  sample("vantri_queued_messages_total", metrics.queued());
  family("vantri_expired_messages_total", "counter", "Queued messages whose queue expired.");
  sample("vantri_expired_messages_total", metrics.expired());
  family("vantri_queued_bytes", "gauge", "Bytes held in this node's queues.");
  sample("vantri_queued_bytes", realm.QueuedBytes());
  // Without a cluster the pointer is null and the text ends with this node's metrics.
  if (cluster) cluster->AppendMetrics(out);
  return MakeResponse(Status::ok, "text/plain; version=0.0.4; charset=utf-8", std::move(out));
}

Response PeersResponse(Realm& realm, const Options& opts) {
  if (!opts.AllowDiscovery) return EmptyResponse(Status::unauthorized);
  return PeersBody(realm.GetClientsIds());
}

void ClusterPeersHandler(ICluster& cluster, const Options& opts, const ExchangePtr& exchange) {
  // Refused before the cluster is asked, so a server without discovery causes no cluster query.
  if (!opts.AllowDiscovery) return exchange->Reply(EmptyResponse(Status::unauthorized));
  cluster.ListIds([exchange](Result<std::vector<std::string>> ids) {
    // A failed listing becomes a 503 rather than an empty array, which would read as "no peers".
    exchange->Reply(ids ? PeersBody(ids.value()) : Unavailable());
  });
}

Response PageAddressesResponse(const std::vector<std::string>& urls) {
  std::string body = "[";
  for (const auto& url : urls) {
    // A size above 1 means that something already follows the "[", since even an empty JSON string
    // adds its two quotes.
    if (body.size() > 1) body.push_back(',');
    models::AppendJsonString(body, url);
  }
  body.push_back(']');
  return MakeResponse(Status::ok, "application/json", std::move(body));
}

Response NamesResponse(Realm& realm, const Options& opts) {
  if (!opts.AllowDiscovery) return EmptyResponse(Status::unauthorized);
  return NamesBody(realm.GetClientNames());
}

void ClusterNamesHandler(ICluster& cluster, const Options& opts, const ExchangePtr& exchange) {
  if (!opts.AllowDiscovery) return exchange->Reply(EmptyResponse(Status::unauthorized));
  cluster.ListNames([exchange](Result<std::vector<std::pair<std::string, std::string>>> names) {
    exchange->Reply(names ? NamesBody(names.value()) : Unavailable());
  });
}

Response SetNameResponse(Realm& realm, const RouteVars& vars, std::string_view body) {
  const std::string* id = vars.Get("id");
  const std::string* token = vars.Get("token");
  // Checked again on the record itself: the id may have changed hands since
  // the key and token check.
  ClientPtr client = id && token ? realm.GetClientByID(*id) : nullptr;
  // `client` is null when the id or token variable is missing, so `token` is only dereferenced
  // when it exists. A missing variable, an unknown id and a wrong token all get the same 401.
  if (!client || client->GetToken() != *token) return Unauthorized();
  auto name = ParseNameBody(body);
  // get_if gives a pointer only when the body was refused; past this line the variant holds the
  // string, so std::get below cannot throw.
  if (auto* refused = std::get_if<Response>(&name)) return std::move(*refused);
  client->SetName(std::move(std::get<std::string>(name)));
  return EmptyResponse(Status::no_content);
}

void ClusterSetNameHandler(ICluster& cluster, const RouteVars& vars, std::string_view body,
                           const ExchangePtr& exchange) {
  const std::string* id = vars.Get("id");
  const std::string* token = vars.Get("token");
  // Only the presence of both variables is tested here; whether the token belongs to the id is for
  // the cluster to say.
  if (!id || !token) return exchange->Reply(Unauthorized());
  auto name = ParseNameBody(body);
  if (auto* refused = std::get_if<Response>(&name)) return exchange->Reply(std::move(*refused));
  cluster.SetName(
      *id, *token, std::move(std::get<std::string>(name)),
      [exchange](std::optional<bool> authorized) {
        // Three outcomes: no value means the cluster could not tell (503), true gives 204 and
        // false 401.
        if (!authorized) return exchange->Reply(Unavailable());
        exchange->Reply(*authorized ? EmptyResponse(Status::no_content) : Unauthorized());
      });
}

void ConfigHandler(notice::INoticeSource& notice, const Options& opts,
                   const ExchangePtr& exchange) {
  if (!opts.AllowDiscovery) {
    exchange->Reply(EmptyResponse(Status::unauthorized));
    return;
  }
  // The reply may come from the notice worker thread; the exchange posts it
  // back to the connection (and drops it if the write timeout closed it).
  notice.GetAppNoticeAsync([exchange](notice::AppNotice n) {
    // The notice is encoded inside the callback, so that work too runs on whichever thread
    // delivers it.
    exchange->Reply(MakeResponse(Status::ok, "application/json", notice::EncodeAppNotice(n)));
  });
}

Response AssetsResponse(std::string_view imgName) {
  auto image = notice::OpenImage(imgName);
  if (!image) return NotFound();
  Response res{Status::ok, 11};
  // The file name comes from the stored image, not from the name in the request.
  res.set(bhttp::field::content_disposition, "attachment; filename=" + image->path);
  res.set(bhttp::field::content_type, image->contentType);
  res.body().assign(std::move(image->body));
  return res;
}

// The checks run in a fixed order that decides the status: a missing id gives 400, an unknown one
// 404, and only then is the body decoded, with 500 on failure. A bad body sent for an unknown id
// is therefore a 404.
Response PostMessageResponse(Realm& realm, IMessageHandler& handler, const RouteVars& vars,
                             std::string_view body) {
  const std::string* id = vars.Get("id");
  if (id == nullptr || id->empty()) return PlainTextError(Status::bad_request, "Missing client id");
  ClientPtr client = realm.GetClientByID(*id);
  if (!client) return PlainTextError(Status::not_found, "Client " + *id + " not found");
  auto decoded = models::Decode(body);
  if (!decoded) return PlainTextError(Status::internal_server_error, "Failed to decode message");
  models::Message message = std::move(decoded.value());
  // The sender is the route's id, whatever the body says.
  message.Src = *id;
  // The message is const and shared from here on, so the sender has to be set before this call.
  // The 200 below does not tell whether the message reached its destination.
  handler.Handle(client, std::make_shared<const models::Message>(std::move(message)));
  return EmptyResponse(Status::ok);
}

void ClusterPostMessageHandler(ICluster& cluster, const RouteVars& vars, std::string_view body,
                               const ExchangePtr& exchange) {
  const std::string* id = vars.Get("id");
  const std::string* token = vars.Get("token");
  if (id == nullptr || id->empty())
    return exchange->Reply(PlainTextError(Status::bad_request, "Missing client id"));
  if (token == nullptr) return exchange->Reply(Unauthorized());
  auto decoded = models::Decode(body);
  // Stays null when the body cannot be decoded; Submit is called all the same, and `decodable`
  // remembers the failure for the reply.
  models::MessagePtr message;
  if (decoded) {
    models::Message built = std::move(decoded.value());
    // Same rule as on the local path: a body that names "b" as its sender, posted under the id
    // "a", travels as a message from "a".
    built.Src = *id;
    message = std::make_shared<const models::Message>(std::move(built));
  }
  // An undecodable body still learns first whether the id exists, as on
  // the client's own node; only a decoded message travels.
  cluster.Submit(*id, *token, message,
                 [exchange, id = *id, decodable = bool(message)](ICluster::Submitted outcome) {
                   // The lambda has its own copy of the id, because `vars` belongs to the request
                   // and may be gone when the outcome arrives.
                   switch (outcome) {
                     case ICluster::Submitted::Unknown:
                       return exchange->Reply(
                           PlainTextError(Status::not_found, "Client " + id + " not found"));
                     case ICluster::Submitted::Unauthorized:
                       return exchange->Reply(Unauthorized());
                     case ICluster::Submitted::Sent:
                       // Here the id and token were accepted, so a body that failed to decode can
                       // now be reported: wrong id 404, wrong token 401, bad body 500.
                       if (!decodable)
                         return exchange->Reply(PlainTextError(Status::internal_server_error,
                                                               "Failed to decode message"));
                       return exchange->Reply(EmptyResponse(Status::ok));
                   }
                 });
}

}  // namespace vantri::http
