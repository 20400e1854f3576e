/*
 * Checks the JSON codec for signalling messages through its public functions, comparing texts byte
 * for byte with literals or with the result of a second pass. Many tests are tables of input and
 * expected output walked by one loop, so a new case is usually a new row. A result of Decode has
 * to be tested before value() or error() is read, which is why the loops assert first where they
 * go on to use it. Encode ends its text with a line feed that the tables leave out and the loops
 * add. Apart from the constant below, the tests share no state and can run in any order.
 */
#include "models/message.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace vantri::models {
namespace {

// A bare object member, without braces around it or a comma after it, so each expected text adds
// its own commas. These two payload keys are written even when empty; the other payload keys
// appear only when they hold something.
constexpr std::string_view kEmptyPayload = R"("payload":{"type":"","connectionId":""})";

// Folds a decoding failure into the returned string, so that one EXPECT_EQ covers both outcomes
// and prints the reason. A failure cannot pass for a success, since an encoded message starts with
// a brace.
std::string Relayed(std::string_view text) {
  auto decoded = Decode(text);
  if (!decoded) return "error: " + decoded.error();
  return Encode(decoded.value());
}

struct RelayCase {
  // Shown only when a row fails; it takes no part in the check.
  const char* name;
  std::string input;
  std::string output;  // without the final line feed
};

TEST(MessageCodec, DecodeThenEncodeGivesTheRelayedText) {
  // Copied because operator+ joins a literal with a std::string; the string_view constant would
  // not do in the expressions below.
  const std::string empty(kEmptyPayload);
  // Bytes C5 BF are U+017F, the long s, which folds to s, so that key sets src, while the key with
  // C3 A9 is dropped as unknown. In the last row the input literal is split before b and c because
  // a hex escape takes in every hex digit that follows it. There FF gives one replacement, the
  // cut-off E2 82 two, and the encoded surrogate ED A0 80 three.
  const std::vector<RelayCase> cases = {
      {"empty dst is left out, empty src is kept", R"({"type":"HEARTBEAT","dst":""})",
       R"({"type":"HEARTBEAT",)" + empty + R"(,"src":""})"},
      {"literal null is an empty message", " null ", R"({"type":"",)" + empty + R"(,"src":""})"},
      {"every payload field, in wire order",
       R"({"dst":"B","payload":{"msg":"m","browser":"chrome","sdp":{"sdp":"v=0","type":"OFFER"},)"
       R"("reliable":true,"serialization":"binary","label":"dc","metadata":{"b":1,"a":2.50},)"
       R"("connectionId":"dc_1","type":"data"},"src":"A","type":"OFFER"})",
       R"({"type":"OFFER","payload":{"type":"data","connectionId":"dc_1","metadata":{"a":2.5,"b":1},)"
       R"("label":"dc","serialization":"binary","reliable":true,"sdp":{"type":"offer","sdp":"v=0"},)"
       R"("browser":"chrome","msg":"m"},"src":"A","dst":"B"})"},
      {"reliable false and null metadata are left out",
       R"({"type":"OFFER","payload":{"reliable":false,"metadata":null,"label":""}})",
       R"({"type":"OFFER",)" + empty + R"(,"src":""})"},
      {"candidate without optional values writes nulls",
       R"({"type":"CANDIDATE","payload":{"candidate":{"candidate":"c"}}})",
       R"({"type":"CANDIDATE","payload":{"type":"","connectionId":"","candidate":{"candidate":"c",)"
       R"("sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null}},"src":""})"},
      {"candidate with every value",
       R"({"type":"CANDIDATE","payload":{"candidate":{"usernameFragment":"u","sdpMLineIndex":65535,)"
       R"("sdpMid":"0","candidate":"c"}}})",
       R"({"type":"CANDIDATE","payload":{"type":"","connectionId":"","candidate":{"candidate":"c",)"
       R"("sdpMid":"0","sdpMLineIndex":65535,"usernameFragment":"u"}},"src":""})"},
      {"explicit nulls in the candidate",
       R"({"payload":{"candidate":{"sdpMid":null,"sdpMLineIndex":null}}})",
       R"({"type":"","payload":{"type":"","connectionId":"","candidate":{"candidate":"",)"
       R"("sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null}},"src":""})"},
      {"sdp without a type is unknown", R"({"type":"ANSWER","payload":{"sdp":{"sdp":"x"}}})",
       R"({"type":"ANSWER","payload":{"type":"","connectionId":"","sdp":{"type":"unknown","sdp":"x"}},"src":""})"},
      {"sdp type null is unknown", R"({"type":"ANSWER","payload":{"sdp":{"type":null}}})",
       R"({"type":"ANSWER","payload":{"type":"","connectionId":"","sdp":{"type":"unknown","sdp":""}},"src":""})"},
      {"sdp kinds are lower-cased", R"({"payload":{"sdp":{"type":"PrAnswer"}}})",
       R"({"type":"","payload":{"type":"","connectionId":"","sdp":{"type":"pranswer","sdp":""}},"src":""})"},
      {"rollback", R"({"payload":{"sdp":{"type":"rollback"}}})",
       R"({"type":"","payload":{"type":"","connectionId":"","sdp":{"type":"rollback","sdp":""}},"src":""})"},
      {"unknown keys at every level are dropped",
       R"({"x":{"a":[1,{"b":[true,null,"s"]}]},"type":"X","payload":{"foo":[1,2],"sdp":{"extra":{}}},"y":3})",
       R"({"type":"X","payload":{"type":"","connectionId":"","sdp":{"type":"unknown","sdp":""}},"src":""})"},
      {"keys match without regard to case",
       R"({"TYPE":"OFFER","Payload":{"ConnectionID":"c1","SDP":{"TYPE":"Answer","Sdp":"x"},)"
       R"("CANDIDATE":{"SDPMLINEINDEX":3}},"SRC":"s","DsT":"d"})",
       R"({"type":"OFFER","payload":{"type":"","connectionId":"c1","candidate":{"candidate":"",)"
       R"("sdpMid":null,"sdpMLineIndex":3,"usernameFragment":null},"sdp":{"type":"answer","sdp":"x"}},)"
       R"("src":"s","dst":"d"})"},
      {"long s folds onto s", "{\"type\":\"X\",\"\xC5\xBFrc\":\"a\"}",
       R"({"type":"X",)" + empty + R"(,"src":"a"})"},
      {"other non-ASCII letters do not fold", "{\"type\":\"X\",\"\xC3\xA9src\":\"a\"}",
       R"({"type":"X",)" + empty + R"(,"src":""})"},
      {"a later matching key wins", R"({"type":"A","TYPE":"B","dst":"1","Dst":"2"})",
       R"({"type":"B",)" + empty + R"(,"src":"","dst":"2"})"},
      {"an earlier exact key loses to a later folded one", R"({"TYPE":"A","type":"B","Type":"C"})",
       R"({"type":"C",)" + empty + R"(,"src":""})"},
      {"null keeps a plain field", R"({"type":"A","type":null,"payload":null})",
       R"({"type":"A",)" + empty + R"(,"src":""})"},
      {"null clears an optional field",
       R"({"payload":{"metadata":1,"sdp":{},"sdp":null,"metadata":null}})",
       R"({"type":"",)" + empty + R"(,"src":""})"},
      {"string escapes are decoded and re-escaped",
       R"({"type":"\u0041\/<>&\"\\\n\r\t\b\f\u0001\u007f\u2028\u2029\u00e9\ud83d\ude00"})",
       "{\"type\":\"A/\\u003c\\u003e\\u0026\\\"\\\\\\n\\r\\t\\b\\f\\u0001\x7f\\u2028\\u2029\xC3\xA9"
       "\xF0\x9F\x98\x80\"," +
           empty + R"(,"src":""})"},
      {"invalid UTF-8 becomes U+FFFD per byte",
       "{\"type\":\"a\xFF"
       "b\xE2\x82"
       "c\xED\xA0\x80\"}",
       R"({"type":"a\ufffdb\ufffd\ufffdc\ufffd\ufffd\ufffd",)" + empty + R"(,"src":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Relayed(c.input), c.output + "\n") << c.name;
  }
}

