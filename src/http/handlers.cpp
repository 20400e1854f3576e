#include "http/handlers.h"

#include <boost/beast/http/field.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "models/message.h"
#include "notice/image_store.h"
#include "signalling/display_name.h"

namespace vantri::http {

namespace bhttp = boost::beast::http;

Response NotFound() { return PlainTextError(Status::not_found, "404 page not found"); }

Response UpgradeRefused() {
  Response res = PlainTextError(Status::bad_request, "Bad Request");
  res.set("Sec-Websocket-Version", "13");
  return res;
}

Response IdResponse(Realm& realm) {
  return MakeResponse(Status::ok, "text/html", realm.GenerateClientID());
}

Response PeersResponse(Realm& realm, const Options& opts) {
  if (!opts.AllowDiscovery) return EmptyResponse(Status::unauthorized);
  std::string body = "[";
  bool first = true;
  for (const auto& id : realm.GetClientsIds()) {
    if (!first) body.push_back(',');
    first = false;
    models::AppendJsonString(body, id);
  }
  body.push_back(']');
  Response res = MakeResponse(Status::ok, "application/json", std::move(body));
  return res;
}

Response PageAddressesResponse(const std::vector<std::string>& urls) {
  std::string body = "[";
  for (const auto& url : urls) {
    if (body.size() > 1) body.push_back(',');
    models::AppendJsonString(body, url);
  }
  body.push_back(']');
  return MakeResponse(Status::ok, "application/json", std::move(body));
}

Response NamesResponse(Realm& realm, const Options& opts) {
  if (!opts.AllowDiscovery) return EmptyResponse(Status::unauthorized);
  std::string body = "{";
  bool first = true;
  for (const auto& [id, name] : realm.GetClientNames()) {
    if (!first) body.push_back(',');
    first = false;
    models::AppendJsonString(body, id);
    body.push_back(':');
    models::AppendJsonString(body, name);
  }
  body.push_back('}');
  return MakeResponse(Status::ok, "application/json", std::move(body));
}

Response SetNameResponse(Realm& realm, const RouteVars& vars, std::string_view body) {
  const std::string* id = vars.Get("id");
  const std::string* token = vars.Get("token");
  // Checked again on the record itself: the id may have changed hands since
  // the key and token check.
  ClientPtr client = id && token ? realm.GetClientByID(*id) : nullptr;
  if (!client || client->GetToken() != *token) return Unauthorized();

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
  if (!normalized) return PlainTextError(Status::bad_request, normalized.error());
  client->SetName(std::move(normalized.value()));
  return EmptyResponse(Status::no_content);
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
  handler.Handle(client, std::make_shared<const models::Message>(std::move(message)));
  return EmptyResponse(Status::ok);
}

}  // namespace vantri::http
