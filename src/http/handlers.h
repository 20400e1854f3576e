#pragma once
// The request handlers behind the routes. Each builds its reply from the
// realm, the options and the transport-free content sources; none keeps
// state of its own. Thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/options.h"
#include "http/auth.h"
#include "http/handler.h"
#include "notice/app_notice.h"
#include "signalling/cluster.h"
#include "signalling/message_handler.h"
#include "signalling/realm.h"
#include "signalling/relay_metrics.h"

namespace vantri::http {

// GET /{key}/id: a fresh id proposal, not reserved.
Response IdResponse(Realm& realm);

// GET /{key}/peers: the registered ids as a compact JSON array.
Response PeersResponse(Realm& realm, const Options& opts);
// The same for the ids of every node of a cluster (asked of `cluster`).
void ClusterPeersHandler(ICluster& cluster, const Options& opts, const ExchangePtr& exchange);

// GET /{key}/names: {"id":"name",…} for the registered clients that have a name.
Response NamesResponse(Realm& realm, const Options& opts);
void ClusterNamesHandler(ICluster& cluster, const Options& opts, const ExchangePtr& exchange);

// POST /{key}/{id}/{token}/name with {"name":"…"}, after the key check: sets
// the display name of the client registered under id with that token.
// 204; 401 for an id that is not registered under that token; 400 with the
// reason for a body or name that cannot be used.
Response SetNameResponse(Realm& realm, const RouteVars& vars, std::string_view body);
// The same for a client on any node of a cluster. A body that cannot be used
// is refused (400) before the id and token are checked.
void ClusterSetNameHandler(ICluster& cluster, const RouteVars& vars, std::string_view body,
                           const ExchangePtr& exchange);

// GET /{key}/addresses: the page's addresses for other devices of the
// network, as a compact JSON array of URLs ("http://192.168.1.5:9000/").
Response PageAddressesResponse(const std::vector<std::string>& urls);

// GET /{key}/config: the notice as JSON, answered when the notice source has it.
void ConfigHandler(notice::INoticeSource& notice, const Options& opts, const ExchangePtr& exchange);

// GET /public/images/{img_name}: the stored image as an attachment, or 404.
Response AssetsResponse(std::string_view imgName);

// POST /{key}/{id}/{token}/offer|candidate|answer|leave, after the key check.
// The same for an id that is not a client of this node: it may be one of
// another node, which then handles the message.
void ClusterPostMessageHandler(ICluster& cluster, const RouteVars& vars, std::string_view body,
                               const ExchangePtr& exchange);
Response PostMessageResponse(Realm& realm, IMessageHandler& handler, const RouteVars& vars,
                             std::string_view body);

// GET / and /static…: a file of the embedded web app, or 404. `rangeHeader`
// is the Range header when the request had one.
Response FileResponse(std::string_view path, std::optional<std::string_view> rangeHeader);

// The 400 of a refused WebSocket handshake.
Response UpgradeRefused();

// GET /metrics (with the Metrics option): the counters in the Prometheus
// text format, this node's and, on a cluster, the cluster's.
Response MetricsResponse(Realm& realm, const RelayMetrics& metrics, const ICluster* cluster);

// 404 "404 page not found".
Response NotFound();

}  // namespace vantri::http
