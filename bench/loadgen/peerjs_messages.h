#pragma once
// The signalling traffic of a PeerJS 1.4.7 browser client, as text: the
// socket URL, HEARTBEAT, and OFFER/ANSWER/CANDIDATE messages shaped and sized
// like the ones Chrome produces (an SDP of a few KiB, candidates of ~200 B).
// Also the few scans the load generator needs on what it receives. Pure
// functions; no I/O.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantri::bench {

enum class SignalKind { Offer, Answer, Candidate };

// "/peerjs?key=K&id=I&token=T&version=1.4.7", as PeerJS builds it from its
// path option "/" and key. `partner`, when not empty, is appended as
// "&partner=P": the reference forwarder pairs sockets by it; the signalling
// server ignores unknown parameters.
std::string SocketTarget(std::string_view key, std::string_view id, std::string_view token,
                         std::string_view partner = {});

// The exact text PeerJS sends every five seconds.
const std::string& HeartbeatText();

// Pre-built message texts; Build() only splices in the connection id and the
// destination, so the load generator spends its time on the network, not on
// JSON.
class MessageTemplates {
 public:
  MessageTemplates();
  std::string Build(SignalKind kind, std::string_view connection_id, std::string_view dst) const;
  // Size of the SDP text (unescaped) inside an OFFER or ANSWER.
  size_t OfferSdpSize() const { return offer_sdp_size_; }
  size_t AnswerSdpSize() const { return answer_sdp_size_; }

 private:
  struct Parts {
    std::string head;    // up to the connection id
    std::string middle;  // between the connection id and the destination
    std::string tail;    // after the destination
  };
  Parts offer_, answer_, candidate_;
  size_t offer_sdp_size_ = 0;
  size_t answer_sdp_size_ = 0;
};

// The value of the first "type" key: the message type as both PeerJS and the
// server write it (first key of the object). Empty when absent.
std::string_view FindMessageType(std::string_view text);

// The value of "connectionId", or empty.
std::string_view FindConnectionId(std::string_view text);

// Connection ids the load generator uses: "dc_" + decimal sequence number.
std::string MakeConnectionId(uint64_t seq);
std::optional<uint64_t> ParseConnectionId(std::string_view connection_id);

// Appends `text` as a JSON string literal (with quotes).
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace vantri::bench
