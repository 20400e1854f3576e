#pragma once
// The transport under an upgraded socket: a tcp_stream that, while the
// handshake response is written, removes the "Server" header that the
// WebSocket layer always adds, so the 101 carries only the handshake's own
// headers. Everything else passes straight through.
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace vantri::ws {

class UpgradeStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using next_layer_type = boost::beast::tcp_stream;

  explicit UpgradeStream(boost::beast::tcp_stream&& stream) : next_(std::move(stream)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // The next write is the handshake response.
  void FilterNextWrite() { filterNext_ = true; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (!filterNext_) return next_.async_write_some(buffers, std::forward<Token>(token));
    filterNext_ = false;
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          const std::size_t original = boost::asio::buffer_size(b);
          auto text = std::make_shared<std::string>(boost::beast::buffers_to_string(b));
          StripServerHeader(*text);
          auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          boost::asio::async_write(next_, boost::asio::buffer(*text),
                                   boost::asio::bind_executor(
                                       ex, [text, original, handler = std::move(handler)](
                                               boost::system::error_code ec, std::size_t) mutable {
                                         std::move(handler)(ec, ec ? std::size_t{0} : original);
                                       }));
        },
        token, buffers);
  }

  // Removes a "Server:" header line from a serialised response head.
  static void StripServerHeader(std::string& head) {
    std::size_t end = head.find("\r\n\r\n");
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < end) {
      std::size_t next = head.find("\r\n", pos + 2);
      if (next == std::string::npos) break;
      std::string_view line(head.data() + pos + 2, next - pos - 2);
      if (line.size() >= 7 && (line.substr(0, 7) == "Server:" || line.substr(0, 7) == "server:")) {
        head.erase(pos + 2, next - pos);
        end = head.find("\r\n\r\n");
        continue;
      }
      pos = next;
    }
  }

 private:
  boost::beast::tcp_stream next_;
  bool filterNext_ = false;
};

// The WebSocket layer's close of the transport goes to the tcp_stream.
inline void teardown(boost::beast::role_type role, UpgradeStream& stream,
                     boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer().socket(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, UpgradeStream& stream,
                    TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer().socket(), std::forward<TeardownHandler>(handler));
}

}  // namespace vantri::ws
