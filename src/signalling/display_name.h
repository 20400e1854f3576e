#pragma once
// The display name a client may give itself: what the page shows instead of
// its id. A name is text the other pages render, so it is checked here once,
// where it enters.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantri {

// Longest name, in Unicode code points.
inline constexpr std::size_t kDisplayNameMaxCodePoints = 40;

// The name with white space trimmed at both ends (the same characters a
// browser's String.prototype.trim removes), or why it cannot be used: not
// valid UTF-8, empty after trimming, longer than the limit, or holding a
// control character.
Result<std::string> NormalizeDisplayName(std::string_view raw);

}  // namespace vantri
