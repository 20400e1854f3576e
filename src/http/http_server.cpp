#include "http/http_server.h"

#include <algorithm>
#include <future>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/field.hpp>

#include "http/handlers.h"
#include "http/http_session.h"
#include "http/lane_handlers.h"
#include "http/path_clean.h"
#include "util/memory.h"

namespace vantri::http {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = net::ip::tcp;

namespace {

// A receiver's request for a part is answered before its connection would be
// closed for a late reply.
static_assert(lane::kTakeWait < kWriteTimeout);

// How long Stop waits for the replies still being written.
constexpr std::chrono::milliseconds kStopGrace{1000};

// Lanes idle for less than this would end between two parts of a slow page.
constexpr int64_t kShortestLaneTimeout = 1000;

// Fits a system message into the middle of an error line: "Address already in use" becomes
// "address already in use".
std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

HTTPServer::HTTPServer(SignallingCore& core, Auth& auth, ws::WebSocketServer& wss,
                       const Options& opts, net::io_context& ioc, notice::NoticeCache& notice)
    : opts_(opts),
      core_(core),
      log_(createLogger(opts)),
      lanes_(ioc, std::max(opts.LaneTimeout, kShortestLaneTimeout), kMaxBodyBytes),
      router_(opts.Path),
      auth_(auth),
      wss_(wss),
      notice_(notice),
      ioc_(ioc) {
  // A client that leaves the realm, for whatever reason, ends its lanes.
  core_.OnLeft([this](const ClientPtr& client) { lanes_.EndLanesOf(client); });
}

HTTPServer::~HTTPServer() = default;

std::optional<std::string> HTTPServer::registerHandlers() {
  log_.Logf(LogLevel::Debug, "Path prefix: %s", opts_.Path.c_str());
  // Tried in this order; the first route that matches answers.
  router_.Get("/", [](const Request& r, const ExchangePtr& ex) {
    ex->Reply(FileResponse(r.path, std::nullopt));
  });
  // The installed app's share target, which the page's service worker takes
  // where it can.
  router_.Post("/worker/share", [this](const Request&, const ExchangePtr& ex) {
    ex->Reply(ShareWithoutWorkerResponse(opts_.Path));
  });
  router_.Get("/{key}/id", [this](const Request&, const ExchangePtr& ex) {
    ex->Reply(IdResponse(core_.realm()));
  });
  router_.Get("/{key}/peers", auth_.HTTPHandler([this](const Request&, const ExchangePtr& ex) {
    PeersHandler(core_, opts_, ex);
  }));
  router_.Get("/" + opts_.Key, auth_.WSHandler([this](const Request& r, const ExchangePtr& ex) {
    if (auto reason = ws::WebSocketServer::CheckUpgrade(r.msg)) {
      wss_.LogUpgradeError(*reason);
      ex->Reply(UpgradeRefused());
      return;
    }
    ws::SocketParams params{QueryValue(r.rawQuery, "id"), QueryValue(r.rawQuery, "token"),
                            QueryValue(r.rawQuery, "key")};
    ex->Upgrade(
        [this, params = std::move(params)](transport::Stream&& stream, RawRequest&& req) mutable {
          wss_.Accept(std::move(stream), std::move(req), std::move(params));
        });
  }));
  router_.Get("/{key}/config", auth_.HTTPHandler([this](const Request&, const ExchangePtr& ex) {
    ConfigHandler(notice_, opts_, ex);
  }));
  router_.Get("/public/images/{img_name}",
              auth_.HTTPHandler([](const Request& r, const ExchangePtr& ex) {
                const std::string* name = r.vars.Get("img_name");
                ex->Reply(AssetsResponse(name ? *name : std::string()));
              }));
  router_.GetPrefix("/static", [](const Request& r, const ExchangePtr& ex) {
    std::optional<std::string_view> range;
    if (auto it = r.msg.find(bhttp::field::range); it != r.msg.end()) range = it->value();
    ex->Reply(FileResponse(r.path, range));
  });
  // The last segment only names the route: the message's own type decides.
  const Handler postMessage = auth_.HTTPHandler([this](const Request& r, const ExchangePtr& ex) {
    PostMessageHandler(core_, r.vars, r.msg.body(), ex);
  });
  for (const char* name : {"offer", "candidate", "answer", "leave"}) {
    router_.Post(std::string("/{key}/{id}/{token}/") + name, postMessage);
  }
  router_.Get("/{key}/names", auth_.HTTPHandler([this](const Request&, const ExchangePtr& ex) {
    NamesHandler(core_, opts_, ex);
  }));
  router_.Post("/{key}/{id}/{token}/name",
               auth_.HTTPHandler([this](const Request& r, const ExchangePtr& ex) {
                 SetNameHandler(core_, r.vars, r.msg.body(), ex);
               }));
  router_.Get("/{key}/addresses", auth_.HTTPHandler([this](const Request&, const ExchangePtr& ex) {
    // Asked again on each request, as addresses change; a page opened on
    // this machine itself learns where other devices open it.
    std::vector<std::string> urls;
    for (const auto& open :
         console::SelectOpenUrls(Listening(), console::ListInterfaceAddresses())) {
      if (!open.thisMachineOnly) urls.push_back(open.url);
    }
    ex->Reply(PageAddressesResponse(urls));
  }));
  // Parts move only between two clients of this node, whatever the cluster.
  const std::string lane = "/{key}/{id}/{token}/lane";
  router_.Post(lane, auth_.HTTPHandler([this](const Request& r, const ExchangePtr& ex) {
    LaneOpenHandler(core_.realm(), lanes_, r, ex);
  }));
  // Before the part routes, whose {index} would take "end".
  router_.Post(lane + "/{lane}/end",
               auth_.HTTPHandler([this](const Request& r, const ExchangePtr& ex) {
                 LaneEndHandler(core_.realm(), lanes_, r, ex);
               }));
  router_.Post(lane + "/{lane}/{index}",
               auth_.HTTPHandler([this](const Request& r, const ExchangePtr& ex) {
                 LanePutHandler(core_.realm(), lanes_, r, ex);
               }));
  router_.Get(lane + "/{lane}/{index}",
              auth_.HTTPHandler([this](const Request& r, const ExchangePtr& ex) {
                LaneTakeHandler(core_.realm(), lanes_, r, ex);
              }));
  if (const RelayMetrics* metrics = core_.metrics()) {
    router_.Get("/metrics", [this, metrics](const Request&, const ExchangePtr& ex) {
      ex->Reply(MetricsResponse(core_.realm(), *metrics, core_.shared()));
    });
  }
  return router_.error();
}

void HTTPServer::Route(const RawRequest& req, const ExchangePtr& exchange) {
  auto target = ParseTarget(req.target());
  if (!target) {
    exchange->Reply(PlainTextError(Status::bad_request, "400 Bad Request"));
    return;
  }
  std::string clean = CleanPath(target->path);
  if (clean != target->path) {
    Response res = EmptyResponse(Status::moved_permanently);
    res.set(bhttp::field::location, RedirectLocation(clean, target->rawQuery));
    exchange->Reply(std::move(res));
    return;
  }
  auto match = router_.Find(req.method_string(), target->path);
  switch (match.kind) {
    case MatchKind::NotFound:
      exchange->Reply(NotFound());
      return;
    case MatchKind::MethodNotAllowed:
      exchange->Reply(EmptyResponse(Status::method_not_allowed));
      return;
    case MatchKind::Matched:
      break;
  }
  Request request{req, target->path, target->rawQuery, match.vars};
  (*match.handler)(request, exchange);
}

console::ListeningOn HTTPServer::Listening() const {
  console::ListeningOn listening;
  listening.scheme = tls_ ? "https" : "http";
  listening.address = local_.address();
  listening.dualStack = dualStack_;
  listening.port = local_.port();
  return listening;
}

std::optional<std::string> HTTPServer::Start() {
  // The handler table is filled before a socket exists, so no request can read it while it
  // changes.
  if (auto err = registerHandlers()) return err;

  auto tlsRequested = transport::TlsRequested(opts_);
  if (!tlsRequested) return tlsRequested.error();
  // When TLS is not requested tls_ stays empty, and acceptWaiting then builds plain streams.
  if (tlsRequested.value()) {
    auto tls = transport::LoadTlsContext(opts_.TLSCert, opts_.TLSKey);
    if (!tls) return tls.error();
    tls_ = std::move(tls.value());
  }

  const std::string address = opts_.Host + ":" + std::to_string(opts_.Port);
  // Must come before the casts to unsigned short below, where 70000 would silently turn into 4464.
  // Port 0 passes and lets the system choose a free port.
  if (opts_.Port < 0 || opts_.Port > 65535)
    return "listen tcp: address " + address + ": invalid port";
  std::string host = opts_.Host;
  // An IPv6 address needs brackets: "[::1]" is reduced to "::1" for parsing, while a bare "::1" is
  // refused because its colons cannot be told from the one before the port.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return "listen tcp: address " + address + ": too many colons in address";
  }

