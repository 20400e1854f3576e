/*
 * Tests the WebSocket upgrade code from both ends: which requests WebSocketServer::CheckUpgrade
 * refuses and why, and how UpgradeStream and FrameBoundaries treat the bytes a server sends back.
 * Request tests run from tables built with Handshake; byte tests build their input with
 * ServerFrame, which writes real frame headers. FrameBoundaries is fed the same frames in writes
 * of several sizes, since its answer depends on all bytes seen so far. The last test sends through
 * a loopback socket, so it checks what a client really receives.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "websocket/upgrade_stream.h"
#include "websocket/websocket_server.h"

namespace vantri::ws {
namespace {

namespace http = boost::beast::http;

// Headers go in with insert, not set, so a repeated name stays as a separate line; the case with
// two Connection lines depends on that. Passing false for withHost leaves out the Host line that
// is otherwise always present.
RawRequest Handshake(std::initializer_list<std::pair<const char*, const char*>> headers,
                     bool withHost = true) {
  RawRequest req{http::verb::get, "/peerjs", 11};
  if (withHost) req.set(http::field::host, "127.0.0.1");
  for (const auto& [k, v] : headers) req.insert(k, v);
  return req;
}

TEST(CheckUpgrade, ValidatesLikeTheBrowserHandshakeRequires) {
  struct Case {
    RawRequest req;
    // Matched as a substring of the returned reason, so the rest of the wording may change.
    const char* reasonPart;  // null: accepted
  };
  const char* key = "dGhlIHNhbXBsZSBub25jZQ==";
  // "upgraded" must be refused: tokens are compared whole, not by prefix. A missing version gives
  // the same reason as a wrong one.
  const Case cases[] = {
      {Handshake({{"Connection", "Upgrade"},
                  {"Upgrade", "websocket"},
                  {"Sec-WebSocket-Version", "13"},
                  {"Sec-WebSocket-Key", key}}),
       nullptr},
      // Token lists, any case, and repeated header lines.
      {Handshake({{"Connection", "keep-alive, UPGRADE"},
                  {"Upgrade", "foo, WebSocket"},
                  {"Sec-WebSocket-Version", "13"},
                  {"Sec-WebSocket-Key", key}}),
       nullptr},
      {Handshake({{"Connection", "keep-alive"},
                  {"Connection", "upgrade"},
                  {"Upgrade", "websocket"},
                  {"Sec-WebSocket-Version", "13"},
                  {"Sec-WebSocket-Key", key}}),
       nullptr},
      {Handshake(
           {{"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Key", key}}),
       "'upgrade' token not found in 'Connection' header"},
      {Handshake({{"Connection", "upgraded"},
                  {"Upgrade", "websocket"},
                  {"Sec-WebSocket-Version", "13"},
                  {"Sec-WebSocket-Key", key}}),
       "'upgrade' token not found in 'Connection' header"},
      {Handshake({{"Connection", "Upgrade"},
                  {"Sec-WebSocket-Version", "13"},
                  {"Sec-WebSocket-Key", key}}),
       "'websocket' token not found in 'Upgrade' header"},
      {Handshake({{"Connection", "Upgrade"},
                  {"Upgrade", "websocket"},
                  {"Sec-WebSocket-Version", "8"},
                  {"Sec-WebSocket-Key", key}}),
       "unsupported version"},
      {Handshake({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", key}}),
       "unsupported version"},
      {Handshake({{"Connection", "Upgrade"},
                  {"Upgrade", "websocket"},
                  {"Sec-WebSocket-Version", "13"},
                  {"Sec-WebSocket-Key", ""}}),
       "'Sec-WebSocket-Key' header is missing or blank"},
  };
  RawRequest http10 = Handshake({{"Host", "x"},
                                 {"Connection", "Upgrade"},
                                 {"Upgrade", "websocket"},
                                 {"Sec-WebSocket-Version", "13"},
                                 {"Sec-WebSocket-Key", key}});
  // Handshake always builds version 11, so the version is lowered afterwards; 10 stands for
  // HTTP/1.0.
  http10.version(10);
  const Case more[] = {
      {http10, "HTTP/1.1"},
      {Handshake({{"Connection", "Upgrade"},
                  {"Upgrade", "websocket"},
                  {"Sec-WebSocket-Version", "13"},
                  {"Sec-WebSocket-Key", key}},
                 false),
       "Host"},
      {Handshake({{"Connection", "Upgrade"},
                  {"Upgrade", "websocket"},
                  {"Sec-WebSocket-Version", "13"},
                  {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==dGhlIHNhbXBsZSBub25jZQ=="}}),
       "16-byte"},
  };
  for (const auto& c : more) {
    auto reason = WebSocketServer::CheckUpgrade(c.req);
    // ASSERT, not EXPECT, because the next line dereferences reason; a failure ends the whole test
    // here.
    ASSERT_TRUE(reason) << c.reasonPart;
    EXPECT_NE(reason->find(c.reasonPart), std::string::npos) << *reason;
  }
  for (const auto& c : cases) {
    auto reason = WebSocketServer::CheckUpgrade(c.req);
    if (c.reasonPart == nullptr) {
      // The message is only evaluated on failure, which is exactly when reason holds a value to
      // dereference.
      EXPECT_FALSE(reason) << *reason;
    } else {
      ASSERT_TRUE(reason) << c.reasonPart;
      EXPECT_NE(reason->find(c.reasonPart), std::string::npos) << *reason;
    }
  }
}

TEST(UpgradeStream, StripsOnlyTheServerHeader) {
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nServer: Boost.Beast/345\r\n"
      "Connection: upgrade\r\nSec-WebSocket-Accept: abc=\r\n\r\n";
  UpgradeStream::StripServerHeader(head);
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
            "Sec-WebSocket-Accept: abc=\r\n\r\n");
  // "X-Server: " contains "Server: ", so a search that ignores where the line starts would damage
  // this head.
  std::string none = "HTTP/1.1 101 Switching Protocols\r\nX-Server: a\r\n\r\n";
  std::string copy = none;
  UpgradeStream::StripServerHeader(copy);
  EXPECT_EQ(copy, none);
}

// An unmasked server frame.
std::string ServerFrame(uint8_t first, std::string_view payload) {
  std::string f(1, static_cast<char>(first));
  // The length takes the shortest of three forms: up to 125 directly in the second byte, up to
  // 65535 as 126 plus two bytes, above that as 127 plus eight. A payload of 300 gives 126, 0x01,
  // 0x2c.
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(127);
    // Highest byte first: 70000 is 0x11170 and becomes 00 00 00 00 00 01 11 70. Widening to
    // uint64_t keeps a shift by 56 valid where size_t has 32 bits.
    for (int shift = 56; shift >= 0; shift -= 8)
      f += static_cast<char>((uint64_t{payload.size()} >> shift) & 0xff);
  }
  return f + std::string(payload);
}

TEST(FrameBoundaries, FollowsFramesHoweverTheWritesSplitThem) {
  // The payload is the close code 1000, high byte first (0x03e8).
  const std::string close = ServerFrame(0x88, std::string("\x03\xe8", 2));
  const std::string frames = ServerFrame(0x81, "hello") + ServerFrame(0x81, std::string(300, 'x')) +
                             ServerFrame(0x82, std::string(70000, 'y')) + ServerFrame(0x8a, "") +
                             close;
  // Offsets at which a frame starts.
  std::vector<std::size_t> starts;
  // Parses the headers independently of FrameBoundaries, so the expected starts don't rest on the
  // code under test. They come out as 0, 7, 311, 70321 and 70323, in 70327 bytes.
  for (std::size_t at = 0; at < frames.size();) {
    starts.push_back(at);
    const auto len7 = static_cast<uint8_t>(frames[at + 1]) & 0x7f;
    std::size_t header = 2, length = len7;
    if (len7 == 126) {
      header = 4;
      // Without the uint8_t casts, a byte of 0x80 or more could be sign-extended and spoil the
      // length.
      length = (static_cast<uint8_t>(frames[at + 2]) << 8) | static_cast<uint8_t>(frames[at + 3]);
    } else if (len7 == 127) {
      header = 10;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<uint8_t>(frames[at + 2 + i]);
    }
    at += header + length;
  }
  // Step 1 cuts inside every header, 7 lands exactly on the second frame, 4096 puts several frames
  // in one write, and the last sends everything at once.
  for (std::size_t step :
       {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, frames.size()}) {
    SCOPED_TRACE(step);
    FrameBoundaries boundaries;
    std::size_t next = 0;
    for (std::size_t at = 0; at < frames.size(); at += step) {
      // Only whole-byte positions between writes can be checked.
      const bool isStart = next < starts.size() && starts[next] == at;
      EXPECT_EQ(boundaries.AtFrameStart(), isStart || at == 0) << "at " << at;
      while (next < starts.size() && starts[next] < at + step) ++next;
      // The last write may be shorter: step 3 leaves a single byte.
      const std::size_t n = std::min(step, frames.size() - at);
      boundaries.Advance(boost::asio::buffer(frames.data() + at, n), n);
    }
    EXPECT_TRUE(boundaries.AtFrameStart());
  }
  // The buffer must hold exactly one close frame, with or without a payload. One byte short, one
  // byte over, or another opcode is refused.
  EXPECT_TRUE(UpgradeStream::IsWholeCloseFrame(boost::asio::buffer(close)));
  EXPECT_TRUE(UpgradeStream::IsWholeCloseFrame(boost::asio::buffer(ServerFrame(0x88, ""))));
  EXPECT_FALSE(UpgradeStream::IsWholeCloseFrame(boost::asio::buffer(close.substr(0, 3))));
  EXPECT_FALSE(UpgradeStream::IsWholeCloseFrame(boost::asio::buffer(close + "x")));
  EXPECT_FALSE(UpgradeStream::IsWholeCloseFrame(boost::asio::buffer(ServerFrame(0x81, "ab"))));
}

// Over a real connection: the close frame that starts a frame is replaced by
// an empty one once, while the same bytes inside a frame pass untouched.
TEST(UpgradeStream, EmptiesTheNextCloseFrameOnly) {
  namespace net = boost::asio;
  using tcp = net::ip::tcp;
  net::io_context ioc;
  // Port 0 lets the system choose a free port, which the client reads back through local_endpoint.
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ioc);
  // The blocking connect completes against the listen queue before accept is called, so one thread
  // can play both sides.
  client.connect(acceptor.local_endpoint());
  UpgradeStream stream(
      transport::Stream(transport::Stream::Tcp(acceptor.accept(net::make_strand(ioc)))));

  auto writeSome = [&](std::string_view bytes) {
    std::size_t written = 0;
    bool done = false;
    stream.async_write_some(net::buffer(bytes.data(), bytes.size()),
                            [&](boost::system::error_code ec, std::size_t n) {
                              EXPECT_FALSE(ec) << ec.message();
                              written = n;
                              done = true;
                            });
    // The context stops once it runs out of work, as it does after each write. Without restart,
    // run_one would return at once and the loop would spin forever.
    ioc.restart();
    while (!done) ioc.run_one();
    return written;
  };
  // Relies on counts in the caller's bytes: a replaced close frame sends 2 bytes for the 4 given,
  // and a count of 2 would make this loop send the other 2 as well.
  auto writeAll = [&](std::string_view bytes) {
    while (!bytes.empty()) bytes.remove_prefix(writeSome(bytes));
  };

  const std::string close1000 = ServerFrame(0x88, std::string("\x03\xe8", 2));
  // A text frame whose payload holds what looks like a close frame, written
  // so that those bytes come in a write of their own.
  const std::string lookalike = ServerFrame(0x81, "ab" + close1000);
  // Armed before the text frame, so the request has to survive that frame and still apply to the
  // real close frame after it.
  stream.EmptyNextCloseFrame();
  // The first 4 bytes are the header and "ab"; the remaining 4 equal close1000 byte for byte, so
  // only the position in the frame tells them apart.
  writeAll(lookalike.substr(0, 4));
  writeAll(lookalike.substr(4));
  writeAll(close1000);  // replaced
  writeAll(close1000);  // only once

  // The explicit length keeps the zero byte, which would otherwise end the literal. In total 8 + 2
  // + 4 = 14 bytes are expected.
  const std::string expected = lookalike + std::string("\x88\x00", 2) + close1000;
  std::string received(expected.size(), '\0');
  // Blocks until received is full, however the bytes were split on the way.
  net::read(client, net::buffer(received));
  EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace vantri::ws
