#include "notice/image_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "notice/notice_client.h"
#include "util/mime_sniff.h"

namespace vantri::notice {
namespace {

constexpr size_t kSniffLen = 512;

bool refused(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return true;
  for (unsigned char c : name) {
    // Separators would leave the folder; control characters (CR, LF, NUL…)
    // would break the path line and the Content-Disposition header.
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<StoredImage> OpenImage(std::string_view imgName, std::ostream& pathLine) {
  if (refused(imgName)) return std::nullopt;

  StoredImage image;
  image.path = std::string(kImagesDir) + "/" + std::string(imgName);
  // One write per line so concurrent requests do not interleave their lines.
  pathLine << (image.path + "\n") << std::flush;

  // Non-blocking so that a FIFO planted in the folder cannot hang the request;
  // only regular files are served.
  Fd fd(::open(image.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  image.body.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    image.body.append(buf, static_cast<size_t>(n));
  }

  // The type is sniffed over a full 512-byte buffer, zero-filled past the file.
  std::string head = image.body.substr(0, kSniffLen);
  head.resize(kSniffLen, '\0');
  image.contentType = std::string(util::DetectContentType(head));
  return image;
}

std::optional<StoredImage> OpenImage(std::string_view imgName) {
  return OpenImage(imgName, std::cout);
}

}  // namespace vantri::notice
