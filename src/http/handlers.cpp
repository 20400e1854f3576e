/*
 * Builds the server's plain replies and answers the REST routes for peers, names, notices and
 * posted messages. Functions that return a Response compute it at once. Those that take an
 * exchange may answer later, so their callbacks hold the exchange by shared pointer and own copies
 * of what they need from the request. Signalling state stays in the realm and core passed in; the
 * callbacks turn each outcome into one status and body.
 */
#include "http/handlers.h"

#include <algorithm>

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

// Trailing slashes are cut first, so `/app` and `/app/` both lead to `/app/#/?share=unavailable`,
// and an empty prefix or `/` leads to `/#/?share=unavailable`. The 303 makes a browser fetch that
// page with GET even when the request was a POST.
Response ShareWithoutWorkerResponse(std::string_view pathPrefix) {
  while (!pathPrefix.empty() && pathPrefix.back() == '/') pathPrefix.remove_suffix(1);
  Response res = EmptyResponse(Status::see_other);
  res.set(bhttp::field::location, std::string(pathPrefix) + "/#/?share=unavailable");
  return res;
}

Response UpgradeRefused() {
  Response res = PlainTextError(Status::bad_request, "Bad Request");
  // A refused handshake names the WebSocket protocol version to use, 13, the one RFC 6455 defines.
  res.set("Sec-Websocket-Version", "13");
  return res;
}

Response IdResponse(Realm& realm) {
  return MakeResponse(Status::ok, "text/html", realm.GenerateClientID());
}

namespace {

// A comma goes before each element but the first, so no ids give `[]`. AppendJsonString has to
// supply the quotes, as nothing here adds them.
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

// Pairs are written in the order given and not checked for repeats: the same id twice would give
// the same key twice.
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

// The display name in a POST body, or why it is refused.
Result<std::string> ParseNameBody(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value json = boost::json::parse(body, ec);
  // This parse overload reports malformed JSON through `ec` instead of throwing. Valid JSON that
  // is an array or a bare string is refused with the same reason.
  if (ec || !json.is_object()) return Error{"Body must be a JSON object with a name"};
  const boost::json::value* name = json.as_object().if_contains("name");
  if (name == nullptr || !name->is_string()) return Error{"Name must be a string"};
  return NormalizeDisplayName(name->as_string());
}

Response Unavailable() {
  return PlainTextError(Status::service_unavailable, "Cluster state unavailable");
}

}  // namespace

Response MetricsResponse(Realm& realm, const RelayMetrics& metrics, const ISharedRealm& shared) {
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
  // The count is signed, so it is clamped before the cast: -1 would otherwise be exported as
  // 18446744073709551615.
  sample("vantri_sockets",
         static_cast<uint64_t>(std::max<int64_t>(0, ws::WebSocketSession::OpenCount())));
  family("vantri_relayed_messages_total", "counter",
         "Messages relayed to their destination, by type.");
  // One family with a sample per type, told apart by the label. The same index picks the name and
  // the counter, so both must keep the same order.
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
  shared.AppendMetrics(out);
  return MakeResponse(Status::ok, "text/plain; version=0.0.4; charset=utf-8", std::move(out));
}

void PeersHandler(SignallingCore& core, const Options& opts, const ExchangePtr& exchange) {
  // With discovery off the core is not asked at all, and the 401 has an empty body, unlike the one
  // from Unauthorized().
  if (!opts.AllowDiscovery) return exchange->Reply(EmptyResponse(Status::unauthorized));
  core.ListIds([exchange](Result<std::vector<std::string>> ids) {
    exchange->Reply(ids ? PeersBody(ids.value()) : Unavailable());
  });
}

Response PageAddressesResponse(const std::vector<std::string>& urls) {
  std::string body = "[";
  for (const auto& url : urls) {
    // The opening bracket is the first character, so a size above 1 means that an address has
    // already been written.
    if (body.size() > 1) body.push_back(',');
    models::AppendJsonString(body, url);
  }
  body.push_back(']');
  return MakeResponse(Status::ok, "application/json", std::move(body));
}

void NamesHandler(SignallingCore& core, const Options& opts, const ExchangePtr& exchange) {
  if (!opts.AllowDiscovery) return exchange->Reply(EmptyResponse(Status::unauthorized));
  core.ListNames([exchange](Result<std::vector<std::pair<std::string, std::string>>> names) {
    exchange->Reply(names ? NamesBody(names.value()) : Unavailable());
  });
}

