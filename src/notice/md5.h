#pragma once
// Names downloaded notice images after the MD5 of their source URL.
#include <string>
#include <string_view>

namespace vantri::notice {

// MD5 of the text's bytes as 32 lower-case hexadecimal digits. Thread-safe.
std::string Md5sum(std::string_view text);

}  // namespace vantri::notice
