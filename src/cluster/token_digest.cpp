#include "cluster/token_digest.h"

#include <openssl/evp.h>

#include <new>

#include "util/hex.h"

namespace vantri::cluster {

std::string TokenDigest(std::string_view token) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    // Only a failed allocation gets here; no digest must ever stand for two tokens.
    throw std::bad_alloc();
  }
  return LowerHex({digest, length});
}

}  // namespace vantri::cluster
