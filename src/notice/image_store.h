#pragma once
// The transport-free half of the notice-image route: which file a name maps
// to, and its bytes and sniffed content type.
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace vantri::notice {

struct StoredImage {
  std::string path;         // "public/images/" + name, relative to the working directory
  std::string contentType;  // sniffed over the first 512 bytes, zero-filled
  std::string body;         // the whole file
};

// Refuses (nullopt, nothing opened or printed) an empty name, "." and "..",
// and names holding "/", "\" or a control character, so the file always lies
// directly in public/images and the path is safe inside a header. Otherwise
// writes the path as one line to `pathLine` (flushed), then reads the file;
// a missing, unreadable or non-regular file gives nullopt. Thread-safe.
std::optional<StoredImage> OpenImage(std::string_view imgName, std::ostream& pathLine);

// OpenImage with the path line on standard output.
std::optional<StoredImage> OpenImage(std::string_view imgName);

}  // namespace vantri::notice
