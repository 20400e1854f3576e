#pragma once
// The lane routes, after the key check: they name the requesting client and
// the lane, then hand over to the relay, which answers (at once or when a
// part moves). `{id}` must be a client registered on this node under
// `{token}` (else 401): lanes only join two clients of the same node.
// Thread-safe.
#include "http/handler.h"
#include "lane/lane_relay.h"
#include "signalling/realm.h"

namespace vantri::http {

// POST /{key}/{id}/{token}/lane with {"to":"<receiver id>"}: 400 for another
// body; 404 {"refused":"receiver-not-here"} when the receiver is not a client
// of this node, or is the sender itself.
void LaneOpenHandler(Realm& realm, lane::LaneRelay& lanes, const Request& request,
                     const ExchangePtr& exchange);
// POST /{key}/{id}/{token}/lane/{lane}/{index} with one part as the body:
// 400 for an index that is not a decimal 0..4294967295 or an empty body.
void LanePutHandler(Realm& realm, lane::LaneRelay& lanes, const Request& request,
                    const ExchangePtr& exchange);
// GET /{key}/{id}/{token}/lane/{lane}/{index}: 400 for a bad index.
void LaneTakeHandler(Realm& realm, lane::LaneRelay& lanes, const Request& request,
                     const ExchangePtr& exchange);
// POST /{key}/{id}/{token}/lane/{lane}/end.
void LaneEndHandler(Realm& realm, lane::LaneRelay& lanes, const Request& request,
                    const ExchangePtr& exchange);

}  // namespace vantri::http
