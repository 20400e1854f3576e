/*
 * Holds the fast message decoder to the general one. Table cases go through ExpectParity, which
 * checks whether DecodeCommon accepts a text and, if it does, that DecodeWithoutFastPath accepts
 * it too and yields an equal Message. Declining is a normal outcome, so a case marked false may
 * still be a valid message. Further tests cover what the table alone would miss: bytes that are
 * not UTF-8, checked against their original value, and strings whose stops fall around block
 * edges.
 */
#include "models/fast_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantri::models::detail {
namespace {

// The fast path either declines or gives exactly what the general decoder
// gives; `taken` says which of the two a text must get.
void ExpectParity(const std::string& text, bool taken, const std::string& name) {
  const std::optional<Message> fast = DecodeCommon(text);
  EXPECT_EQ(fast.has_value(), taken) << name;
  if (!fast) return;
  const Result<Message> general = DecodeWithoutFastPath(text);
  // A failed ASSERT returns from this function alone, so the caller's loop goes on to its next
  // case. It also guards general.value(), which needs a success.
  ASSERT_TRUE(general) << name << ": the general decoder refuses what the fast path took: "
                       << general.error();
  EXPECT_TRUE(*fast == general.value())
      << name << "\nfast:    " << Encode(*fast) << "general: " << Encode(general.value());
}

// Builds SDP text as it stands inside a JSON string: its line ends are backslashes and letters,
// not real line breaks, so the result is pasted between quotes without further escaping. atLeast
// counts these escaped characters, and whole candidate lines are added until it is reached, so the
// result can be somewhat longer.
std::string Sdp(std::size_t atLeast) {
  std::string sdp =
      "v=0\\r\\no=- 4611731400430051336 2 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\n"
      "a=group:BUNDLE 0\\r\\na=ice-pwd:bbB8WD8vJbIKe\\/Z4V+1+Qj0G\\r\\n";
  for (int i = 0; sdp.size() < atLeast; ++i) {
    sdp += "a=candidate:" + std::to_string(842163049 + i) + " 1 udp 2113937151 192.168.1." +
           std::to_string(i % 250) + " 54321 typ host generation 0 network-cost 999\\r\\n";
  }
  return sdp;
}

struct Case {
  const char* name;
  std::string text;
  bool taken;
};

TEST(FastDecode, AgreesWithTheGeneralDecoder) {
  // At 4000 characters the string fills about 250 blocks of sixteen, with short escapes scattered
  // through it, so the scan has to stop and resume many times.
  const std::string sdp = Sdp(4000);
  const std::string candidate =
      R"("candidate":{"candidate":"candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx )"
      R"(raddr 0.0.0.0 rport 0 generation 0 ufrag sXP5 network-cost 999","sdpMid":"0",)"
      R"("sdpMLineIndex":0,"usernameFragment":"sXP5"})";
  // The token goes in unquoted and unchecked, which lets a case put in text that is no plain
  // number, such as "1" with its quotes or 1x. The three braces close candidate, payload and the
  // message.
  const auto withIndex = [](const std::string& index) {
    return R"({"type":"CANDIDATE","payload":{"candidate":{"candidate":"c","sdpMLineIndex":)" +
           index + "}}}";
  };
  // The caller supplies the quotes, so a case can place an escape right against either of them.
  const auto withString = [](const std::string& quoted) {
    return R"({"type":"OFFER","payload":{"msg":)" + quoted + "}}";
  };
  const std::vector<Case> cases = {
      // What PeerJS sends.
      {"offer",
       R"({"type":"OFFER","payload":{"sdp":{"type":"offer","sdp":")" + sdp +
           R"("},"type":"data","connectionId":"dc_m0jt5qgp8h","browser":"chrome",)"
           R"("label":"dc_m0jt5qgp8h","reliable":true,"serialization":"binary"},"dst":"B"})",
       true},
      {"answer",
       R"({"type":"ANSWER","payload":{"sdp":{"type":"answer","sdp":")" + sdp +
           R"("},"type":"data","connectionId":"dc_1","browser":"firefox"},"dst":"A"})",
       true},
      {"candidate",
       R"({"type":"CANDIDATE","payload":{)" + candidate +
           R"(,"type":"data","connectionId":"dc_1"},"dst":"B"})",
       true},
      {"heartbeat", R"({"type":"HEARTBEAT"})", true},
      {"leave", R"({"type":"LEAVE","dst":"Windows-Firefox-7730"})", true},
      {"what the server writes, src included",
       R"({"type":"OFFER","payload":{"type":"media","connectionId":"mc_1","reliable":false,)"
       R"("sdp":{"type":"offer","sdp":"v=0"},"msg":"m"},"src":"A","dst":"B"})",
       true},
      {"whitespace wherever JSON allows it",
       " \t\r\n{ \"type\" :\t\"OFFER\" ,\n\"payload\"\r: { \"sdp\" : { \"type\" : \"offer\" , "
       "\"sdp\" : \"x\" } , \"reliable\" : true } , \"dst\" : \"B\" }\n\r\t ",
       true},
      {"empty objects", R"({"payload":{"candidate":{},"sdp":{}}})", true},
      {"empty message", "{}", true},
      {"sdp kinds in any case",
       R"({"payload":{"sdp":{"type":"PrAnswer","sdp":"x"}},"type":"ANSWER"})", true},
      {"rollback", R"({"payload":{"sdp":{"type":"ROLLBACK"}}})", true},

      // Escapes of each kind, alone, at the start and at the end.
      {"every short escape", withString(R"("\"\\\/\b\f\n\r\t")"), true},
      {"escape first", withString(R"("\nabc")"), true},
      {"escape last", withString(R"("abc\n")"), true},
      {"only an escape", withString(R"("\\")"), true},
      {"escaped quote then the closing one", withString(R"("a\"")"), true},
      {"backslash before the closing quote", withString(R"("a\\")"), true},
      {"empty string", withString(R"("")"), true},
      {"\\u escape", withString(R"("\u0041")"), false},
      {"lone surrogate escape", withString(R"("\ud83d")"), false},
      {"unknown escape", withString(R"("\x")"), false},
      {"backslash at the end of the text", R"({"type":"a\)", false},
      {"raw control byte", withString("\"a\x01z\""), false},
      {"raw line feed", withString("\"a\nz\""), false},
      {"raw DEL", withString("\"a\x7fz\""), true},
      {"unterminated string", R"({"type":"abc)", false},

      // Bytes from 0x80 on are kept as they are, valid UTF-8 or not.
      {"UTF-8", withString("\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""), true},
      {"invalid UTF-8",
       withString("\"a\xFF"
                  "b\xE2\x82"
                  "c\xED\xA0\x80\\n\xC0\""),
       true},
      {"U+2028 raw", withString("\"\xE2\x80\xA8\""), true},

      // null leaves plain fields empty and optional ones unset.
      {"null for every field",
       R"({"type":null,"payload":{"type":null,"connectionId":null,"label":null,)"
       R"("serialization":null,"reliable":null,"candidate":null,"sdp":null,"browser":null,)"
       R"("msg":null},"src":null,"dst":null})",
       true},
      {"null payload", R"({"type":"X","payload":null})", true},
      {"null in the candidate",
       R"({"payload":{"candidate":{"candidate":null,"sdpMid":null,"sdpMLineIndex":null,)"
       R"("usernameFragment":null}}})",
       true},
      {"null in the sdp", R"({"payload":{"sdp":{"type":null,"sdp":null}}})", true},
      {"reliable false", R"({"payload":{"reliable":false}})", true},
      {"literal null", "null", false},

      // sdpMLineIndex.
      {"index 0", withIndex("0"), true},
      {"index 65535", withIndex("65535"), true},
      {"index 65536", withIndex("65536"), false},
      {"index 99999", withIndex("99999"), false},
      {"index of six digits", withIndex("100000"), false},
      {"index with leading zero", withIndex("01"), false},
      {"index 00", withIndex("00"), false},
      {"index -0", withIndex("-0"), false},
      {"index -1", withIndex("-1"), false},
      {"index 1.0", withIndex("1.0"), false},
      {"index 1e2", withIndex("1e2"), false},
      {"index 1E2", withIndex("1E2"), false},
      {"index as a string", withIndex(R"("1")"), false},
      {"index true", withIndex("true"), false},
      {"index followed by a letter", withIndex("1x"), false},

      // Keys.
      {"duplicate key", R"({"type":"A","type":"B"})", false},
      {"duplicate key in the payload", R"({"payload":{"msg":"a","msg":"b"}})", false},
      {"duplicate object", R"({"payload":{"sdp":{"type":"offer"},"sdp":{"sdp":"x"}}})", false},
      {"the same key at two levels", R"({"type":"A","payload":{"type":"B"}})", true},
      {"case-variant key", R"({"TYPE":"A"})", false},
      {"case-variant duplicate", R"({"type":"A","Type":"B"})", false},
      {"long s in a key", "{\"\xC5\xBFrc\":\"a\"}", false},
      {"escaped key", R"({"typ\u0065":"A"})", false},
      {"key with a short escape", R"({"ty\/pe":"A"})", false},
      {"unknown key", R"({"type":"A","x":1})", false},
      {"empty key", R"({"":"A"})", false},
      {"candidate key at the top", R"({"candidate":{}})", false},
      {"duplicate metadata", R"({"payload":{"metadata":1,"metadata":2}})", false},

      // "metadata" is read by the general decoder on its own: only where it
      // ends is found here.
      {"offer with metadata",
       R"({"type":"OFFER","payload":{"sdp":{"type":"offer","sdp":")" + sdp +
           R"("},"type":"data","connectionId":"dc_1","metadata":{"name":"Linux-Chrome-0421",)"
           R"("files":[{"size":1.5e3,"name":"a \"b\" [c] {d}.txt"}],"z":null,"a":true},)"
           R"("browser":"chrome","label":"dc_1","reliable":true,"serialization":"binary"},"dst":"B"})",
       true},
      {"metadata scalars", R"({"payload":{"metadata":-0.50e1 ,"msg":"m"}})", true},
      {"metadata string", R"({"payload":{"metadata":"}\\\"]"}})", true},
      {"metadata null", R"({"payload":{"metadata":null}})", true},
      {"metadata false", R"({"payload":{"metadata":false}})", true},
      {"metadata empty array", R"({"payload":{"metadata":[ ]}})", true},
      {"metadata with \\u escapes",
       R"({"payload":{"metadata":{"\u00e9":"\ud83d\ude00\u003c"}},"type":"OFFER"})", true},
      {"metadata with a lone surrogate", R"({"payload":{"metadata":["\ud83d"]},"type":"X"})", true},
      {"metadata with invalid UTF-8", "{\"payload\":{\"metadata\":{\"k\xFF\":\"v\xC0\"}}}", true},
      {"metadata then a lone surrogate elsewhere", R"({"payload":{"metadata":1,"msg":"\ud83d"}})",
       false},
      {"metadata out of range", R"({"payload":{"metadata":1e400}})", false},
      {"metadata missing", R"({"payload":{"metadata":}})", false},
      {"metadata of two values", R"({"payload":{"metadata":1 2}})", false},
      {"metadata number run into a string", R"({"payload":{"metadata":1"a"}})", false},
      {"metadata with a bad member", R"({"payload":{"metadata":{"a":}}})", false},
      {"metadata with mismatched brackets", R"({"payload":{"metadata":{"a":[1}]}})", false},
      {"metadata with a raw control byte", "{\"payload\":{\"metadata\":\"a\x01\"}}", false},
      {"metadata unterminated string", R"({"payload":{"metadata":"a\"}})", false},
      {"metadata unclosed", R"({"payload":{"metadata":{"a":[1,2)", false},
      {"metadata at the top", R"({"metadata":{}})", false},
      {"metadata in the sdp", R"({"payload":{"sdp":{"metadata":{}}}})", false},
      {"metadata too deep",
       R"({"payload":{"metadata":)" + std::string(20000, '[') + std::string(20000, ']') + "}}",
       false},

      // Values of the wrong kind, nesting where none is allowed.
      {"number type", R"({"type":5})", false},
      {"boolean type", R"({"type":true})", false},
      {"object type", R"({"type":{}})", false},
      {"string payload", R"({"payload":"x"})", false},
      {"array payload", R"({"payload":[]})", false},
      {"string reliable", R"({"payload":{"reliable":"true"}})", false},
      {"string candidate", R"({"payload":{"candidate":"c"}})", false},
      {"object in the candidate", R"({"payload":{"candidate":{"candidate":{}}}})", false},
      {"object in the sdp", R"({"payload":{"sdp":{"sdp":{"a":1}}}})", false},
      {"unknown sdp kind", R"({"payload":{"sdp":{"type":"bogus"}}})", false},
      {"empty sdp kind", R"({"payload":{"sdp":{"type":""}}})", false},
      {"sdp kind with an escape that spells nothing", R"({"payload":{"sdp":{"type":"off\/er"}}})",
       false},
      {"top-level array", "[]", false},
      {"top-level string", R"("OFFER")", false},

      // Broken or trailing text.
      {"trailing garbage", R"({"type":"X"} x)", false},
      {"second object", R"({"type":"X"}{})", false},
      {"trailing comma", R"({"type":"X",})", false},
      {"missing colon", R"({"type" "X"})", false},
      {"missing comma", R"({"type":"X" "src":"Y"})", false},
      {"unclosed object", R"({"type":"X")", false},
      {"truncated literal", R"({"type":nul})", false},
      {"literal run on", R"({"type":nullx})", false},
      {"true run on", R"({"payload":{"reliable":truex}})", false},
      {"empty text", "", false},
      {"only whitespace", " \n", false},
      {"byte order mark", "\xEF\xBB\xBF{}", false},
      {"form feed is no JSON whitespace", "{\f}", false},
      {"NUL after the object", std::string("{}\0", 3), false},
  };
  for (const auto& c : cases) ExpectParity(c.text, c.taken, c.name);
}

