/*
 * Relays WebSocket messages between sockets that are matched by the ids in their request queries.
 * Forwarder accepts each connection on a strand of its own and hands it to a Session, which reads
 * the HTTP request, upgrades it, enters itself in the Registry, queues the greeting and then reads
 * in a loop. Each message read becomes a Frame, posted to the partner's strand, where the outbox
 * sends one frame at a time. Pending handlers own the session, so it is destroyed once none holds
 * it. The Registry is shared between strands and has its own mutex.
 */
#include "reference-forwarder/forwarder.h"

#include <csignal>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

namespace vantri::bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using net::ip::tcp;

class Session;

// Sockets by id. Looked up once per socket: a session caches its partner.
class Registry {
 public:
  void Add(const std::string& id, const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mutex_);
    sessions_[id] = s;
  }
  // The pointer guards a reused id: if a second socket registered "A" after the first, the first
  // one's late removal finds the second and leaves it. An expired entry is erased whoever asks.
  void Remove(const std::string& id, const Session* s) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    auto current = it->second.lock();
    if (!current || current.get() == s) sessions_.erase(it);
  }
  std::shared_ptr<Session> Find(const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second.lock();
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::weak_ptr<Session>> sessions_;
};

namespace {

struct Frame {
  // Never changed once built, so one buffer can sit in several outboxes at once, as the greeting
  // does.
  std::shared_ptr<const beast::flat_buffer> data;
  bool text = true;
};

std::shared_ptr<const beast::flat_buffer> MakeFrame(std::string_view text) {
  auto b = std::make_shared<beast::flat_buffer>();
  auto space = b->prepare(text.size());
  net::buffer_copy(space, net::buffer(text.data(), text.size()));
  b->commit(text.size());
  return b;
}

// The signalling server's greeting, byte for byte, so that a client cannot
// tell the two apart at registration.
const std::shared_ptr<const beast::flat_buffer>& OpenFrame() {
  static const auto frame = MakeFrame(
      "{\"type\":\"OPEN\",\"payload\":{\"type\":\"\",\"connectionId\":\"\"},\"src\":\"\"}\n");
  return frame;
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Registry> registry)
      : ws_(std::move(socket)), registry_(std::move(registry)) {}