// Decode already stores metadata as rewritten JSON text, so this test reads the field itself and
// does not go through Encode. A relayed message therefore carries this form and not the sender's
// spelling.
TEST(MessageCodec, MetadataIsWrittenCanonically) {
  // Keys are sorted by their bytes: the empty key, B (42), a (61), b (62), then é (C3). A repeated
  // key keeps its last value, and invalid bytes are replaced before keys are compared, so the
  // three keys starting with a in the FF and FE row become one with value 3. Numbers go through
  // double: 9007199254740993 is 2^53 + 1, which has no double and ends up as 2^53. Plain notation
  // holds from 0.000001 up to below 1e21, and exponents are used outside that. Too small a number
  // becomes zero and keeps its sign.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"b":1,"a":2.50})", R"({"a":2.5,"b":1})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"b":1,"B":2,"é":3,"a":4,"":5})", R"({"":5,"B":2,"a":4,"b":1,"é":3})"},
      {R"({"z":[3,{"y":true,"x":null}],"k":"v<"})",
       R"({"k":"v\u003c","z":[3,{"x":null,"y":true}]})"},
      {"{\"a\xEF\xBF\xBD\":1,\"a\xFF\":2,\"b\":4,\"a\xFE\":3}", R"({"a\ufffd":3,"b":4})"},
      {R"("text")", R"("text")"},
      {"false", "false"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ 1 , [ ] , { } ]", "[1,[],{}]"},
      // Numbers are doubles written in their shortest form.
      {"5", "5"},
      {"0", "0"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"1E2", "100"},
      {"0.1", "0.1"},
      {"1e20", "100000000000000000000"},
      {"1e21", "1e+21"},
      {"0.000001", "0.000001"},
      {"0.0000015", "0.0000015"},
      {"1.5e-7", "1.5e-7"},
      {"123456789e-15", "1.23456789e-7"},
      {"1e-100", "1e-100"},
      {"-2.5e-10", "-2.5e-10"},
      {"5e-324", "5e-324"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"9007199254740993", "9007199254740992"},
      {"18446744073709551615", "18446744073709552000"},
      {"12345678901234567890123", "1.2345678901234568e+22"},
      // Digits that a fast, inexact reader gets wrong in the last place.
      {"1.3927926388013963e-143", "1.3927926388013963e-143"},
      {"5.409760742964738e+124", "5.409760742964738e+124"},
  };
  for (const auto& [in, out] : cases) {
    auto decoded = Decode(R"({"payload":{"metadata":)" + in + "}}");
    // Stops the whole test at the first row that does not decode, because the lines after it read
    // value().
    ASSERT_TRUE(decoded) << in << ": " << decoded.error();
    ASSERT_TRUE(decoded.value().payload.Metadata.has_value()) << in;
    EXPECT_EQ(*decoded.value().payload.Metadata, out) << in;
  }
}

