/*
 * Turns requests on the lane routes into calls on the relay. Each handler first settles who is
 * asking through Requester, so a caller that fails that check gets 401 before its index or body is
 * looked at. Malformed input is answered here with 400; once the relay is called it owns the
 * reply, and a handler may return while its exchange is still unanswered.
 */
#include "http/lane_handlers.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "http/auth.h"

namespace vantri::http {

namespace {

// The registered client that `{id}` and `{token}` name, or null. Checked on
// the record itself: unlike the other routes, an unregistered id is refused.
ClientPtr Requester(Realm& realm, const RouteVars& vars) {
  const std::string* id = vars.Get("id");
  const std::string* token = vars.Get("token");
  if (!id || !token) return nullptr;
  ClientPtr client = realm.GetClientByID(*id);
  // An unknown id and a wrong token both end as null, so the 401 does not tell which of the two
  // was wrong.
  if (!client || client->GetToken() != *token) return nullptr;
  return client;
}

// A part index in its plain decimal form ("0", "17"; no sign, no leading zero).
std::optional<uint32_t> ParseIndex(const std::string* text) {
  // Ten characters is the length of 4294967295, the largest index. The cap also keeps the number
  // at or below 9999999999, which fits the 64-bit `value`, so the range can be tested after
  // parsing: "4294967296" parses and is then refused.
  if (!text || text->empty() || text->size() > 10) return std::nullopt;
  if (text->size() > 1 && text->front() == '0') return std::nullopt;
  uint64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  // `ptr != end` refuses text with a tail, such as "12a", where from_chars stops after 12 and
  // reports no error.
  if (ec != std::errc() || ptr != end || value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

Response BadIndex() { return PlainTextError(Status::bad_request, "Bad part index"); }

const std::string& LaneId(const Request& request) {
  // Static because the function returns a reference, which must outlive the call.
  static const std::string none;
  const std::string* lane = request.vars.Get("lane");
  return lane ? *lane : none;
}

}  // namespace

void LaneOpenHandler(Realm& realm, lane::LaneRelay& lanes, const Request& request,
                     const ExchangePtr& exchange) {
  ClientPtr sender = Requester(realm, request.vars);
  if (!sender) return exchange->Reply(Unauthorized());
  boost::system::error_code ec;
  const boost::json::value body = boost::json::parse(request.msg.body(), ec);
  // `to` ends up null for a body that does not parse, one that is not an object and one without
  // the key, so a single test below covers them.
  const boost::json::value* to =
      !ec && body.is_object() ? body.as_object().if_contains("to") : nullptr;
  if (!to || !to->is_string()) {
    return exchange->Reply(
        PlainTextError(Status::bad_request, "Body must be a JSON object with a string \"to\""));
  }
  const std::string receiverId(to->as_string());
  ClientPtr receiver = receiverId == sender->GetID() ? nullptr : realm.GetClientByID(receiverId);
  if (!receiver) {
    return exchange->Reply(
        MakeResponse(Status::not_found, "application/json", "{\"refused\":\"receiver-not-here\"}"));
  }
  lanes.Open(sender, receiver, exchange);
}

void LanePutHandler(Realm& realm, lane::LaneRelay& lanes, const Request& request,
                    const ExchangePtr& exchange) {
  ClientPtr sender = Requester(realm, request.vars);
  if (!sender) return exchange->Reply(Unauthorized());
  const auto index = ParseIndex(request.vars.Get("index"));
  if (!index) return exchange->Reply(BadIndex());
  if (request.msg.body().empty()) {
    return exchange->Reply(PlainTextError(Status::bad_request, "Empty part"));
  }
  lanes.Put(sender, LaneId(request), *index, request.msg.body(), exchange);
}

void LaneTakeHandler(Realm& realm, lane::LaneRelay& lanes, const Request& request,
                     const ExchangePtr& exchange) {
  ClientPtr receiver = Requester(realm, request.vars);
  if (!receiver) return exchange->Reply(Unauthorized());
  const auto index = ParseIndex(request.vars.Get("index"));
  if (!index) return exchange->Reply(BadIndex());
  lanes.Take(receiver, LaneId(request), *index, exchange);
}

void LaneEndHandler(Realm& realm, lane::LaneRelay& lanes, const Request& request,
                    const ExchangePtr& exchange) {
  ClientPtr side = Requester(realm, request.vars);
  if (!side) return exchange->Reply(Unauthorized());
  lanes.End(side, LaneId(request), exchange);
}

}  // namespace vantri::http