  void Run() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    http::async_read(ws_.next_layer(), read_buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, size_t) { self->OnRequest(ec); });
  }

  // Any thread: queue a frame for this socket.
  void Deliver(Frame frame) {
    // Posting moves the work onto this socket's strand, so outbox_ and writing_ need no lock.
    // While a write is in progress the frame only queues, and OnWrite sends it later: a WebSocket
    // stream allows one write at a time.
    net::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->outbox_.push_back(std::move(frame));
      if (!self->writing_) self->DoWrite();
    });
  }

 private:
  void OnRequest(error_code ec) {
    if (ec) return;
    auto req = parser_->release();
    parser_.reset();
    auto url = boost::urls::parse_origin_form(req.target());
    if (url) {
      for (auto param : url->params()) {
        // The first non-empty value wins: "?id=A&id=B" gives A, and "?id=&id=B" gives B.
        if (param.key == "id" && id_.empty()) id_ = param.value;
        if (param.key == "partner" && partner_id_.empty()) partner_id_ = param.value;
      }
    }
    if (!websocket::is_upgrade(req) || id_.empty()) return RefuseRequest();
    ws_.next_layer().set_option(tcp::no_delay(true), ec);
    ws_.auto_fragment(false);
    ws_.read_message_max(1024 * 1024);
    ws_.async_accept(req, [self = shared_from_this()](error_code e) { self->OnAccept(e); });
  }

  void RefuseRequest() {
    // Static because the write finishes after this method has returned, and the bytes must outlive
    // it.
    static const std::string response =
        "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    net::async_write(ws_.next_layer(), net::buffer(response),
                     [self = shared_from_this()](error_code, size_t) {
                       error_code ignored;
                       self->ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
                     });
  }

  void OnAccept(error_code ec) {
    if (ec) return;
    read_buffer_ = {};  // whatever the HTTP parser left is not needed any more
    // From here on partners can deliver, but their posted frames wait until this handler ends, so
    // the greeting is still first in the outbox.
    registry_->Add(id_, shared_from_this());
    outbox_.push_back({OpenFrame(), true});
    DoWrite();
    DoRead();
  }

  void DoRead() {
    ws_.async_read(read_buffer_,
                   [self = shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(error_code ec) {
    if (ec) {
      registry_->Remove(id_, this);
      return;
    }
    // The buffer itself becomes the frame: no copy on the way through.
    Frame frame{std::make_shared<const beast::flat_buffer>(std::move(read_buffer_)),
                ws_.got_text()};
    read_buffer_ = {};
    // The cached pointer expires with the partner's session, and the next frame then looks the id
    // up again. Until a partner is found, each frame repeats the lookup.
    auto partner = partner_.lock();
    if (!partner && !partner_id_.empty()) {
      partner = registry_->Find(partner_id_);
      partner_ = partner;
    }
    if (partner) partner->Deliver(std::move(frame));
    DoRead();
  }

  void DoWrite() {
    writing_ = true;
    ws_.text(outbox_.front().text);
    // The front frame stays queued until OnWrite, since the write refers to its bytes; push_back
    // on a deque leaves existing elements in place.
    ws_.async_write(outbox_.front().data->data(),
                    [self = shared_from_this()](error_code ec, size_t) { self->OnWrite(ec); });
  }

  void OnWrite(error_code ec) {
    writing_ = false;
    if (ec) {
      outbox_.clear();
      return;
    }
    outbox_.pop_front();
    if (!outbox_.empty()) DoWrite();
  }

  websocket::stream<tcp::socket> ws_;
  // Shared, because sessions held by unfinished handlers are destroyed with the io_context, after
  // Forwarder has let go of its own pointer.
  std::shared_ptr<Registry> registry_;
  beast::flat_buffer read_buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::string id_;
  std::string partner_id_;
  std::weak_ptr<Session> partner_;
  std::deque<Frame> outbox_;
  bool writing_ = false;
};

// A thread count of 0 becomes 1. thread_count_ must stay declared before ioc_, which is built from
// it.
Forwarder::Forwarder(std::string host, unsigned short port, size_t threads)
    : host_(std::move(host)),
      port_(port),
      thread_count_(threads == 0 ? 1 : threads),
      ioc_(static_cast<int>(thread_count_)),
      acceptor_(ioc_),
      registry_(std::make_shared<Registry>()) {}

Forwarder::~Forwarder() { Stop(); }

Result<unsigned short> Forwarder::Start() {
  error_code ec;
  auto address = net::ip::make_address(host_, ec);
  if (ec) return Error{"bad host " + host_ + ": " + ec.message()};
  tcp::endpoint endpoint{address, port_};
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error{"listen on " + host_ + ":" + std::to_string(port_) + ": " + ec.message()};
  const unsigned short bound = acceptor_.local_endpoint().port();
  // Queued before the threads start: with nothing pending, run() would return at once and the
  // threads would end.
  Accept();
  for (size_t i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { ioc_.run(); });
  return bound;
}

void Forwarder::Accept() {
  acceptor_.async_accept(net::make_strand(ioc_), [this](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (!ec) std::make_shared<Session>(std::move(socket), registry_)->Run();
    // Out of descriptors and the like: keep accepting; the client retries.
    Accept();
  });
}

void Forwarder::Stop() {
  if (threads_.empty()) return;
  ioc_.stop();
  // Joined before the acceptor is closed, as running handlers still use it through the captured
  // this.
  for (auto& t : threads_) t.join();
  threads_.clear();
  error_code ignored;
  acceptor_.close(ignored);
}

void Forwarder::WaitForSignal() {
  // A separate context whose only work is this wait, so run() returns after the first signal.
  net::io_context signal_ioc;
  net::signal_set signals(signal_ioc, SIGINT, SIGTERM);
  signals.async_wait([](error_code, int) {});
  signal_ioc.run();
}

}  // namespace vantri::bench