// Random bit patterns reach every exponent, far more than a table could list. The seed is fixed
// and the output of mt19937_64 is set by the standard, so a failure comes back on the next run.
TEST(MessageCodec, MetadataNumbersReadBackExactly) {
  std::mt19937_64 random(20240501);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = random();
    double value;
    // Copying the bytes is the defined way to see 64 bits as a double; reading through a cast
    // pointer would break the aliasing rules.
    std::memcpy(&value, &bits, sizeof value);
    // Infinities and NaNs, about one pattern in 2048, have no JSON spelling.
    if (!std::isfinite(value)) continue;
    char text[64];
    // The shortest form of a double needs at most 24 characters, so the buffer is ample. to_chars
    // writes no terminator, which is why the text is built from the end pointer.
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    // The brackets make it a one-element array; the + 1 and - 1 below strip them again before the
    // number is read back.
    const std::string metadata = "[" + std::string(text, end) + "]";
    auto decoded = Decode(R"({"payload":{"metadata":)" + metadata + "}}");
    ASSERT_TRUE(decoded) << metadata;
    const std::string written = *decoded.value().payload.Metadata;
    // from_chars leaves its target alone on failure, so the zero set here makes a failed read show
    // up as a mismatch for any value other than zero.
    double back = 0;
    std::from_chars(written.data() + 1, written.data() + written.size() - 1, back);
    // Exact equality is intended, not a tolerance. It does not tell -0 from 0, which the table in
    // the test above does by text.
    ASSERT_EQ(back, value) << metadata << " written as " << written;
    // Decoding the canonical text must give the same text again; otherwise metadata would change
    // each time a message is relayed.
    auto again = Decode(R"({"payload":{"metadata":)" + written + "}}");
    ASSERT_TRUE(again);
    ASSERT_EQ(*again.value().payload.Metadata, written);
  }
}

