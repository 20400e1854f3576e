#pragma once
// Peer ids that the server proposes: 11 characters drawn uniformly from
// "1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" out of a
// process-wide pseudo-random source seeded from the clock (ids are public
// names, not secrets). Thread-safe.
#include <string>
#include <string_view>

namespace vantri::util {

inline constexpr std::string_view kIdAlphabet =
    "1234567890abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::size_t kIdLength = 11;

std::string RandomToken();

}  // namespace vantri::util
