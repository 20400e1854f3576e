/*
 * Builds the signalling texts the load generator sends and picks single fields out of those it
 * receives. MessageTemplates assembles the large constant parts once, split where the connection
 * id and destination go, so Build() only joins five pieces per message. Received text is searched
 * for a key rather than parsed as JSON, which is cheap but relies on compact output and on key
 * order. Connection ids carry a sequence number, which lets a received message be matched to the
 * one that was sent.
 */
#include "loadgen/peerjs_messages.h"

#include <charconv>

namespace vantri::bench {
namespace {

// Both keys end with the opening quote of the value, so the value begins right after the match. A
// space after the colon would prevent a match.
constexpr std::string_view kConnectionIdKey = "\"connectionId\":\"";
constexpr std::string_view kTypeKey = "\"type\":\"";

// A Chrome offer for a data channel on a page that also asked for a
// microphone: one audio and one application section with its gathered
// candidates; about 2.7 KB (offer) and 2.4 KB (answer) of SDP.
std::string ChromeSdp(bool offer) {
  std::string s;
  // SDP lines end in CR LF, so both characters are added to each line.
  auto line = [&](std::string_view l) {
    s += l;
    s += "\r\n";
  };
  line("v=0");
  line(offer ? "o=- 4611731400430051336 2 IN IP4 127.0.0.1"
             : "o=- 8392010273519904462 2 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  line("a=group:BUNDLE 0 1");
  line("a=extmap-allow-mixed");
  line("a=msid-semantic: WMS 2b4c0e4f-7c6b-4b8e-9a51-0d2f6f7c1e3a");
  // The payload types listed here must match the rtpmap lines below: 111, 63 and 126 are described
  // in both texts, and 9, 0, 8, 13 and 110 in the offer only.
  line(offer ? "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9 0 8 13 110 126"
             : "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 126");
  line("c=IN IP4 0.0.0.0");
  line("a=rtcp:9 IN IP4 0.0.0.0");
  // The offer's ufrag appears again in CandidateText() and in the candidate template's
  // usernameFragment; change them together.
  line(offer ? "a=ice-ufrag:EsAw" : "a=ice-ufrag:Kq9Z");
  line(offer ? "a=ice-pwd:bP+XJMM09aR8AiX1jdukzR6Y" : "a=ice-pwd:0aTy2gIyXcY7ZgQ1uQ5Bv3rL");
  line("a=ice-options:trickle");
  line(offer ? "a=fingerprint:sha-256 "
               "7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:"
               "D0:A1:2C:19:08"
             : "a=fingerprint:sha-256 "
               "1F:0A:8E:C2:41:77:9B:3D:E5:60:AF:12:C4:88:5B:09:DE:34:7A:C1:2F:90:6B:E3:58:14:A7:"
               "CC:03:9D:62:F1");
  // An offer leaves the DTLS role open with actpass, and the answer settles it by taking the
  // active side.
  line(offer ? "a=setup:actpass" : "a=setup:active");
  line("a=mid:0");
  line("a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level");
  line("a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time");
  line("a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01");
  line("a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid");
  line("a=sendrecv");
  line("a=msid:2b4c0e4f-7c6b-4b8e-9a51-0d2f6f7c1e3a 6d0c1b8e-2f4a-4f0e-8c3d-5a7b9e1d2c4f");
  line("a=rtcp-mux");
  line("a=rtpmap:111 opus/48000/2");
  line("a=rtcp-fb:111 transport-cc");
  line("a=fmtp:111 minptime=10;useinbandfec=1");
  line("a=rtpmap:63 red/48000/2");
  line("a=fmtp:63 111/111");
  if (offer) {
    line("a=rtpmap:9 G722/8000");
    line("a=rtpmap:0 PCMU/8000");
    line("a=rtpmap:8 PCMA/8000");
    line("a=rtpmap:13 CN/8000");
    line("a=rtpmap:110 telephone-event/48000");
  }
  line("a=rtpmap:126 telephone-event/8000");
  line(offer ? "a=ssrc:3735928559 cname:q8bVxJ2mH0aZ1kLp"
             : "a=ssrc:2882400001 cname:Zr4tY8uWq1oPl2Ks");
  line(offer ? "a=ssrc:3735928559 msid:2b4c0e4f-7c6b-4b8e-9a51-0d2f6f7c1e3a "
               "6d0c1b8e-2f4a-4f0e-8c3d-5a7b9e1d2c4f"
             : "a=ssrc:2882400001 msid:9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b "
               "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
  line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line("c=IN IP4 0.0.0.0");
  // Both sections belong to one BUNDLE group and share a transport, so these credentials and the
  // fingerprint repeat those of the audio section.
  line(offer ? "a=ice-ufrag:EsAw" : "a=ice-ufrag:Kq9Z");
  line(offer ? "a=ice-pwd:bP+XJMM09aR8AiX1jdukzR6Y" : "a=ice-pwd:0aTy2gIyXcY7ZgQ1uQ5Bv3rL");
  line("a=ice-options:trickle");
  line(offer ? "a=fingerprint:sha-256 "
               "7B:8B:F0:65:5F:78:E2:51:3B:AC:6F:F3:3F:46:1B:35:DC:B8:5F:64:1A:24:C2:43:F0:A1:58:"
               "D0:A1:2C:19:08"
             : "a=fingerprint:sha-256 "
               "1F:0A:8E:C2:41:77:9B:3D:E5:60:AF:12:C4:88:5B:09:DE:34:7A:C1:2F:90:6B:E3:58:14:A7:"
               "CC:03:9D:62:F1");
  line(offer ? "a=setup:actpass" : "a=setup:active");
  line("a=mid:1");
  line("a=sctp-port:5000");
  line("a=max-message-size:262144");
  // Chrome gathers before sending when the page waits for complete ICE; the
  // section then carries its candidates too.
  for (int i = 0; i < (offer ? 10 : 8); ++i) {
    std::string c = "a=candidate:" + std::to_string(842163049 + i * 7919) + " 1 udp " +
                    std::to_string(2122260223 - i * 8192) + " 192.168." + std::to_string(i) +
                    ".23 " + std::to_string(51234 + i) + " typ host generation 0 network-id " +
                    std::to_string(i + 1) + " network-cost 10";
    line(c);
  }
  line("a=end-of-candidates");
  return s;
}

std::string CandidateText() {
  return "candidate:842163049 1 udp 1677729535 203.0.113.77 51234 typ srflx raddr 192.168.0.23 "
         "rport 51234 generation 0 ufrag EsAw network-cost 999";
}

}  // namespace

// Appends the text with its surrounding quotes, so callers add none. Each CR LF becomes four
// characters, which makes an embedded SDP longer than its raw size.
void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
    // characters. As unsigned values they reach the last branch, and UTF-8 text is copied
    // unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// Values are inserted without percent encoding, so they must already be fit for a URL. Key
// "peerjs", id "sab" and token "tab" give "/peerjs?key=peerjs&id=sab&token=tab&version=1.4.7"; an
// empty partner adds no parameter.
std::string SocketTarget(std::string_view key, std::string_view id, std::string_view token,
                         std::string_view partner) {
  std::string t = "/peerjs?key=";
  t += key;
  t += "&id=";
  t += id;
  t += "&token=";
  t += token;
  t += "&version=1.4.7";
  if (!partner.empty()) {
    t += "&partner=";
    t += partner;
  }
  return t;
}

const std::string& HeartbeatText() {
  static const std::string text = R"({"type":"HEARTBEAT"})";
  return text;
}

// Key order is JSON.stringify's order of the objects PeerJS builds:
// {type, payload, dst}; OFFER payload {sdp, type, connectionId, metadata,
// browser, label, reliable, serialization}; ANSWER payload {sdp, type,
// connectionId, browser}; CANDIDATE payload {candidate, type, connectionId}.
MessageTemplates::MessageTemplates() {
  const std::string offer_sdp = ChromeSdp(true);
  const std::string answer_sdp = ChromeSdp(false);
  // These sizes are of the raw SDP, before JSON escaping lengthens it.
  offer_sdp_size_ = offer_sdp.size();
  answer_sdp_size_ = answer_sdp.size();

  offer_.head = R"({"type":"OFFER","payload":{"sdp":{"type":"offer","sdp":)";
  AppendJsonString(offer_.head, offer_sdp);
  // The head stops just inside the opening quote of the connection id. The middle begins with the
  // closing quote and ends inside the quote of dst, and the tail closes both string and object.
  offer_.head += R"(},"type":"data","connectionId":")";
  offer_.middle =
      R"(","metadata":{"name":"vantri-bench","files":0},"browser":"chrome","label":"dc_label",)"
      R"("reliable":true,"serialization":"binary"},"dst":")";
  offer_.tail = R"("})";

  answer_.head = R"({"type":"ANSWER","payload":{"sdp":{"type":"answer","sdp":)";
  AppendJsonString(answer_.head, answer_sdp);
  answer_.head += R"(},"type":"data","connectionId":")";
  answer_.middle = R"(","browser":"chrome"},"dst":")";
  answer_.tail = R"("})";

  candidate_.head = R"({"type":"CANDIDATE","payload":{"candidate":{"candidate":)";
  AppendJsonString(candidate_.head, CandidateText());
  candidate_.head += R"(,"sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"EsAw"},)";
  candidate_.head += R"("type":"data","connectionId":")";
  candidate_.middle = R"("},"dst":")";
  candidate_.tail = R"("})";
}