// Pins both sides of the nesting limit: 9000 arrays inside the two outer objects are accepted,
// 20000 are refused with an ordinary failure. The exact limit is not fixed here, so it can move
// between the two without touching this test.
TEST(MessageCodec, DeepMetadataNeedsNoNativeStack) {
  const int depth = 9000;
  const std::string nested = std::string(depth, '[') + std::string(depth, ']');
  auto decoded = Decode(R"({"payload":{"metadata":)" + nested + "}}");
  ASSERT_TRUE(decoded) << decoded.error();
  // Comparing an optional with a string is false when the optional is empty, so no separate
  // has_value check is needed.
  EXPECT_EQ(decoded.value().payload.Metadata, nested);

  const std::string tooDeep = std::string(20000, '[') + std::string(20000, ']');
  EXPECT_FALSE(Decode(R"({"payload":{"metadata":)" + tooDeep + "}}"));
}

TEST(MessageCodec, UndecodableTextsFail) {
  // A known key with a value of the wrong kind fails the whole message, unlike an unknown key,
  // which is skipped. sdpMLineIndex must be spelled as a plain integer from 0 to 65535: 1.0, 1e2
  // and -0 are refused although their values would fit. In metadata, 1e400 overflows a double and
  // fails, at any depth, whereas 1e-400 is read as zero.
  const std::vector<std::string> cases = {
      "",
      "{",
      "nul",
      R"({"type":"X"} x)",
      R"({"type":"X"}{})",
      "[]",
      "5",
      R"("OFFER")",
      "true",
      R"({"type":5})",
      R"({"type":true})",
      R"({"type":{}})",
      R"({"type":[]})",
      R"({"src":1})",
      R"({"dst":{"a":1}})",
      R"({"payload":"x"})",
      R"({"payload":[]})",
      R"({"payload":1})",
      R"({"payload":{"type":1}})",
      R"({"payload":{"connectionId":[]}})",
      R"({"payload":{"label":{}}})",
      R"({"payload":{"reliable":"true"}})",
      R"({"payload":{"reliable":1}})",
      R"({"payload":{"candidate":"c"}})",
      R"({"payload":{"candidate":[]}})",
      R"({"payload":{"sdp":"v=0"}})",
      R"({"payload":{"sdp":true}})",
      R"({"payload":{"candidate":{"candidate":1}}})",
      R"({"payload":{"candidate":{"sdpMid":0}}})",
      R"({"payload":{"candidate":{"sdpMLineIndex":1.0}}})",
      R"({"payload":{"candidate":{"sdpMLineIndex":1e2}}})",
      R"({"payload":{"candidate":{"sdpMLineIndex":-1}}})",
      R"({"payload":{"candidate":{"sdpMLineIndex":-0}}})",
      R"({"payload":{"candidate":{"sdpMLineIndex":65536}}})",
      R"({"payload":{"candidate":{"sdpMLineIndex":18446744073709551615}}})",
      R"({"payload":{"candidate":{"sdpMLineIndex":"1"}}})",
      R"({"payload":{"sdp":{"sdp":5}}})",
      R"({"payload":{"sdp":{"type":5}}})",
      R"({"payload":{"metadata":1e400}})",
      R"({"payload":{"metadata":{"a":[-1e400]}}})",
      R"({"type":"X",})",
      "{\"type\":\"X\"\x01}",
  };
  for (const auto& text : cases) {
    // Only the failure is pinned, not its text, so error wording can change without breaking this
    // table.
    EXPECT_FALSE(Decode(text)) << text;
  }
}

