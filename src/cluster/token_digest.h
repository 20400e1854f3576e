#pragma once
// What the realm's Redis holds of a client's token. Redis may be shared with
// other software, dumped to disk or replicated, and a token is what lets a
// socket take an id over, so only its SHA-256 goes there; the registration
// and naming scripts compare digests, which are equal exactly when the tokens
// are.
#include <string>
#include <string_view>

namespace vantri::cluster {

// Lower-case hex SHA-256 of `token`.
std::string TokenDigest(std::string_view token);

}  // namespace vantri::cluster
