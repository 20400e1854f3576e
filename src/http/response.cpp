/*
 * Builds HTTP/1.1 responses (Beast writes that version as 11); PlainTextError goes through
 * MakeResponse for its body and type.
 */
#include "http/response.h"

#include <boost/beast/http/field.hpp>

namespace vantri::http {

namespace bhttp = boost::beast::http;

Response MakeResponse(Status status, std::string_view contentType, std::string body) {
  Response res{status, 11};
  // Tested before the move below, which takes the text out of `body`.
  if (!contentType.empty() && !body.empty()) res.set(bhttp::field::content_type, contentType);
  res.body().assign(std::move(body));
  return res;
}

Response EmptyResponse(Status status) { return Response{status, 11}; }

Response PlainTextError(Status status, std::string_view message) {
  Response res = MakeResponse(status, "text/plain; charset=utf-8", std::string(message) + "\n");
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

}  // namespace vantri::http