// What JSON.stringify writes for half of a surrogate pair is read as U+FFFD,
// like invalid UTF-8; escapes that only look like one are left alone.
TEST(MessageCodec, LoneSurrogateEscapesReadAsReplacementCharacter) {
  const std::string empty(kEmptyPayload);
  const std::string fffd = "\xEF\xBF\xBD";  // U+FFFD, written as it is like any character
  const RelayCase cases[] = {
      {"lone high surrogate in metadata",
       R"({"type":"OFFER","dst":"b","payload":{"metadata":"\ud83d"}})",
       R"({"type":"OFFER","payload":{"type":"","connectionId":"","metadata":")" + fffd +
           R"("},"src":"","dst":"b"})"},
      {"lone low surrogate, and a high one at the end of a string",
       R"({"type":"a\uDE00b","src":"c\uD83D"})",
       R"({"type":"a)" + fffd + R"(b",)" + empty + R"(,"src":"c)" + fffd + R"("})"},
      {"a pair is kept, the lone high before it is not", R"({"type":"\ud83d\ud83d\ude00"})",
       R"({"type":")" + fffd + "\xF0\x9F\x98\x80\"," + empty + R"(,"src":""})"},
      {"low before high: both lone", R"({"type":"\ude00\ud83d"})",
       R"({"type":")" + fffd + fffd + R"(",)" + empty + R"(,"src":""})"},
      {"high followed by another escape", R"({"type":"\ud83d\u0041"})",
       R"({"type":")" + fffd + R"(A",)" + empty + R"(,"src":""})"},
      {"in a metadata key", R"({"type":"X","payload":{"metadata":{"\udc00":1}}})",
       R"({"type":"X","payload":{"type":"","connectionId":"","metadata":{")" + fffd +
           R"(":1}},"src":""})"},
      {"an escaped backslash before u is no escape", R"({"type":"\\ud83d","dst":"\ud83d"})",
       R"({"type":"\\ud83d",)" + empty + R"(,"src":"","dst":")" + fffd + R"("})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Relayed(c.input), c.output + "\n") << c.name;
  }
  // Everything else that fails still fails.
  for (const char* text : {R"({"type":5,"src":"\ud83d"})", R"({"type":"\ud83d)",
                           R"({"type":"\ud83"})", R"({"type":\ud83d})"}) {
    // Replacing lone halves must not hide other errors: a number for type, an unterminated string,
    // an escape with three digits, and an escape outside a string.
    EXPECT_FALSE(Decode(text)) << text;
  }
}

// A type that is present but not a known kind fails, whereas a missing or null type decodes to the
// unknown kind. The empty string counts as present, and a leading space is not trimmed.
TEST(MessageCodec, UnknownSdpKindFailsWithUnknown) {
  // Each kind carries its own quotes, since it is pasted into the JSON as a complete token.
  for (const char* kind : {R"("bogus")", R"("")", R"(" offer")"}) {
    auto decoded =
        Decode(std::string(R"({"type":"OFFER","payload":{"sdp":{"type":)") + kind + "}}}");
    ASSERT_FALSE(decoded) << kind;
    EXPECT_EQ(decoded.error(), "unknown") << kind;
  }
}

