#include <gtest/gtest.h>

#include "websocket/upgrade_stream.h"
#include "websocket/websocket_server.h"

namespace vantri::ws {
namespace {

namespace http = boost::beast::http;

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
    const char* reasonPart;  // null: accepted
  };
  const char* key = "dGhlIHNhbXBsZSBub25jZQ==";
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
    ASSERT_TRUE(reason) << c.reasonPart;
    EXPECT_NE(reason->find(c.reasonPart), std::string::npos) << *reason;
  }
  for (const auto& c : cases) {
    auto reason = WebSocketServer::CheckUpgrade(c.req);
    if (c.reasonPart == nullptr) {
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
  std::string none = "HTTP/1.1 101 Switching Protocols\r\nX-Server: a\r\n\r\n";
  std::string copy = none;
  UpgradeStream::StripServerHeader(copy);
  EXPECT_EQ(copy, none);
}

}  // namespace
}  // namespace vantri::ws