// The general decoder keeps bytes that are not UTF-8 as they are; the fast
// path copies them without looking, which is only right because of this.
TEST(FastDecode, GeneralDecoderKeepsInvalidUtf8Bytes) {
  // FF and C0 occur in no valid UTF-8, E2 82 lacks its third byte, and ED A0 80 spells a
  // surrogate. The letters at both ends show that neighbouring text is not swallowed.
  const std::string bytes = "a\xFF\xC0\xE2\x82\xED\xA0\x80z";
  const auto general = DecodeWithoutFastPath(R"({"type":")" + bytes + R"("})");
  ASSERT_TRUE(general) << general.error();
  // Compared with the original bytes and not just with the other decoder, since two decoders that
  // replaced the bytes alike would still agree with each other.
  EXPECT_EQ(general.value().Type, bytes);
  const auto fast = DecodeCommon(R"({"type":")" + bytes + R"("})");
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->Type, bytes);
}

// Strings are scanned sixteen bytes at a time: each kind of stop at every
// offset around two block edges.
TEST(FastDecode, StopsAtEveryOffsetOfABlock) {
  // Has 43 characters, more than the longest prefix of 35 and the longest tail of 17 taken below;
  // with a shorter text substr would silently return fewer bytes than the loop asks for.
  const std::string plain = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
  // Each stop is paired with whether the fast path must take it. 0x1f is the highest of the
  // control bytes below the space, so it checks the upper end of the refused range. C3 A9 is
  // ordinary text that must pass through although it is not ASCII.
  const std::vector<std::pair<std::string, bool>> stops = {
      {R"(\n)", true},      {R"(\")", true}, {R"(\\)", true}, {"\xC3\xA9", true},
      {R"(\u0041)", false}, {"\x1f", false}, {"\x01", false}, {R"(\q)", false},
  };
  for (const auto& [stop, taken] : stops) {
    // Thirty-six offsets cover every remainder modulo sixteen at least twice. With 15 bytes before
    // it, a two-byte stop lies at indexes 15 and 16 of the string, on either side of the first
    // edge counted from its start.
    for (std::size_t before = 0; before <= 35; ++before) {
      // With 0 the closing quote comes right behind the stop, with 1 a single byte keeps them
      // apart, and with 17 the scan resumes with more than a whole block still to read.
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{17}}) {
        // The same tail is used for src, the last string of the text. With a tail of 0 or 1 only
        // two or three bytes follow its opening quote, far less than a block, so the scan is also
        // tried close to the end of the input.
        const std::string text = R"({"type":"X","payload":{"sdp":{"sdp":")" +
                                 plain.substr(0, before) + stop + plain.substr(0, after) +
                                 R"("}},"src":")" + plain.substr(0, after) + R"("})";
        ExpectParity(text, taken,
                     "stop " + stop + " after " + std::to_string(before) + ", then " +
                         std::to_string(after));
      }
    }
  }
}

}  // namespace
}  // namespace vantri::models::detail
