#pragma once
// The signalling message of the PeerJS server protocol and its exact JSON form.
// Nothing here depends on the rest of the server.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantri::models {

enum class SdpKind { Unset, Offer, Pranswer, Answer, Rollback };

struct SdpDescription {
  SdpKind type = SdpKind::Unset;  // written "unknown" when unset
  std::string sdp;
  friend bool operator==(const SdpDescription&, const SdpDescription&) = default;
};

// RTCIceCandidateInit: all four keys are always written, absent values as null.
struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  std::optional<std::string> usernameFragment;
  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

struct Payload {
  std::string Type;          // "type", always written
  std::string ConnectionID;  // "connectionId", always written
  // "metadata": any JSON value, kept as its canonical text (object members in
  // ascending key order, numbers as doubles in shortest form). Absent or null: none.
  std::optional<std::string> Metadata;
  std::string Label;          // written when not empty
  std::string Serialization;  // written when not empty
  bool Reliable = false;      // written only when true
  std::optional<IceCandidate> Candidate;
  std::optional<SdpDescription> SDP;
  std::string Browser;  // written when not empty
  std::string Msg;      // written when not empty
  friend bool operator==(const Payload&, const Payload&) = default;
};

// Keys on the wire, in this order: "type", "payload", "src", "dst" (only when not empty).
struct Message {
  std::string Type;
  Payload payload;
  std::string Src;
  std::string Dst;

  const std::string& GetType() const { return Type; }
  const std::string& GetSrc() const { return Src; }
  const std::string& GetDst() const { return Dst; }
  friend bool operator==(const Message&, const Message&) = default;
};

// A decoded message is shared read-only: it may sit in a queue and be relayed later.
using MessagePtr = std::shared_ptr<const Message>;

// The types the server acts on. The type text is compared exactly, in upper
// case; any other type (the server's own OPEN, ERROR and ID-TAKEN too, when
// a peer sends them) is Other, and ignored.
enum class MessageType : uint8_t { Other, Heartbeat, Offer, Answer, Candidate, Leave, Expire };
MessageType TypeOf(std::string_view type);

// The JSON text of the message followed by one line feed; <, > and & inside
// strings are written \u003c, \u003e, \u0026. Cannot fail.
std::string Encode(const Message& message);

// Reads one JSON text. Keys match exactly first, then ignoring letter case;
// unknown keys are ignored; null leaves a field empty; the literal null gives
// an empty message. A value of the wrong kind, or an SDP type other than
// offer/pranswer/answer/rollback (any case), fails the whole message.
Result<Message> Decode(std::string_view text);

// The SDP type a name gives, letter case aside; none for any other name.
std::optional<SdpKind> SdpKindFromName(std::string_view name);

// The memory a decoded message holds: the record itself and the text of its
// fields. What waits in a queue is counted by it.
std::size_t Footprint(const Message& message);

// Appends `text` as a JSON string (quotes included) with the escaping above.
void AppendJsonString(std::string& out, std::string_view text);

// Messages the server originates.
Message MakeOpen();
Message MakeError(std::string_view reason);
Message MakeIdTaken();
Message MakeLeave(std::string_view src, std::string_view dst);
Message MakeExpire(std::string_view src, std::string_view dst);

inline constexpr std::string_view kNoIdTokenOrKey =
    "No id, token, or key supplied to websocket server";
inline constexpr std::string_view kInvalidKey = "Invalid key provided";
inline constexpr std::string_view kConcurrentLimit = "Server has reached its concurrent user limit";
inline constexpr std::string_view kIdTaken = "ID is taken";
inline constexpr std::string_view kIdNotUtf8 = "ID is not valid UTF-8";

// True when `text` is valid UTF-8 throughout. An id that is not would be
// listed with replacement characters, as a string that addresses no one.
bool IsValidUtf8(std::string_view text);

}  // namespace vantri::models
