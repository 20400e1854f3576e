#pragma once
// A decoder for the shape PeerJS clients actually send, tried before the
// general one: its keys as PeerJS spells them, each once, strings with only
// short escapes. It yields a message only where the general decoder would
// yield the same one; for anything else it gives none.
#include <optional>
#include <string_view>

#include "models/message.h"

namespace vantri::models::detail {

std::optional<Message> DecodeCommon(std::string_view text);

// Decode as it is without DecodeCommon in front, so that the two can be compared.
Result<Message> DecodeWithoutFastPath(std::string_view text);

}  // namespace vantri::models::detail
