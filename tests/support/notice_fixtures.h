#pragma once
// Small file-system fixtures for the notice tests: a private temporary folder
// and a scoped change of the working directory (the notice code works
// relative to it, as the server does).
#include <filesystem>
#include <string>

namespace vantri::testing {

class NoticeTempDir {
 public:
  NoticeTempDir();
  ~NoticeTempDir();
  NoticeTempDir(const NoticeTempDir&) = delete;
  NoticeTempDir& operator=(const NoticeTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Changes the working directory for the scope. Tests in one process run one
// after another, so this is safe as long as no other thread needs the cwd.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path previous_;
};

std::string ReadWholeFile(const std::filesystem::path& path);
void WriteWholeFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace vantri::testing
