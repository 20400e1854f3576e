#include "notice/downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace vantri::notice {
namespace {

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A file written under a unique temporary name and renamed into place only
// when the whole body has arrived; removed if that never happens.
class TempFile {
 public:
  explicit TempFile(std::string target) : target_(std::move(target)) {}
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool open(std::string& err) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string name = target_ + ".tmp" + std::to_string(::getpid()) + "-" +
                         std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
      int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fd;
        tmp_ = std::move(name);
        return true;
      }
      if (errno != EEXIST) break;
    }
    err = "open " + target_ + ": " + std::strerror(errno);
    return false;
  }
  bool isOpen() const { return fd_ >= 0; }

  bool write(const char* data, size_t size) {
    while (size > 0) {
      ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  bool commit(std::string& err) {
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
      err = "close " + target_ + ": " + std::strerror(errno);
      return false;
    }
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
      err = "rename " + target_ + ": " + std::strerror(errno);
      return false;
    }
    tmp_.clear();
    return true;
  }

 private:
  std::string target_;
  std::string tmp_;
  int fd_ = -1;
};

struct Transfer {
  CURL* curl;
  TempFile file;
  std::string error;  // set when the body could not be stored
};

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // Bodies of other replies are never stored; the status decides afterwards.
  if (status != 200) return bytes;
  if (!t->file.isOpen() && !t->file.open(t->error)) return 0;  // 0 aborts the transfer
  if (!t->file.write(data, bytes)) {
    t->error = std::string("write: ") + std::strerror(errno);
    return 0;
  }
  return bytes;
}

}  // namespace

Result<Done> downloadFile(const std::string& url, const std::string& path,
                          std::chrono::milliseconds timeLimit) {
  initCurlOnce();
  // libcurl would guess "http://" for a URL without a scheme; such a URL is
  // malformed here, as it is for any HTTP client that does not guess.
  {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed) return Error{"curl_url failed"};
    CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    if (uc != CURLUE_OK) return Error{"parse " + url + ": " + curl_url_strerror(uc)};
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error{"curl_easy_init failed"};

  Transfer t{curl.get(), TempFile(path), {}};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // An image URL is a web address; never let it (or a redirect) read local
  // files or speak other protocols.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimit.count()));
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // several threads may download at once
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  if (!t.error.empty()) return Error{t.error};
  if (rc != CURLE_OK) return Error{std::string("GET ") + url + ": " + curl_easy_strerror(rc)};

  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return Error{kNon200Error};

  std::string err;
  // An empty 200 body still makes an (empty) file.
  if (!t.file.isOpen() && !t.file.open(err)) return Error{err};
  if (!t.file.commit(err)) return Error{err};
  return Done{};
}

}  // namespace vantri::notice
