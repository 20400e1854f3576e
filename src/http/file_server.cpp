/*
 * Turns the reply of the embedded file lookup into an HTTP/1.1 response, taking over its status
 * and body and setting the optional headers only where the reply asks for them.
 */
#include <boost/beast/http/field.hpp>

#include "http/handlers.h"
#include "webapp/file_server.h"

namespace vantri::http {

namespace bhttp = boost::beast::http;

Response FileResponse(std::string_view path, std::optional<std::string_view> rangeHeader) {
  webapp::FileReply reply = webapp::ServeEmbeddedFile(path, rangeHeader);
  Response res{static_cast<Status>(reply.status), 11};
  // The body views the embedded tree: nothing is copied per request.
  res.body() = ResponseBody::value_type::Static(reply.body);
  if (!reply.contentType.empty()) res.set(bhttp::field::content_type, reply.contentType);
  if (!reply.contentRange.empty()) res.set(bhttp::field::content_range, reply.contentRange);
  if (reply.noSniff) res.set("X-Content-Type-Options", "nosniff");
  if (reply.wholeSiteWorker) res.set("Service-Worker-Allowed", "/");
  // Only whole (200) and partial (206) replies advertise byte ranges; a 404, for example, goes
  // without the header.
  if (reply.status == 200 || reply.status == 206) res.set(bhttp::field::accept_ranges, "bytes");
  return res;
}

}  // namespace vantri::http
