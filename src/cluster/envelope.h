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

std::string EncodeEnvelope(const Envelope& envelope);
// The parts, viewing into `bytes`; none when the bytes are not an envelope.
std::optional<Envelope> DecodeEnvelope(std::string_view bytes);

}  // namespace vantri::cluster
