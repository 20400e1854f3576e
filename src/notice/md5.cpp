#include "notice/md5.h"

#include <openssl/evp.h>

#include <memory>

#include "util/hex.h"

namespace vantri::notice {

std::string Md5sum(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
    // Only out-of-memory gets here; an empty name makes the download fail
    // into the fallback image rather than write a wrong file.
    return {};
  }
  return LowerHex({digest, len});
}

}  // namespace vantri::notice
