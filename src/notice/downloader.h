#pragma once
// One HTTP GET of the notice image into a local file.
#include <chrono>
#include <string>

#include "util/result.h"

namespace vantri::notice {

// The whole download, redirects included, must end within this time so that a
// stalled image server cannot hold a config request forever.
inline constexpr std::chrono::milliseconds kDownloadTimeLimit{15000};

inline constexpr const char* kNon200Error = "Received non 200 response code";

struct Done {};

// Fetches `url` (http or https; redirects followed) and stores the body at
// `path`. The body goes to a temporary file beside `path` that is renamed into
// place once complete, so concurrent downloads of one URL never interleave and
// a failed download leaves any earlier file untouched. The file gets mode 0666
// (less the umask). A status other than 200 is the error kNon200Error.
// Blocking; safe to call from several threads at once.
Result<Done> downloadFile(const std::string& url, const std::string& path,
                          std::chrono::milliseconds timeLimit = kDownloadTimeLimit);

}  // namespace vantri::notice