  tcp::endpoint endpoint;
  bool dualStack = false;
  error_code ec;
  // An empty host means all addresses: one IPv6 socket that is also asked to take IPv4
  // connections.
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(opts_.Port));
    dualStack = true;
  } else {
    // A literal address is used directly. Anything else is looked up, which blocks the caller, and
    // only the first result is bound.
    auto ip = net::ip::make_address(host, ec);
    if (!ec) {
      endpoint = tcp::endpoint(ip, static_cast<unsigned short>(opts_.Port));
    } else {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(host, std::to_string(opts_.Port),
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec || results.empty()) {
        return "listen tcp: lookup " + host + ": " + LowerFirst(ec ? ec.message() : "no such host");
      }
      endpoint = results.begin()->endpoint();
    }
  }

  // The acceptor gets its own strand; the accept loop, the retry timer and the close in Stop all
  // run there and so never touch it at the same time.
  auto acceptor = std::make_unique<tcp::acceptor>(net::make_strand(ioc_));
  // `ec` is captured by reference, so each call reports the latest error, as in "listen tcp :9000:
  // bind: address already in use".
  auto fail = [&](const char* step) {
    return "listen tcp " + address + ": " + step + ": " + LowerFirst(ec.message());
  };
  acceptor->open(endpoint.protocol(), ec);
  if (ec && dualStack) {
    // No IPv6 on this machine: every IPv4 address instead.
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(opts_.Port));
    dualStack = false;
    acceptor->open(endpoint.protocol(), ec);
  }
  if (ec) return fail("socket");
  // Has to precede bind, since systems such as Linux refuse the change afterwards. The setting
  // that took effect is read back below.
  if (dualStack) acceptor->set_option(net::ip::v6_only(false), ec);
  // On POSIX systems this lets a restarted server bind while old connections of the port are still
  // in TIME_WAIT.
  acceptor->set_option(net::socket_base::reuse_address(true), ec);
  acceptor->bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  // acceptWaiting calls accept until it would block; on a blocking acceptor that last call would
  // hold the strand until another client came.
  acceptor->non_blocking(true, ec);
  if (ec) return fail("listen");
  // With port 0 the real port is known only from here on.
  local_ = acceptor->local_endpoint(ec);
  if (local_.address().is_v6()) {
    // Set above for an empty Host; "[::]" keeps the system's default (bindv6only).
    net::ip::v6_only v6Only;
    acceptor->get_option(v6Only, ec);
    dualStack_ = !ec && !v6Only.value();
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stop may have run before this point. The acceptor is then still local and closes when it
    // goes out of scope.
    if (stopped_) return std::string("http: Server closed");
    acceptor_ = std::move(acceptor);
  }
  // Posted rather than called, so that the first accept runs on the strand like the later ones.
  net::post(acceptor_->get_executor(), [this] { accept(); });
  return std::nullopt;
}

