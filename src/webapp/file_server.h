#pragma once
// The file server over the embedded web app, free of any transport: it maps a
// request path and an optional Range header to a status, headers and a body
// that views the embedded data (nothing is copied). Pure; safe from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace vantri::webapp {

struct FileReply {
  int status = 200;              // 200, 206, 404 or 416
  std::string_view contentType;  // static text; for 404 and 416 the plain-text form
  std::string_view body;         // the file, the requested range or the error text
  std::string contentRange;      // "bytes a-b/size" for 206, "bytes */size" for 416, else empty
  bool noSniff = false;          // add X-Content-Type-Options: nosniff (error replies)
  bool wholeSiteWorker = false;  // add Service-Worker-Allowed: / (the page's service worker)
};

// `requestPath` is the URL path, percent-decoded, beginning with "/"; "/"
// answers with index.html. Directories other than the root name no file and
// answer 404. A single byte range (bytes=a-b, a-, -n) is honoured with 206; a
// range list of several ranges is answered with the whole file (200); a
// malformed or unsatisfiable range with 416.
FileReply ServeEmbeddedFile(std::string_view requestPath,
                            std::optional<std::string_view> rangeHeader);

// Whether `path` (relative to the tree, e.g. "static/js/service-worker.0123abcd.js")
// is the page's service worker. It lives with the other scripts but serves
// the whole site (its downloads, and what the installed app is handed), which
// a browser allows only when the script's reply says so.
bool IsServiceWorkerScript(std::string_view path);

// The Content-Type for an embedded file: from the extension for the web
// app's own kinds, otherwise by content sniffing of its first bytes.
std::string_view ContentTypeFor(std::string_view path, std::string_view data);

}  // namespace vantri::webapp
