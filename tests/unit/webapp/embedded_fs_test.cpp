// The embedded tree as the build produced it: look-ups, directories, and the
// shape of the web app's build output that the index page and the server rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>

#include "webapp/embedded_fs.h"

namespace vantri::webapp {
namespace {

class EmbeddedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    if (EmbeddedFiles().empty()) GTEST_SKIP() << "built without the web app: nothing is embedded";
  }
};

TEST_F(EmbeddedTree, FilesAreSortedUniqueAndFoundByPath) {
  auto files = EmbeddedFiles();
  EXPECT_TRUE(
      std::is_sorted(files.begin(), files.end(),
                     [](const EmbeddedFile& a, const EmbeddedFile& b) { return a.path < b.path; }));
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) {
      EXPECT_NE(files[i - 1].path, files[i].path);
    }
    const EmbeddedFile* found = FindEmbeddedFile(files[i].path);
    ASSERT_NE(found, nullptr) << files[i].path;
    EXPECT_EQ(found, &files[i]);
  }
  for (std::string_view missing :
       {"", "/index.html", "index.htm", "index.html/", "static", "static/js", "zzz"}) {
    EXPECT_EQ(FindEmbeddedFile(missing), nullptr) << missing;
  }
}

TEST_F(EmbeddedTree, DirectoriesAreThoseAboveSomeFile) {
  for (std::string_view dir : {"", "static", "static/js", "static/css", "static/img"}) {
    EXPECT_TRUE(IsEmbeddedDirectory(dir)) << dir;
  }
  for (std::string_view notDir :
       {"static/", "static/j", "stat", "index.html", "favicon.ico", "nothing", "static/js/x"}) {
    EXPECT_FALSE(IsEmbeddedDirectory(notDir)) << notDir;
  }
}

TEST_F(EmbeddedTree, HoldsTheFilesTheServerAndThePageName) {
  for (std::string_view path : {"index.html", "favicon.ico", "static/img/file_drop.0ee25792.jpg"}) {
    EXPECT_NE(FindEmbeddedFile(path), nullptr) << path;
  }
  // The notice's fallback picture is a JPEG.
  const EmbeddedFile* fallback = FindEmbeddedFile("static/img/file_drop.0ee25792.jpg");
  ASSERT_NE(fallback, nullptr);
  EXPECT_TRUE(fallback->data.starts_with("\xFF\xD8\xFF"));
}

TEST_F(EmbeddedTree, AssetsCarryHashesAndScriptsTheirMaps) {
  const std::regex hashed(
      R"(static/((js|css|img|fonts)/[^/]+|manifest)\.[0-9a-f]{8}\.[a-z0-9]+(\.map)?)");
  int scripts = 0;
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    std::string path(f.path);
    if (!path.starts_with("static/")) continue;
    EXPECT_TRUE(std::regex_match(path, hashed)) << path;
    if (path.ends_with(".js")) {
      ++scripts;
      EXPECT_NE(FindEmbeddedFile(path + ".map"), nullptr) << path;
      std::string name = path.substr(path.rfind('/') + 1);
      EXPECT_NE(f.data.find("//# sourceMappingURL=" + name + ".map"), std::string_view::npos)
          << path;
    }
  }
  EXPECT_GE(scripts, 3);  // library bundle, application bundle, About chunk
}

TEST_F(EmbeddedTree, IndexPageReferencesOnlyEmbeddedFilesFromTheRoot) {
  const EmbeddedFile* index = FindEmbeddedFile("index.html");
  ASSERT_NE(index, nullptr);
  std::string html(index->data);
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Ostrelle</title>"), std::string::npos);
  EXPECT_NE(
      html.find(
          "<noscript><strong>We're sorry but Ostrelle doesn't work properly without JavaScript "
          "enabled. Please enable it to continue.</strong></noscript>"),
      std::string::npos);
  EXPECT_NE(html.find("<div id=\"app\"></div>"), std::string::npos);

  const std::regex ref(R"re((?:href|src)="([^"]*)")re");
  std::set<std::string> refs;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator();
       ++it) {
    refs.insert((*it)[1].str());
  }
  EXPECT_TRUE(refs.contains("/favicon.ico"));
  int statics = 0;
  for (const std::string& r : refs) {
    if (r == "/favicon.ico") continue;
    // Nothing from another site: the page must work on a network without internet.
    ASSERT_TRUE(r.starts_with("/static/")) << r;
    EXPECT_NE(FindEmbeddedFile(r.substr(1)), nullptr) << r;
    ++statics;
  }
  EXPECT_EQ(statics, 6);  // two bundles, two stylesheets, the About chunk, the manifest

  // Head before body: hints and styles first, the two bundles at the end of the body.
  auto body = html.find("<body>");
  ASSERT_NE(body, std::string::npos);
  EXPECT_LT(html.find("rel=\"stylesheet\""), body);
  EXPECT_GT(html.find("<script"), body);
  EXPECT_LT(html.find("chunk-vendors", html.find("<script")),
            html.find("/static/js/app.", html.find("<script")));
}

}  // namespace
}  // namespace vantri::webapp
