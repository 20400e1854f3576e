// Properties of the signalling socket's query parsing (id, token, key):
//  - any raw query: looking up a parameter never crashes, and a value found
//    is the decoding of some "name=value" pair of the query;
//  - a value percent-encoded byte by byte and put first in the query comes
//    back exactly, whatever bytes it holds and whatever follows it;
//  - decoding is the inverse of percent-encoding, and "+" reads as a space.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/path_clean.h"

namespace {

using vantri::http::DecodeQueryComponent;
using vantri::http::QueryValue;

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "query property broken: %s\n  '%.*s'\n  '%.*s'\n", what,
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

std::string PercentEncodeAll(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

// Some "&"-separated pair of the query whose name decodes to `name` has a
// value that decodes to `value`.
bool SomePairGives(std::string_view query, std::string_view name, std::string_view value) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    const std::string_view k = pair.substr(0, eq);
    const std::string_view v =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    auto dk = DecodeQueryComponent(k);
    auto dv = DecodeQueryComponent(v);
    if (dk && dv && *dk == name && *dv == value) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string value = in.ConsumeRandomLengthString(64);
  const std::string rawQuery = in.ConsumeRemainingBytesAsString();

  for (std::string_view name : {"id", "token", "key"}) {
    if (auto found = QueryValue(rawQuery, name)) {
      if (!SomePairGives(rawQuery, name, *found))
        Fail("value found that no pair holds", rawQuery, *found);
    }
  }

  const std::string encoded = PercentEncodeAll(value);
  auto decoded = DecodeQueryComponent(encoded);
  if (!decoded || *decoded != value)
    Fail("percent-encoding does not decode back", value, decoded.value_or(""));

  std::string plus = value;
  for (char& c : plus) {
    if (c == ' ') c = '+';
  }
  if (plus.find('%') == std::string::npos && value.find('+') == std::string::npos) {
    auto spaced = DecodeQueryComponent(plus);
    if (!spaced || *spaced != value) Fail("+ does not read as a space", plus, spaced.value_or(""));
  }

  // The first "id" wins over anything that follows.
  const std::string query = "id=" + encoded + "&" + rawQuery;
  auto first = QueryValue(query, "id");
  if (!first || *first != value)
    Fail("first id value not returned", query, first.value_or("<none>"));
  return 0;
}
