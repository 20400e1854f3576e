/*
 * Reads a file into a string through POSIX calls, in chunks of at most 8192 bytes until read
 * returns zero; an interrupted read is tried again.
 */
#include "base/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantri {

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  const auto failure = [&](const char* op) {
    return Error{std::string(op) + " " + path.string() + ": " + std::strerror(errno)};
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure("open");
  std::string content;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The text is built before close, which may overwrite errno.
      const Error error = failure("read");
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace vantri