TEST(MessageCodec, ServerMessagesHaveTheirExactText) {
  // src is written even when empty, dst only when set. MakeLeave and MakeExpire take the source
  // first: A, B gives src A and dst B.
  const std::vector<std::pair<Message, std::string>> cases = {
      {MakeOpen(), R"({"type":"OPEN","payload":{"type":"","connectionId":""},"src":""})"},
      {MakeError(kInvalidKey),
       R"({"type":"ERROR","payload":{"type":"","connectionId":"","msg":"Invalid key provided"},"src":""})"},
      {MakeError(kNoIdTokenOrKey),
       R"({"type":"ERROR","payload":{"type":"","connectionId":"","msg":"No id, token, or key supplied to websocket server"},"src":""})"},
      {MakeError(kConcurrentLimit),
       R"({"type":"ERROR","payload":{"type":"","connectionId":"","msg":"Server has reached its concurrent user limit"},"src":""})"},
      {MakeIdTaken(),
       R"({"type":"ID-TAKEN","payload":{"type":"","connectionId":"","msg":"ID is taken"},"src":""})"},
      {MakeLeave("A", "B"),
       R"({"type":"LEAVE","payload":{"type":"","connectionId":""},"src":"A","dst":"B"})"},
      {MakeExpire("A", "B"),
       R"({"type":"EXPIRE","payload":{"type":"","connectionId":""},"src":"A","dst":"B"})"},
  };
  for (const auto& [message, text] : cases) {
    EXPECT_EQ(Encode(message), text + "\n");
  }
}

TEST(MessageCodec, TypesAreToldApartExactly) {
  // The row with a NUL passes its length, because the constructor taking only a pointer would stop
  // at the NUL and yield plain LEAVE.
  const std::vector<std::pair<std::string, MessageType>> cases = {
      {"HEARTBEAT", MessageType::Heartbeat},
      {"OFFER", MessageType::Offer},
      {"ANSWER", MessageType::Answer},
      {"CANDIDATE", MessageType::Candidate},
      {"LEAVE", MessageType::Leave},
      {"EXPIRE", MessageType::Expire},
      // Letter case counts, and so does every byte.
      {"offer", MessageType::Other},
      {"Leave", MessageType::Other},
      {"OFFER ", MessageType::Other},
      {"OFFE", MessageType::Other},
      {"CANDIDATES", MessageType::Other},
      {std::string("LEAVE\0", 6), MessageType::Other},
      // What only the server sends, and what nobody does.
      {"OPEN", MessageType::Other},
      {"ERROR", MessageType::Other},
      {"ID-TAKEN", MessageType::Other},
      {"PING", MessageType::Other},
      {"", MessageType::Other},
  };
  for (const auto& [text, type] : cases) EXPECT_EQ(TypeOf(text), type) << text;
}

TEST(MessageCodec, AppendJsonStringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},  // U+202A is not a line terminator
      {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""},
      // Stray continuation, overlong forms, surrogates, beyond U+10FFFF, truncation.
      {"\x80", R"("\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
      {"a\xE2", R"("a\ufffd")"},
  };
  for (const auto& [in, out] : cases) {
    // Starting from a non-empty string shows that the function appends and does not overwrite.
    std::string written = "x";
    AppendJsonString(written, in);
    EXPECT_EQ(written, "x" + out) << out;
  }
  // Long texts are scanned in blocks: each case at every offset around two
  // block edges, with plain text on both sides, escapes the same way.
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  for (const auto& [in, out] : cases) {
    // Drops the enclosing quotes, leaving the escaped middle to be set between head and tail.
    const std::string inner = out.substr(1, out.size() - 2);
    for (std::size_t before = 0; before <= 35; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{17}}) {
        // Head and tail are ASCII, so they can neither complete a truncated sequence nor merge
        // with a stray byte, and the expected middle holds at every offset.
        const std::string head = plain.substr(0, before);
        const std::string tail = plain.substr(0, after);
        std::string written;
        AppendJsonString(written, head + in + tail);
        ASSERT_EQ(written, "\"" + head + inner + tail + "\"")
            << out << " after " << before << " plain bytes, before " << after;
      }
    }
  }
}