void SetNameHandler(SignallingCore& core, const RouteVars& vars, std::string_view body,
                    const ExchangePtr& exchange) {
  const std::string* id = vars.Get("id");
  const std::string* token = vars.Get("token");
  if (!id || !token) return exchange->Reply(Unauthorized());
  Result<std::string> parsed = ParseNameBody(body);
  // Whether the caller or the name is refused first is the core's to say;
  // the reason for a refused name stays here.
  std::string refusal = parsed ? std::string() : parsed.error();
  std::optional<std::string> name;
  if (parsed) name = std::move(parsed.value());
  // A body that failed to parse goes on as an empty optional, so the core can still judge the
  // caller. For `{"name":5}`, the outcome Unauthorized gives 401, while Refused gives 400 with
  // "Name must be a string".
  core.SetName(*id, *token, std::move(name),
               [exchange, refusal = std::move(refusal)](ISharedRealm::NameOutcome outcome) {
                 // Each case replies and there is no default: a new outcome needs its own case, or
                 // the request stays unanswered.
                 switch (outcome) {
                   case ISharedRealm::NameOutcome::Set:
                     return exchange->Reply(EmptyResponse(Status::no_content));
                   case ISharedRealm::NameOutcome::Refused:
                     return exchange->Reply(PlainTextError(Status::bad_request, refusal));
                   case ISharedRealm::NameOutcome::Unauthorized:
                     return exchange->Reply(Unauthorized());
                   case ISharedRealm::NameOutcome::Unavailable:
                     return exchange->Reply(Unavailable());
                 }
               });
}

void ConfigHandler(notice::NoticeCache& notice, const Options& opts, const ExchangePtr& exchange) {
  if (!opts.AllowDiscovery) {
    exchange->Reply(EmptyResponse(Status::unauthorized));
    return;
  }
  // The reply may come from the notice worker thread; the exchange posts it
  // back to the connection (and drops it if the write timeout closed it).
  notice.GetAppNoticeAsync([exchange](notice::AppNotice n) {
    exchange->Reply(MakeResponse(Status::ok, "application/json", notice::EncodeAppNotice(n)));
  });
}

Response AssetsResponse(std::string_view imgName) {
  auto image = notice::OpenImage(imgName);
  if (!image) return NotFound();
  Response res{Status::ok, 11};
  res.set(bhttp::field::content_disposition, "attachment; filename=" + image->path);
  res.set(bhttp::field::content_type, image->contentType);
  res.body().assign(std::move(image->body));
  return res;
}

void PostMessageHandler(SignallingCore& core, const RouteVars& vars, std::string_view body,
                        const ExchangePtr& exchange) {
  const std::string* id = vars.Get("id");
  const std::string* token = vars.Get("token");
  // The id is checked before the token, so a request lacking both gets 400, not 401.
  if (id == nullptr || id->empty())
    return exchange->Reply(PlainTextError(Status::bad_request, "Missing client id"));
  if (token == nullptr) return exchange->Reply(Unauthorized());
  auto decoded = models::Decode(body);
  models::MessagePtr message;
  if (decoded) {
    models::Message built = std::move(decoded.value());
    // The sender is the route's id, whatever the body says.
    built.Src = *id;
    // Src has to be set before this point, since the shared message is const. After a failed
    // decode `message` stays null.
    message = std::make_shared<const models::Message>(std::move(built));
  }
  // An undecodable body still learns first whether the id exists; only a
  // decoded message is handled.
  core.Post(*id, *token, message,
            [exchange, id = *id, decodable = bool(message)](ISharedRealm::Submitted outcome) {
              switch (outcome) {
                case ISharedRealm::Submitted::Unknown:
                  return exchange->Reply(
                      PlainTextError(Status::not_found, "Client " + id + " not found"));
                case ISharedRealm::Submitted::Unauthorized:
                  return exchange->Reply(Unauthorized());
                case ISharedRealm::Submitted::Sent:
                  // With a null message, Sent means only that the id and token passed. A broken
                  // body thus gives 404 for an unknown id, 401 for a wrong token and 500 here.
                  if (!decodable)
                    return exchange->Reply(
                        PlainTextError(Status::internal_server_error, "Failed to decode message"));
                  return exchange->Reply(EmptyResponse(Status::ok));
              }
            });
}

}  // namespace vantri::http
