#pragma once
// A tiny loopback HTTP/1.1 server for notice-image tests. Each route answers
// with a fixed status, headers and body; "stall" routes accept the request and
// never answer. Runs on one thread of its own; port chosen by the system.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vantri::testing {

class ImageHttpServer {
 public:
  ImageHttpServer();
  ~ImageHttpServer();
  ImageHttpServer(const ImageHttpServer&) = delete;
  ImageHttpServer& operator=(const ImageHttpServer&) = delete;

  // Routes may be added or replaced while the server runs.
  void Serve(const std::string& path, std::string body, std::string contentType = "image/jpeg");
  void NotFound(const std::string& path);
  void Redirect(const std::string& path, const std::string& location, int status = 302);
  void Stall(const std::string& path);

  uint16_t Port() const;
  // "http://127.0.0.1:PORT" + path.
  std::string Url(const std::string& path) const;
  // Requests seen for `path` so far.
  int Hits(const std::string& path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Bytes of a minimal 1x1 PNG and JPEG, for content-type checks.
std::string TinyPng();
std::string TinyJpeg();

}  // namespace vantri::testing