// Builds the same text on every call. Its many CRLF line ends make the quoted form rich in
// escapes.
std::string RealisticSdp() {
  std::string sdp =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=group:BUNDLE 0\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:sXP5\r\na=ice-pwd:bbB8WD8vJbIKe/Z4V+1+Qj0G\r\na=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 "
      "7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:"
      "F0:A1:58:D0:A1:2C:19:08\r\na=setup:actpass\r\na=mid:0\r\na=sctp-port:5000\r\n"
      "a=max-message-size:262144\r\n";
  // The size is checked before each line is added, so the result has at least 2500 bytes and
  // overshoots by less than one line.
  for (int i = 0; sdp.size() < 2500; ++i) {
    sdp += "a=candidate:" + std::to_string(842163049 + i) + " 1 udp 2113937151 192.168.1." +
           std::to_string(i % 250) + " 54321 typ host generation 0 network-cost 999\r\n";
  }
  return sdp;
}

// Builds input with the codec's own string writer, so the frames below rely on the escaping
// checked above.
std::string JsonQuoted(const std::string& text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

// The frames list their keys in another order than Encode does, so input and output cannot be
// compared as text. Instead the decoded messages must be equal, and a second encoding must repeat
// the first byte for byte.
TEST(MessageCodec, RealisticFramesRoundTrip) {
  const std::string sdp = RealisticSdp();
  const std::vector<std::string> frames = {
      R"({"type":"OFFER","payload":{"sdp":{"type":"offer","sdp":)" + JsonQuoted(sdp) +
          R"(},"type":"data","connectionId":"dc_m0jt5qgp8h","browser":"chrome","label":"dc_m0jt5qgp8h",)"
          R"("metadata":{"name":"Linux-Chrome-0421","size":1.5e3},"reliable":true,"serialization":"binary"},)"
          R"("dst":"Windows-Firefox-7730"})",
      R"({"type":"ANSWER","payload":{"sdp":{"type":"answer","sdp":)" + JsonQuoted(sdp) +
          R"(},"type":"data","connectionId":"dc_m0jt5qgp8h","browser":"firefox"},"dst":"Linux-Chrome-0421"})",
      R"({"type":"CANDIDATE","payload":{"candidate":{"candidate":"candidate:842163049 1 udp 1677729535 )"
      R"(203.0.113.7 46154 typ srflx raddr 0.0.0.0 rport 0 generation 0 ufrag sXP5 network-cost 999",)"
      R"("sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"sXP5"},"type":"data",)"
      R"("connectionId":"dc_m0jt5qgp8h"},"dst":"Windows-Firefox-7730"})",
      R"({"type":"HEARTBEAT"})",
      R"({"type":"LEAVE","dst":"Windows-Firefox-7730"})",
  };
  for (const auto& frame : frames) {
    auto first = Decode(frame);
    ASSERT_TRUE(first) << first.error();
    const std::string encoded = Encode(first.value());
    auto second = Decode(encoded);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second.value(), first.value()) << frame.substr(0, 40);
    EXPECT_EQ(Encode(second.value()), encoded);
  }
  // The SDP text passes through unchanged.
  auto offer = Decode(frames[0]);
  ASSERT_TRUE(offer);
  // The SDP is optional and is dereferenced below, so its absence has to end the test here.
  ASSERT_TRUE(offer.value().payload.SDP);
  EXPECT_EQ(offer.value().payload.SDP->sdp, sdp);
  EXPECT_EQ(offer.value().payload.SDP->type, SdpKind::Offer);
  EXPECT_EQ(offer.value().payload.Metadata, R"({"name":"Linux-Chrome-0421","size":1500})");
}

}  // namespace
}  // namespace vantri::models