// For "dc_7" and "xab" an offer reads ..."connectionId":"dc_7","metadata":... and ends with
// "dst":"xab"}. Both arguments go in unescaped, so they must not contain quotes, backslashes or
// control characters.
std::string MessageTemplates::Build(SignalKind kind, std::string_view connection_id,
                                    std::string_view dst) const {
  const Parts& p = kind == SignalKind::Offer    ? offer_
                   : kind == SignalKind::Answer ? answer_
                                                : candidate_;
  std::string out;
  // The exact total is reserved, so the appends below do not reallocate while copying several
  // kilobytes.
  out.reserve(p.head.size() + connection_id.size() + p.middle.size() + dst.size() + p.tail.size());
  out += p.head;
  out += connection_id;
  out += p.middle;
  out += dst;
  out += p.tail;
  return out;
}

namespace {
// Returns a view into text, valid only as long as text is, or an empty view when the key or the
// closing quote is missing. The value ends at the first quote, so escaped quotes inside it are not
// understood.
std::string_view StringValueAfter(std::string_view text, std::string_view key) {
  size_t at = text.find(key);
  if (at == std::string_view::npos) return {};
  size_t start = at + key.size();
  size_t end = text.find('"', start);
  if (end == std::string_view::npos) return {};
  return text.substr(start, end - start);
}
}  // namespace

