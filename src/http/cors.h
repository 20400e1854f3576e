#pragma once
// The CORS layer in front of the router: any origin, methods GET, POST and
// OPTIONS, request headers Origin, Accept, Content-Type and X-Requested-With,
// credentials allowed, nothing exposed, no max-age. It writes no log lines.
// Pure functions.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantri::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct CorsRequest {
  std::string_view method;
  std::string_view origin;          // Origin
  std::string_view requestMethod;   // Access-Control-Request-Method
  std::string_view requestHeaders;  // Access-Control-Request-Headers
};

struct CorsDecision {
  // A preflight is answered 200 with an empty body by the layer itself and
  // never reaches the router.
  bool preflight = false;
  // Response headers to add, in order; "Vary" may appear more than once.
  HeaderList headers;
};

CorsDecision ApplyCors(const CorsRequest& request);

// Splits a header-name list at commas and spaces, drops characters other
// than letters, digits, "-" and "_", and capitalises each word's first
// letter and each letter after "-" or "_" (lower case otherwise).
std::vector<std::string> NormalizeHeaderList(std::string_view list);

}  // namespace vantri::http
