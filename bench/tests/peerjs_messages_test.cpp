// The load generator's view of the signalling traffic: what it sends must look
// like PeerJS 1.4.7, and what it reads back must be recognised however the
// server re-encodes it.
#include "loadgen/peerjs_messages.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "loadgen/options.h"

namespace vantri::bench {
namespace {

// Gives an empty object when the text is malformed or not an object, so the failure is recorded
// here without as_object() throwing.
boost::json::object ParseObject(const std::string& text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << text;
  EXPECT_TRUE(v.is_object()) << text;
  return v.is_object() ? v.as_object() : boost::json::object{};
}

// Boost.JSON objects keep insertion order, so comparing this list checks the order of the keys as
// well as their names.
std::vector<std::string> Keys(const boost::json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

TEST(PeerJsMessages, BuiltMessagesHaveThePeerJsShapeAndSize) {
  MessageTemplates t;
  using Keys_ = std::vector<std::string>;
  struct Case {
    SignalKind kind;
    const char* type;
    Keys_ payload_keys;
    size_t min_bytes, max_bytes;
  };
  // The bounds cover the whole message: 2048 to 4608 bytes for an offer, which carries the most
  // payload keys.
  const Case cases[] = {
      {SignalKind::Offer,
       "OFFER",
       {"sdp", "type", "connectionId", "metadata", "browser", "label", "reliable", "serialization"},
       2048,
       4096 + 512},
      {SignalKind::Answer, "ANSWER", {"sdp", "type", "connectionId", "browser"}, 2048, 4096},
      {SignalKind::Candidate, "CANDIDATE", {"candidate", "type", "connectionId"}, 150, 400},
  };
  for (const auto& c : cases) {
    const std::string text = t.Build(c.kind, "dc_17", "peerB");
    SCOPED_TRACE(c.type);
    EXPECT_GE(text.size(), c.min_bytes);
    EXPECT_LE(text.size(), c.max_bytes);
    auto o = ParseObject(text);
    EXPECT_EQ(Keys(o), (Keys_{"type", "payload", "dst"}));
    EXPECT_EQ(o["type"], c.type);
    EXPECT_EQ(o["dst"], "peerB");
    auto& payload = o["payload"].as_object();
    EXPECT_EQ(Keys(payload), c.payload_keys);
    EXPECT_EQ(payload["connectionId"], "dc_17");
    EXPECT_EQ(payload["type"], "data");
    if (payload.contains("sdp")) {
      auto& sdp = payload["sdp"].as_object();
      EXPECT_EQ(sdp["type"], c.kind == SignalKind::Offer ? "offer" : "answer");
      // Parsing has already undone the JSON escapes, so the checks below see real CR and LF bytes.
      const auto& json_body = sdp["sdp"].as_string();
      const std::string body(json_body.data(), json_body.size());
      EXPECT_EQ(body.substr(0, 5), "v=0\r\n");
      EXPECT_EQ(body.substr(body.size() - 2), "\r\n");
    }
    if (payload.contains("candidate")) {
      EXPECT_EQ(Keys(payload["candidate"].as_object()),
                (Keys_{"candidate", "sdpMid", "sdpMLineIndex", "usernameFragment"}));
    }
  }
  // The SDP bodies alone must reach the size, so a small body in a long envelope does not pass.
  for (size_t sdp : {t.OfferSdpSize(), t.AnswerSdpSize()}) {
    EXPECT_GE(sdp, 2048u);
    EXPECT_LE(sdp, 4096u);
  }
}

TEST(PeerJsMessages, HeartbeatAndSocketUrlAreWhatPeerJsSends) {
  EXPECT_EQ(HeartbeatText(), R"({"type":"HEARTBEAT"})");
  EXPECT_EQ(SocketTarget("peerjs", "abc", "tok"),
            "/peerjs?key=peerjs&id=abc&token=tok&version=1.4.7");
  // The partner pair, which the reference forwarder reads, comes last and is absent when no fourth
  // argument is given.
  EXPECT_EQ(SocketTarget("peerjs", "abc", "tok", "def"),
            "/peerjs?key=peerjs&id=abc&token=tok&version=1.4.7&partner=def");
}

TEST(PeerJsMessages, RecognisesTypeAndSequenceInWhatComesBack) {
  MessageTemplates t;
  struct Case {
    std::string text;
    std::string type;
    std::optional<uint64_t> seq;
  };
  // Nested "type" members, such as "data" and "answer" in the ANSWER case, must not be taken for
  // the message's own type. An empty type or a missing sequence means that none was found.
  const Case cases[] = {
      // Passed through unchanged (reference forwarder).
      {t.Build(SignalKind::Candidate, MakeConnectionId(42), "b"), "CANDIDATE", 42},
      // Re-encoded by the server: its own key order, src set, escaped
      // characters, a line feed after the object.
      {R"({"type":"ANSWER","payload":{"type":"data","connectionId":"dc_7","sdp":{"type":"answer","sdp":"v=0\r\na=x:\u003c\u003e\r\n"},"browser":"chrome"},"src":"a","dst":"b"})"
       "\n",
       "ANSWER", 7},
      {R"({"type":"OPEN","payload":{"type":"","connectionId":""},"src":""})"
       "\n",
       "OPEN", std::nullopt},
      {R"({"type":"EXPIRE","payload":{"type":"","connectionId":""},"src":"x","dst":"s"})", "EXPIRE",
       std::nullopt},
      {R"({"type":"HEARTBEAT"})", "HEARTBEAT", std::nullopt},
      {"not json", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(FindMessageType(c.text), c.type);
    // The empty connectionId of OPEN and a text with none at all must both end as nullopt, while
    // "dc_7" gives 7.
    EXPECT_EQ(ParseConnectionId(FindConnectionId(c.text)), c.seq);
  }
}

TEST(PeerJsMessages, ConnectionIdsOnlyParseInTheLoadGeneratorsForm) {
  EXPECT_EQ(ParseConnectionId(MakeConnectionId(0)), 0u);
  EXPECT_EQ(ParseConnectionId(MakeConnectionId(18446744073709551615ull)), 18446744073709551615ull);
  // The value above, 2^64 - 1, is the largest sequence. The last case here has 20 nines, which
  // exceeds it and must be refused, not wrapped; "dc_-1" must not wrap either.
  for (const char* bad : {"", "dc_", "dc_12x", "xx_12", "dc_-1", "dc_99999999999999999999"}) {
    EXPECT_EQ(ParseConnectionId(bad), std::nullopt) << bad;
  }
}

TEST(LoadgenOptions, SourceAddressLists) {
  // Both ends belong to the range, so .2 to .4 gives three addresses.
  auto range = ParseSources("127.0.0.2-127.0.0.4");
  ASSERT_TRUE(range) << range.error();
  ASSERT_EQ(range.value().size(), 3u);
  EXPECT_EQ(range.value().front().to_string(), "127.0.0.2");
  EXPECT_EQ(range.value().back().to_string(), "127.0.0.4");

  // The list keeps the order written: if it were sorted, .9 would come second.
  auto list = ParseSources("127.0.0.9,127.0.0.1");
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list.value().size(), 2u);
  EXPECT_EQ(list.value()[1].to_string(), "127.0.0.1");

  // In turn: a descending range, one that crosses into another /24, a host name, and an end that
  // is no address.
  for (const char* bad :
       {"127.0.0.9-127.0.0.2", "127.0.0.1-127.0.1.1", "localhost", "127.0.0.1-x"}) {
    EXPECT_FALSE(ParseSources(bad)) << bad;
  }
}

}  // namespace
}  // namespace vantri::bench
