#pragma once
// The keys of a signalling message at each level of its JSON form, and the
// field each one fills. Both decoders read keys through these tables: the
// general one matches a key as spelled first and then ignoring letter case,
// the one for the PeerJS shape only as spelled.
#include <cstdint>
#include <iterator>
#include <string_view>

namespace vantri::models::detail {

enum class Field : uint8_t {
  None,
  Unknown,
  // Message
  Type,
  Payload,
  Src,
  Dst,
  // Payload
  PayloadType,
  ConnectionID,
  Metadata,
  Label,
  Serialization,
  Reliable,
  Candidate,
  SDP,
  Browser,
  Msg,
  // IceCandidate
  CandidateText,
  SdpMid,
  SdpMLineIndex,
  UsernameFragment,
  // SdpDescription
  SdpType,
  SdpText,
};

struct KeyName {
  std::string_view wire;   // as PeerJS spells it, which nearly every key is
  std::string_view lower;  // what a key folds to when letter case is ignored
  Field field;
};

inline constexpr KeyName kMessageKeys[] = {{"type", "type", Field::Type},
                                           {"payload", "payload", Field::Payload},
                                           {"src", "src", Field::Src},
                                           {"dst", "dst", Field::Dst}};
inline constexpr KeyName kPayloadKeys[] = {{"type", "type", Field::PayloadType},
                                           {"connectionId", "connectionid", Field::ConnectionID},
                                           {"metadata", "metadata", Field::Metadata},
                                           {"label", "label", Field::Label},
                                           {"serialization", "serialization", Field::Serialization},
                                           {"reliable", "reliable", Field::Reliable},
                                           {"candidate", "candidate", Field::Candidate},
                                           {"sdp", "sdp", Field::SDP},
                                           {"browser", "browser", Field::Browser},
                                           {"msg", "msg", Field::Msg}};
inline constexpr KeyName kCandidateKeys[] = {
    {"candidate", "candidate", Field::CandidateText},
    {"sdpMid", "sdpmid", Field::SdpMid},
    {"sdpMLineIndex", "sdpmlineindex", Field::SdpMLineIndex},
    {"usernameFragment", "usernamefragment", Field::UsernameFragment}};
inline constexpr KeyName kSdpKeys[] = {{"type", "type", Field::SdpType},
                                       {"sdp", "sdp", Field::SdpText}};

// A decoder remembers which keys of an object it has seen in one bit each.
static_assert(std::size(kPayloadKeys) <= 32);

}  // namespace vantri::models::detail
