/*
 * Works out which CORS headers a response gets, from the method, the origin and the two preflight
 * request headers. ApplyCors has two paths: a preflight must pass the origin, method and
 * header-name checks before an Allow header is added, while an ordinary request needs just an
 * origin and an allowed method. A refused request still gets its Vary headers.
 */
#include "http/cors.h"

#include <algorithm>
#include <array>

namespace vantri::http {

namespace {

constexpr std::array<std::string_view, 4> kAllowedHeaders = {"Origin", "Accept", "Content-Type",
                                                             "X-Requested-With"};

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool MethodAllowed(std::string_view upperMethod) {
  return upperMethod == "GET" || upperMethod == "POST" || upperMethod == "OPTIONS";
}

}  // namespace

std::vector<std::string> NormalizeHeaderList(std::string_view list) {
  std::vector<std::string> out;
  std::string word;
  bool upper = true;
  for (char c : list) {
    if (c == ' ' || c == ',') {
      // With "accept, x-requested-with" the comma stores "Accept", and the space after it finds an
      // empty word and stores nothing; the rest becomes "X-Requested-With".
      if (!word.empty()) out.push_back(std::move(word));
      // A moved-from string has no specified content, so it is emptied before the next word.
      word.clear();
      upper = true;
      continue;
    }
    if (c >= 'a' && c <= 'z') {
      word.push_back(upper ? static_cast<char>(c - 'a' + 'A') : c);
    } else if (c >= 'A' && c <= 'Z') {
      word.push_back(upper ? c : static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= '0' && c <= '9') || c == '-' || c == '_') {
      word.push_back(c);
    }
    upper = c == '-' || c == '_';
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

CorsDecision ApplyCors(const CorsRequest& request) {
  CorsDecision d;
  // OPTIONS without a requested method is no preflight and takes the ordinary path below.
  if (request.method == "OPTIONS" && !request.requestMethod.empty()) {
    d.preflight = true;
    d.headers.emplace_back("Vary", "Origin");
    d.headers.emplace_back("Vary", "Access-Control-Request-Method");
    d.headers.emplace_back("Vary", "Access-Control-Request-Headers");
    // `preflight` is already set on these early returns, so a refusal shows only in the missing
    // Allow headers.
    if (request.origin.empty()) return d;
    const std::string method = Upper(request.requestMethod);
    if (!MethodAllowed(method)) return d;
    const std::vector<std::string> requested = NormalizeHeaderList(request.requestHeaders);
    for (const auto& name : requested) {
      // An exact comparison is enough, as the names were brought to the spelling of
      // kAllowedHeaders; one unknown name refuses the whole preflight.
      if (std::find(kAllowedHeaders.begin(), kAllowedHeaders.end(), name) ==
          kAllowedHeaders.end()) {
        return d;
      }
    }
    d.headers.emplace_back("Access-Control-Allow-Origin", "*");
    d.headers.emplace_back("Access-Control-Allow-Methods", method);
    if (!requested.empty()) {
      std::string joined;
      for (const auto& name : requested) {
        if (!joined.empty()) joined += ", ";
        joined += name;
      }
      d.headers.emplace_back("Access-Control-Allow-Headers", std::move(joined));
    }
    d.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    return d;
  }
  d.headers.emplace_back("Vary", "Origin");
  if (!request.origin.empty() && MethodAllowed(Upper(request.method))) {
    d.headers.emplace_back("Access-Control-Allow-Origin", "*");
    d.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  }
  return d;
}

}  // namespace vantri::http
