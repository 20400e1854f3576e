#pragma once
// The web app's build output (frontend/dist), compiled into the program.
// Read-only; safe from any thread.
#include <span>
#include <string_view>

namespace vantri::webapp {

struct EmbeddedFile {
  std::string_view path;  // relative to frontend/dist, e.g. "index.html", "static/js/app.1a2b3c4d.js"
  std::string_view data;
};

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> EmbeddedFiles();
// The file at `path` (relative, no leading "/"), or null.
const EmbeddedFile* FindEmbeddedFile(std::string_view path);
// True when `path` names a directory of the tree ("" is the root, "static", "static/js").
bool IsEmbeddedDirectory(std::string_view path);

}  // namespace vantri::webapp
