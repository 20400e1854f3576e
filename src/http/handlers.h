#pragma once
// The request handlers behind the routes. Each builds its reply from the
// signalling core, the options and the transport-free content sources; one
// handler serves a route whether this node is the whole realm or one node of
// a cluster, as the core answers for both. None keeps state of its own.
// Thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/options.h"
#include "http/auth.h"
#include "http/handler.h"
#include "notice/notice_cache.h"
#include "signalling/realm.h"
#include "signalling/relay_metrics.h"
#include "signalling/shared_realm.h"
#include "signalling/signalling_core.h"

namespace vantri::http {

// GET /{key}/id: a fresh id proposal, not reserved.
Response IdResponse(Realm& realm);

// GET /{key}/peers: the registered ids (every node's) as a compact JSON array.
void PeersHandler(SignallingCore& core, const Options& opts, const ExchangePtr& exchange);

// GET /{key}/names: {"id":"name",…} for the registered clients that have a name.
void NamesHandler(SignallingCore& core, const Options& opts, const ExchangePtr& exchange);

// POST /{key}/{id}/{token}/name with {"name":"…"}, after the key check: sets
// the display name of the client registered under id with that token, on
// whichever node. 204; 401 for an id that is not registered under that
// token; 400 with the reason for a body or name that cannot be used.
void SetNameHandler(SignallingCore& core, const RouteVars& vars, std::string_view body,
                    const ExchangePtr& exchange);

// GET /{key}/addresses: the page's addresses for other devices of the
// network, as a compact JSON array of URLs ("http://192.168.1.5:9000/").
Response PageAddressesResponse(const std::vector<std::string>& urls);

// GET /{key}/config: the notice as JSON, answered when the notice cache has it.
void ConfigHandler(notice::NoticeCache& notice, const Options& opts, const ExchangePtr& exchange);

// GET /public/images/{img_name}: the stored image as an attachment, or 404.
Response AssetsResponse(std::string_view imgName);

// POST /{key}/{id}/{token}/offer|candidate|answer|leave, after the key check:
// the body handled as a message from the client `id` (on whichever node
// holds it). 200; 400 without an id; 404 for an id nobody holds; 500 for a
// body that does not decode.
void PostMessageHandler(SignallingCore& core, const RouteVars& vars, std::string_view body,
                        const ExchangePtr& exchange);

// GET / and /static…: a file of the embedded web app, or 404. `rangeHeader`
// is the Range header when the request had one.
Response FileResponse(std::string_view path, std::optional<std::string_view> rangeHeader);

// POST /worker/share that no service worker took (a first visit, a plain-http page,
// a worker the browser dropped): what another app shared into the installed
// page cannot be kept here, so a 303 sends the browser on to the page, whose
// `share=unavailable` says that sharing needs the page's worker. `pathPrefix`
// is the Path option.
Response ShareWithoutWorkerResponse(std::string_view pathPrefix);

// The 400 of a refused WebSocket handshake.
Response UpgradeRefused();

// GET /metrics (with the Metrics option): the counters in the Prometheus
// text format, this node's and, on a cluster, the cluster's.
Response MetricsResponse(Realm& realm, const RelayMetrics& metrics, const ISharedRealm& shared);

// 404 "404 page not found".
Response NotFound();

}  // namespace vantri::http
