#pragma once
// A server connection's byte stream: plain TCP, or TLS over TCP, chosen once
// when the connection is accepted. The HTTP and WebSocket sessions read and
// write through it without knowing which: the choice costs one branch per
// operation, with no allocation and no virtual call. Timeouts and closing act
// on the TCP stream beneath (`next_layer()`, which beast::get_lowest_layer
// also finds), under TLS as well. Like the streams it holds, it is used from
// the connection's strand only.
#include <cstddef>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vantri::transport {

template <class Executor>
class BasicStream {
 public:
  using Tcp = boost::beast::basic_stream<boost::asio::ip::tcp, Executor>;
  using Tls = boost::beast::ssl_stream<Tcp>;
  using executor_type = typename Tcp::executor_type;
  using next_layer_type = Tcp;

  // A plain connection.
  explicit BasicStream(Tcp&& tcp) : stream_(std::in_place_type<Tcp>, std::move(tcp)) {}
  // A TLS connection with the server's settings; it must shake hands first.
  BasicStream(Tcp&& tcp, boost::asio::ssl::context& tls)
      : stream_(std::in_place_type<Tls>, std::move(tcp), tls) {}

  bool IsTls() const { return std::holds_alternative<Tls>(stream_); }

  // The TCP stream beneath, plain or not.
  Tcp& next_layer() noexcept {
    if (Tls* tls = std::get_if<Tls>(&stream_)) return tls->next_layer();
    return std::get<Tcp>(stream_);
  }
  executor_type get_executor() noexcept { return next_layer().get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (Tls* tls = std::get_if<Tls>(&stream_)) {
            tls->async_read_some(b, std::move(handler));
          } else {
            std::get<Tcp>(stream_).async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (Tls* tls = std::get_if<Tls>(&stream_)) {
            tls->async_write_some(b, std::move(handler));
          } else {
            std::get<Tcp>(stream_).async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // The TLS handshake (the server's side, or a test client's). Only for a
  // TLS connection.
  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type side, Token&& token) {
    return std::get<Tls>(stream_).async_handshake(side, std::forward<Token>(token));
  }

  // Sends close_notify and waits for the client's, or for its close. Only for
  // a TLS connection.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return std::get<Tls>(stream_).async_shutdown(std::forward<Token>(token));
  }

  // The WebSocket layer's close of the transport: close_notify first under TLS.
  friend void teardown(boost::beast::role_type role, BasicStream& stream,
                       boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    if (Tls* tls = std::get_if<Tls>(&stream.stream_)) {
      teardown(role, *tls, ec);
    } else {
      teardown(role, std::get<Tcp>(stream.stream_).socket(), ec);
    }
  }

  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, BasicStream& stream,
                             TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    if (Tls* tls = std::get_if<Tls>(&stream.stream_)) {
      // The close frames decided how the WebSocket ended; how the TLS
      // shutdown after them goes (the client sends more data, resets, or
      // never answers its close_notify) must not replace that outcome, or
      // a close with 1009 would read as a broken connection.
      auto executor = boost::asio::get_associated_executor(handler, stream.get_executor());
      async_teardown(
          role, *tls,
          boost::asio::bind_executor(executor, [handler = std::forward<TeardownHandler>(handler)](
                                                   boost::system::error_code) mutable {
            std::move(handler)(boost::system::error_code{});
          }));
    } else {
      async_teardown(role, std::get<Tcp>(stream.stream_).socket(),
                     std::forward<TeardownHandler>(handler));
    }
  }

 private:
  std::variant<Tcp, Tls> stream_;
};

// A server connection: its executor is the connection's strand as a concrete
// type. Every asynchronous operation copies the stream's executor (work
// guards, the handler's binding), and a type-erased executor makes each copy
// and each dispatch an indirect call.
using Stream = BasicStream<boost::asio::strand<boost::asio::io_context::executor_type>>;

// A client's connection (tests, the load generator), on any executor.
using ClientStream = BasicStream<boost::asio::any_io_executor>;

}  // namespace vantri::transport
