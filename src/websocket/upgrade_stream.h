#pragma once
// The transport under an upgraded socket, the connection's stream (plain or
// TLS) with two adjustments of what the WebSocket layer writes:
//  - while the handshake response is written, it removes the "Server" header
//    that the layer always adds, so the 101 carries only the handshake's own
//    headers;
//  - it follows the boundaries of the frames written after it, and when told
//    replaces the next close frame with an empty one: the layer answers a
//    close frame that carried no status code with code 1000, and ours echoes
//    it as it came.
// Everything else passes straight through.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "transport/stream.h"

namespace vantri::ws {

// Follows the frame boundaries in a stream of unmasked WebSocket frames from
// the bytes actually written, however the writes split them.
class FrameBoundaries {
 public:
  bool AtFrameStart() const { return headerHave_ == 0 && payloadLeft_ == 0; }

  // The first `n` bytes of `buffers` have been written.
  template <class ConstBuffers>
  void Advance(const ConstBuffers& buffers, std::size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      const std::size_t take = std::min(b.size(), n);
      Feed(static_cast<const std::uint8_t*>(b.data()), take);
      n -= take;
    }
  }

  void Feed(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (payloadLeft_ > 0) {
        const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(payloadLeft_, n));
        payloadLeft_ -= skip;
        p += skip;
        n -= skip;
        continue;
      }
      header_[headerHave_++] = *p++;
      --n;
      if (headerHave_ < 2) continue;
      const unsigned len7 = header_[1] & 0x7f;
      const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      const std::size_t mask = (header_[1] & 0x80) ? 4 : 0;
      if (headerHave_ < 2 + extended + mask) continue;
      std::uint64_t length = len7;
      if (extended > 0) {
        length = 0;
        for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | header_[2 + i];
      }
      payloadLeft_ = length;
      headerHave_ = 0;
    }
  }

 private:
  std::array<std::uint8_t, 14> header_{};
  std::size_t headerHave_ = 0;
  std::uint64_t payloadLeft_ = 0;
};

class UpgradeStream {
 public:
  using executor_type = transport::Stream::executor_type;
  using next_layer_type = transport::Stream;

  explicit UpgradeStream(transport::Stream&& stream) : next_(std::move(stream)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  // The next write is the handshake response.
  void FilterNextWrite() { filterNext_ = true; }
  // The next close frame written goes out as an empty close frame.
  void EmptyNextCloseFrame() { emptyNextClose_ = true; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (!filterNext_) {
      if (emptyNextClose_ && frames_.AtFrameStart() && IsWholeCloseFrame(buffers)) {
        emptyNextClose_ = false;
        return writeInstead(kEmptyCloseFrame, buffers, std::forward<Token>(token));
      }
      return writeFrames(buffers, std::forward<Token>(token));
    }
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

  // Whether the buffers hold exactly one whole unmasked close frame (the
  // layer writes a close frame in one piece).
  template <class ConstBuffers>
  static bool IsWholeCloseFrame(const ConstBuffers& buffers) {
    std::array<std::uint8_t, 2 + 125> frame{};
    const std::size_t size = boost::asio::buffer_size(buffers);
    if (size < 2 || size > frame.size()) return false;
    boost::asio::buffer_copy(boost::asio::buffer(frame), buffers);
    return frame[0] == 0x88 && (frame[1] & 0x80) == 0 && std::size_t{frame[1]} + 2 == size;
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
  static constexpr std::array<std::uint8_t, 2> kEmptyCloseFrame{0x88, 0x00};

  // Passes a write through and follows the frame boundaries in what it wrote.
  template <class ConstBuffers, class Token>
  auto writeFrames(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          next_.async_write_some(
              b, boost::asio::bind_executor(
                     ex, [this, b, handler = std::move(handler)](boost::system::error_code ec,
                                                                 std::size_t n) mutable {
                       frames_.Advance(b, n);
                       std::move(handler)(ec, n);
                     }));
        },
        token, buffers);
  }

  // Writes `replacement` whole in place of the frame in `buffers`, and
  // reports the frame as written.
  template <class ConstBuffers, class Token>
  auto writeInstead(const std::array<std::uint8_t, 2>& replacement, const ConstBuffers& buffers,
                    Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, &replacement](auto handler, const ConstBuffers& b) {
          const std::size_t original = boost::asio::buffer_size(b);
          auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          boost::asio::async_write(next_, boost::asio::buffer(replacement),
                                   boost::asio::bind_executor(
                                       ex, [original, handler = std::move(handler)](
                                               boost::system::error_code ec, std::size_t) mutable {
                                         std::move(handler)(ec, ec ? std::size_t{0} : original);
                                       }));
        },
        token, buffers);
  }

  transport::Stream next_;
  bool filterNext_ = false;
  bool emptyNextClose_ = false;
  FrameBoundaries frames_;
};

// The WebSocket layer's close of the transport goes to the connection's stream.
inline void teardown(boost::beast::role_type role, UpgradeStream& stream,
                     boost::system::error_code& ec) {
  teardown(role, stream.next_layer(), ec);
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, UpgradeStream& stream,
                    TeardownHandler&& handler) {
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace vantri::ws
