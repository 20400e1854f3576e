// Properties of the content-type sniffer: it never reads past its input or
// crashes, answers a well-formed media type, looks at no more than the first
// 512 bytes, and gives the same answer for the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/mime_sniff.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "sniffer property broken: %s: '%.*s' vs '%.*s'\n", what,
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

void CheckType(std::string_view type) {
  if (type.empty() || type.find('/') == std::string_view::npos) Fail("not a media type", type);
  for (char c : type) {
    if (c < 0x20 || c > 0x7e) Fail("non-printable byte in the media type", type);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy so that ASan sees any read past the end.
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view input(bytes);
  const std::string first(vantri::util::DetectContentType(input));
  CheckType(first);

  const std::string again(vantri::util::DetectContentType(std::string(input)));
  if (first != again) Fail("same bytes, different answer", first, again);

  const std::string head(vantri::util::DetectContentType(std::string(input.substr(0, 512))));
  if (first != head) Fail("bytes beyond 512 changed the answer", first, head);

  if (size <= 512) {
    // Padding past the first 512 bytes must not matter either.
    std::string padded(input);
    padded.resize(512, '\0');
    padded.append(64, 'x');
    const std::string withTail(vantri::util::DetectContentType(padded));
    const std::string exactly512(vantri::util::DetectContentType(padded.substr(0, 512)));
    if (withTail != exactly512) Fail("bytes beyond 512 changed the answer", withTail, exactly512);
  }
  return 0;
}
