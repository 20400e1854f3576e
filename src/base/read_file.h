#pragma once
// Reading a whole file for start-up: the configuration, the TLS certificate
// and key. The error says which step failed on which path, with the
// system's reason ("open /etc/x.pem: No such file or directory").
#include <filesystem>
#include <string>

#include "util/result.h"

namespace vantri {

Result<std::string> ReadWholeFile(const std::filesystem::path& path);

}  // namespace vantri
