/*
 * Runs a small HTTP server on a loopback port that answers each path as a test has set it up and
 * counts the requests. Its own thread takes a connection through accept, serve and respond, one
 * request per connection. The test's thread changes routes and reads counters at the same time, so
 * both maps are guarded by one mutex. Routes can be set or replaced while the server runs and
 * apply from the next lookup.
 */
#include "image_http_server.h"

#include <boost/asio.hpp>

#include <thread>

namespace vantri::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The defaults form the answer for a path without a route: a default Route is a 404.
struct Route {
  enum Kind { kServe, kNotFound, kRedirect, kStall } kind = kNotFound;
  int status = 404;
  std::string body;
  std::string contentType;
  std::string location;
};

// Supplies only the phrase of the status line; the number is taken from the route.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    default:
      return "Not Found";
  }
}

}  // namespace

// mu guards routes and hits. stalled needs no lock, because only the server's thread adds to it
// and that thread is joined before Impl is destroyed.
struct ImageHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  mutable std::mutex mu;
  std::map<std::string, Route> routes;
  std::map<std::string, int> hits;
  std::vector<std::shared_ptr<tcp::socket>> stalled;  // held open until shutdown

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec) return;  // acceptor closed
      serve(std::make_shared<tcp::socket>(std::move(socket)));
      // Each accept starts the next one, which also keeps run() supplied with work. After an error
      // the chain ends.
      accept();
    });
  }

  void serve(std::shared_ptr<tcp::socket> socket) {
    // The limit bounds the request head: if no blank line turns up within 64 KiB, the read fails
    // and the connection is dropped when its last owner goes.
    auto buf = std::make_shared<asio::streambuf>(64 * 1024);
    asio::async_read_until(*socket, *buf, "\r\n\r\n",
                           [this, socket, buf](boost::system::error_code ec, size_t) {
                             if (ec) return;
                             // Only the first two words are used. The method is not looked at, so
                             // any method gets the same answer for a target.
                             std::istream in(buf.get());
                             std::string method, target;
                             in >> method >> target;
                             respond(socket, target);
                           });
  }

  void respond(const std::shared_ptr<tcp::socket>& socket, const std::string& target) {
    Route route;
    {
      std::lock_guard lock(mu);
      // Counted before the route is looked up, so stalled and unknown targets count as well. The
      // key is the raw target: "/a" and "/a?x=1" have separate counters and routes.
      ++hits[target];
      auto it = routes.find(target);
      // Copied so that the reply can be built without the lock, even if the test replaces the
      // route meanwhile.
      if (it != routes.end()) route = it->second;
    }
    if (route.kind == Route::kStall) {
      // Holding the socket keeps the connection open without an answer; letting go of it here
      // would close it.
      stalled.push_back(socket);
      return;
    }
    // Redirects carry this 10-byte text as their body too, and Content-Length is computed to
    // match.
    std::string body = route.kind == Route::kServe ? route.body : std::string("not found\n");
    auto reply = std::make_shared<std::string>();
    *reply += "HTTP/1.1 " + std::to_string(route.status) + " " + reason(route.status) + "\r\n";
    if (route.kind == Route::kRedirect) *reply += "Location: " + route.location + "\r\n";
    if (route.kind == Route::kServe) *reply += "Content-Type: " + route.contentType + "\r\n";
    *reply += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    *reply += body;
    asio::async_write(*socket, asio::buffer(*reply),
                      [socket, reply](boost::system::error_code, size_t) {
                        boost::system::error_code ignored;
                        socket->shutdown(tcp::socket::shutdown_both, ignored);
                      });
  }
};

// Port 0 asks for a free port, which is settled before the constructor returns, so Port and Url
// work at once. The first accept is queued before the thread starts; with nothing pending, run()
// would return immediately.
ImageHttpServer::ImageHttpServer() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

ImageHttpServer::~ImageHttpServer() {
  // Makes run() return despite the pending accept. The join has to come before impl_ is destroyed,
  // since the thread uses it.
  impl_->io.stop();
  impl_->thread.join();
}

// Replaces an earlier route for the path but leaves its hit count as it is.
void ImageHttpServer::Serve(const std::string& path, std::string body, std::string contentType) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = Route{Route::kServe, 200, std::move(body), std::move(contentType), {}};
}

void ImageHttpServer::NotFound(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = Route{Route::kNotFound, 404, {}, {}, {}};
}

void ImageHttpServer::Redirect(const std::string& path, const std::string& location, int status) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[path] = Route{Route::kRedirect, status, {}, {}, location};
}

void ImageHttpServer::Stall(const std::string& path) {
  std::lock_guard lock(impl_->mu);
  // The status 0 is not sent, as respond returns before building a reply.
  impl_->routes[path] = Route{Route::kStall, 0, {}, {}, {}};
}

uint16_t ImageHttpServer::Port() const { return impl_->acceptor.local_endpoint().port(); }

// The path is appended as given, so it needs its leading slash, just like the route it should
// match.
std::string ImageHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(Port()) + path;
}

int ImageHttpServer::Hits(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  // Uses find so that asking about a path that was not requested gives 0 without adding an entry.
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

std::string TinyPng() {
  static const unsigned char kBytes[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
      0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF, 0x89, 0x99,
      0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  // The length is passed because the data contains zero bytes; read as a C string it would stop
  // after 8 bytes.
  return std::string(reinterpret_cast<const char*>(kBytes), sizeof kBytes);
}

std::string TinyJpeg() {
  // SOI, a JFIF APP0 segment and EOI: enough for sniffing and byte checks.
  static const unsigned char kBytes[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46,
                                         0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00, 0x01,
                                         0x00, 0x01, 0x00, 0x00, 0xFF, 0xD9};
  // Here too the length is needed, as the fifth byte is already zero.
  return std::string(reinterpret_cast<const char*>(kBytes), sizeof kBytes);
}

}  // namespace vantri::testing