// Waits for the listener to be readable, then takes the waiting connections
// itself instead of through async_accept, so that the reactor's state for each
// new socket is made where SeparateLongLivedAllocations can apply.
void HTTPServer::accept() {
  acceptor_->async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    // Closing the acceptor cancels this wait, which is how Stop ends the loop.
    if (ec == net::error::operation_aborted || !acceptor_->is_open()) return;
    if (!ec) ec = acceptWaiting();
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      auto timer = std::make_shared<net::steady_timer>(acceptor_->get_executor(),
                                                       std::chrono::milliseconds(10));
      // The handler holds the timer, as destroying it would cancel the wait. The acceptor may be
      // closed during the pause, hence the second check.
      timer->async_wait([this, timer](error_code) {
        if (acceptor_->is_open()) accept();
      });
      return;
    }
    accept();
  });
}

// Returns no error both when the queue is empty and when the bound is reached; accept then waits
// again and is woken at once if clients remain. With 100 waiting, one turn takes 64 and the next
// 36.
error_code HTTPServer::acceptWaiting() {
  // A bound on one turn, so a stream of connections cannot hold the strand.
  constexpr int kMostPerTurn = 64;
  for (int taken = 0; taken < kMostPerTurn; ++taken) {
    // A strand per connection lets sessions run in parallel while the handlers of one session stay
    // in sequence.
    transport::Stream::Tcp::socket_type socket(net::make_strand(ioc_));
    error_code ec;
    {
      // The reactor keeps this state after the socket closes, for reuse.
      util::SeparateLongLivedAllocations longLived;
      acceptor_->accept(socket, ec);
    }
    if (ec == net::error::would_block || ec == net::error::try_again) return {};
    // The client gave up while it waited; the next one may not have.
    if (ec == net::error::connection_aborted) continue;
    if (ec) return ec;
    transport::Stream::Tcp tcp(std::move(socket));
    auto session = std::make_shared<HttpSession>(
        tls_ ? transport::Stream(std::move(tcp), tls_->ssl()) : transport::Stream(std::move(tcp)),
        *this);
    // Tracked before it runs, so that Stop can find a session from its first read on.
    Track(session);
    session->Run();
  }
  return {};
}

