#include "http/handlers.h"

#include <boost/beast/http/field.hpp>

#include "models/message.h"
#include "notice/image_store.h"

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