// The first match wins. An offer also has "type":"offer" inside its payload, so the outer type is
// found only because it comes first: {"type":"OFFER","payload":{"sdp":{"type":"offer"... gives
// OFFER.
std::string_view FindMessageType(std::string_view text) { return StringValueAfter(text, kTypeKey); }

std::string_view FindConnectionId(std::string_view text) {
  return StringValueAfter(text, kConnectionIdKey);
}

std::string MakeConnectionId(uint64_t seq) { return "dc_" + std::to_string(seq); }

// Reverses MakeConnectionId(): "dc_42" gives 42. A bare "dc_" and ids of another form give
// nullopt.
std::optional<uint64_t> ParseConnectionId(std::string_view connection_id) {
  if (connection_id.substr(0, 3) != "dc_" || connection_id.size() == 3) return std::nullopt;
  uint64_t seq = 0;
  const char* first = connection_id.data() + 3;
  const char* last = connection_id.data() + connection_id.size();
  auto [ptr, ec] = std::from_chars(first, last, seq);
  // Both tests are needed: "dc_x1" and a number beyond 64 bits set ec, while "dc_12x" converts 12
  // without an error but stops before the end.
  if (ec != std::errc{} || ptr != last) return std::nullopt;
  return seq;
}

}  // namespace vantri::bench
