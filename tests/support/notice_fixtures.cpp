/*
 * Gives tests a scratch folder, a temporary working directory and whole-file reads and writes;
 * both classes act in the constructor and undo it in the destructor, so a ScopedCwd declared after
 * its NoticeTempDir leaves the folder before it is removed.
 */
#include "notice_fixtures.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vantri::testing {

NoticeTempDir::NoticeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantri-notice-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

NoticeTempDir::~NoticeTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedCwd::ScopedCwd(const std::filesystem::path& dir)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteWholeFile(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace vantri::testing
