#pragma once
// The table that the build generates from frontend/dist (embed_files.cmake).
#include <span>

#include "webapp/embedded_fs.h"

namespace vantri::webapp::detail {

// Every embedded file, sorted by path; the data of each is followed by a NUL
// byte that is not part of it.
std::span<const EmbeddedFile> GeneratedFiles();

}  // namespace vantri::webapp::detail