std::optional<std::string> HTTPServer::Stop() {
  // Lanes end first, so their waiting requests are answered 410 rather than
  // only cut off (a reply still being written as its connection closes is lost).
  lanes_.Stop();
  std::vector<std::weak_ptr<HttpSession>> sessions;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    for (auto& [ptr, weak] : sessions_) sessions.push_back(weak);
  }
  if (acceptor_) {
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    net::post(acceptor_->get_executor(), [this, closed] {
      error_code ignored;
      acceptor_->close(ignored);
      closed->set_value();
    });
    done.wait_for(std::chrono::seconds(2));
  }
  for (auto& weak : sessions) {
    if (auto session = weak.lock()) session->Close();
  }
  // Replies on their way (the lanes' 410s) are written before the process
  // may end; a client too slow to read them is not waited for long.
  std::unique_lock<std::mutex> lock(mutex_);
  sessionsGone_.wait_for(lock, kStopGrace, [this] { return sessions_.empty(); });
  return std::nullopt;
}

void HTTPServer::Track(const std::shared_ptr<HttpSession>& session) {
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped = stopped_;
    // The table holds weak pointers and so does not keep a session alive.
    if (!stopped) sessions_[session.get()] = session;
  }
  if (stopped) session->Close();
}

void HTTPServer::Untrack(const HttpSession* session) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(session);
  if (stopped_ && sessions_.empty()) sessionsGone_.notify_all();
}

}  // namespace vantri::http
