#pragma once
// A relayed message on its way between nodes: the frame exactly as the
// sender's node encoded it, with the destination and source it needs to be
// delivered or answered on the other side. The same bytes are published to
// the destination's node and held in a realm-wide queue.
//
//   <kind><len(dst)>:<dst><len(src)>:<src><frame>
//
// kind is 'M' for a client's message and 'N' for a notice of the relay's own
// (a LEAVE or EXPIRE it built), whose failure is not answered; lengths are
// decimal byte counts, so ids may hold any byte.
#include <optional>
#include <string>
#include <string_view>

namespace vantri::cluster {

struct Envelope {
  bool notice = false;
  std::string_view dst;
  std::string_view src;
  std::string_view frame;  // the text frame as it goes on the destination's socket
};

// A message that a client sent over HTTP through another node than its own,
// for its node to handle as if it came over the client's socket:
//
//   S<len(id)>:<id><len(token digest)>:<token digest><frame>
struct Submission {
  std::string_view id;
  std::string_view tokenDigest;  // checked again where the client is
  std::string_view frame;        // the message as the client sent it, src set to id
};

std::string EncodeEnvelope(const Envelope& envelope);
std::string EncodeSubmission(const Submission& submission);
std::optional<Submission> DecodeSubmission(std::string_view bytes);
// The parts, viewing into `bytes`; none when the bytes are not an envelope.
std::optional<Envelope> DecodeEnvelope(std::string_view bytes);

}  // namespace vantri::cluster
