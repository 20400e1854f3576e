#include "webapp/embedded_fs.h"

#include <algorithm>
#include <string>

#include "webapp/embedded_table.h"

namespace vantri::webapp {

std::span<const EmbeddedFile> EmbeddedFiles() { return detail::GeneratedFiles(); }

namespace {

// First file whose path is not less than `path`.
const EmbeddedFile* LowerBound(std::string_view path) {
  auto files = EmbeddedFiles();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return files.data() + (it - files.begin());
}

const EmbeddedFile* End() {
  auto files = EmbeddedFiles();
  return files.data() + files.size();
}

}  // namespace

const EmbeddedFile* FindEmbeddedFile(std::string_view path) {
  const EmbeddedFile* f = LowerBound(path);
  return f != End() && f->path == path ? f : nullptr;
}

bool IsEmbeddedDirectory(std::string_view path) {
  if (path.empty()) return true;
  if (path.back() == '/') return false;
  // A directory exists exactly when some file lies below it; files sort
  // right after their directory's name followed by "/".
  std::string prefix(path);
  prefix += '/';
  const EmbeddedFile* f = LowerBound(prefix);
  return f != End() && f->path.starts_with(prefix);
}

}  // namespace vantri::webapp
