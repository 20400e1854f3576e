// The file server over the embedded web app: what "/" and "/static/…" answer,
// content types, byte ranges and the 404 text.
#include "webapp/file_server.h"

#include <gtest/gtest.h>

#include <string>

#include "webapp/embedded_fs.h"

namespace vantri::webapp {
namespace {

// Embedded paths carry no leading slash, so tests put "/" in front of this to form the request
// path. The eight hex digits belong to the file name: a picture rebuilt under another hash needs a
// new value here.
constexpr std::string_view kFallbackImage = "static/img/file_drop.0ee25792.jpg";

// The skip in SetUp keeps the test body from running when no files are embedded. The tests
// declared with plain TEST work on literal paths and data only, so they run in such a build too.
class FileServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (EmbeddedFiles().empty()) GTEST_SKIP() << "built without the web app: nothing is embedded";
  }
  // EXPECT_NE records a missing file but lets the function go on, hence the null check before the
  // dereference; the caller then compares against an empty view. ASSERT_NE cannot be used here
  // because it returns without a value.
  static std::string_view Data(std::string_view path) {
    const EmbeddedFile* f = FindEmbeddedFile(path);
    EXPECT_NE(f, nullptr) << path;
    return f ? f->data : std::string_view();
  }
};

TEST_F(FileServer, RootAnswersWithTheIndexPage) {
  FileReply r = ServeEmbeddedFile("/", std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(r.body, Data("index.html"));
  EXPECT_EQ(r.body.data(), Data("index.html").data());  // a view of the embedded bytes, no copy
  EXPECT_TRUE(r.contentRange.empty());
  // Served files leave noSniff off; the plain-text 404 and 416 replies below must set it.
  EXPECT_FALSE(r.noSniff);
}

TEST_F(FileServer, EveryEmbeddedFileIsServedWhole) {
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    // The list includes index.html, so "/index.html" must answer 200 with the page itself, just as
    // "/" does, and not redirect.
    FileReply r = ServeEmbeddedFile("/" + std::string(f.path), std::nullopt);
    EXPECT_EQ(r.status, 200) << f.path;
    EXPECT_EQ(r.body.size(), f.data.size()) << f.path;
    // The same start and the same size mean the same bytes, so the contents need no comparison,
    // and a reply that copied the file would fail.
    EXPECT_EQ(r.body.data(), f.data.data()) << f.path;
    EXPECT_FALSE(r.contentType.empty()) << f.path;
  }
}

TEST_F(FileServer, TheFallbackNoticeImageIsAJpeg) {
  FileReply r = ServeEmbeddedFile("/" + std::string(kFallbackImage), std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "image/jpeg");
  EXPECT_EQ(r.body, Data(kFallbackImage));
}

TEST_F(FileServer, ScriptsAndStylesOfTheBuildHaveTheirTypes) {
  int seen = 0;
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    std::string path(f.path);
    // Stays empty for extensions not listed here, and those files are skipped. A source map such
    // as "app.js.map" ends in ".map", so it does not count as a script.
    std::string_view want;
    if (path.ends_with(".js")) want = "text/javascript; charset=utf-8";
    if (path.ends_with(".css")) want = "text/css; charset=utf-8";
    if (path.ends_with(".png")) want = "image/png";
    if (path.ends_with(".svg")) want = "image/svg+xml";
    if (path.ends_with(".webmanifest")) want = "application/manifest+json";
    if (want.empty()) continue;
    ++seen;
    EXPECT_EQ(ServeEmbeddedFile("/" + path, std::nullopt).contentType, want) << path;
  }
  // Without this floor the test would pass even if no file had matched and nothing had been
  // checked.
  EXPECT_GE(seen, 7);
}

TEST(FileServerContentType, ExtensionFirstThenSniffing) {
  struct Case {
    std::string_view path;
    // A literal turns into a view that ends at its first NUL, so the "picture.bin" row passes just
    // the eight signature bytes. The "data.dat" row begins with a NUL and therefore gives its
    // length, 4; otherwise its view would be empty.
    std::string_view data;
    std::string_view type;
  };
  // A known extension wins without a look at the data: "not really a jpeg" under .jpg is still
  // image/jpeg, and empty data is enough for .html or .js.
  const Case cases[] = {
      {"index.html", "", "text/html; charset=utf-8"},
      {"static/js/app.0123abcd.js", "", "text/javascript; charset=utf-8"},
      {"static/css/app.0123abcd.css", "", "text/css; charset=utf-8"},
      {"static/img/a.0123abcd.jpg", "not really a jpeg", "image/jpeg"},
      {"static/img/a.0123abcd.png", "", "image/png"},
      {"static/img/a.0123abcd.svg", "<svg/>", "image/svg+xml"},
      {"static/manifest.0123abcd.webmanifest", R"({"name":"Vantri"})", "application/manifest+json"},
      {"static/js/APP.JS", "", "text/javascript; charset=utf-8"},  // extensions ignore case
      // Other extensions: the content decides.
      {"static/img/a.gif", "GIF89a\x01\x00\x01\x00", "image/gif"},
      {"static/img/picture.bin", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR", "image/png"},
      {"static/js/app.0123abcd.js.map", R"({"version":3,"sources":[]})",
       "text/plain; charset=utf-8"},
      {"static/noextension", "<!DOCTYPE html><html></html>", "text/html; charset=utf-8"},
      {"static/data.dat", std::string_view("\0\1\2\3", 4), "application/octet-stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContentTypeFor(c.path, c.data), c.type) << c.path;
  }
}

TEST_F(FileServer, ByteRanges) {
  const std::string path = "/" + std::string(kFallbackImage);
  const std::string_view data = Data(kFallbackImage);
  const std::size_t n = data.size();
  // The "bytes=100-" row needs at least one byte at offset 100, so the file must hold 101 or more.
  ASSERT_GT(n, 100u);
  const std::string total = "/" + std::to_string(n);
  // Both ends of a range are inclusive, so "bytes=0-9" is 10 bytes. With a file of 5000 bytes,
  // "bytes=-5" starts at 4995 and reports "bytes 4995-4999/5000". An end or suffix beyond the file
  // is cut to fit and still answers 206, while a malformed header gets the same 416 as a range
  // past the end.
  struct Case {
    std::string header;
    int status;
    // Unused in the 416 rows, whose body is an error text and not part of the file.
    std::size_t first;  // of the body within the file
    std::size_t length;
    std::string contentRange;
  };
  const Case cases[] = {
      {"bytes=0-9", 206, 0, 10, "bytes 0-9" + total},
      {"bytes=10-19", 206, 10, 10, "bytes 10-19" + total},
      {"bytes=0-0", 206, 0, 1, "bytes 0-0" + total},
      {"bytes=100-", 206, 100, n - 100, "bytes 100-" + std::to_string(n - 1) + total},
      {"bytes=-5", 206, n - 5, 5,
       "bytes " + std::to_string(n - 5) + "-" + std::to_string(n - 1) + total},
      {"bytes=-99999999", 206, 0, n, "bytes 0-" + std::to_string(n - 1) + total},
      {"bytes=5-99999999", 206, 5, n - 5, "bytes 5-" + std::to_string(n - 1) + total},
      {"bytes=" + std::to_string(n - 1) + "-", 206, n - 1, 1,
       "bytes " + std::to_string(n - 1) + "-" + std::to_string(n - 1) + total},
      {" bytes=0-9 ", 206, 0, 10, "bytes 0-9" + total},
      // Several ranges: the whole file.
      {"bytes=0-1,5-6", 200, 0, n, ""},
      {"", 200, 0, n, ""},
      // Past the end, backwards, empty suffix, another unit, garbage.
      {"bytes=" + std::to_string(n) + "-", 416, 0, 0, "bytes */" + std::to_string(n)},
      {"bytes=" + std::to_string(n) + "-" + std::to_string(n + 10), 416, 0, 0,
       "bytes */" + std::to_string(n)},
      {"bytes=9-5", 416, 0, 0, "bytes */" + std::to_string(n)},
      {"bytes=-0", 416, 0, 0, "bytes */" + std::to_string(n)},
      {"items=0-9", 416, 0, 0, "bytes */" + std::to_string(n)},
      {"bytes=abc", 416, 0, 0, "bytes */" + std::to_string(n)},
      {"bytes=-", 416, 0, 0, "bytes */" + std::to_string(n)},
      {"bytes=1-2-3", 416, 0, 0, "bytes */" + std::to_string(n)},
      {"bytes=99999999999999999999999-", 416, 0, 0, "bytes */" + std::to_string(n)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // The row with an empty header passes a present but empty value, not nullopt, and must still
    // get the whole file.
    FileReply r = ServeEmbeddedFile(path, std::string_view(c.header));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.contentRange, c.contentRange);
    if (c.status == 416) {
      EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
      EXPECT_TRUE(r.noSniff);
    } else {
      EXPECT_EQ(r.contentType, "image/jpeg");
      EXPECT_EQ(r.body, data.substr(c.first, c.length));
    }
  }
}

TEST(FileServerWorker, OnlyTheServiceWorkerScriptIsNamedSo) {
  struct Case {
    std::string_view path;
    bool worker;
  };
  // The name needs the static/js/ directory, exactly eight lowercase hex digits and a final .js:
  // "0123abc" has seven digits and "0123abcde" nine, so both fail.
  const Case cases[] = {
      {"static/js/service-worker.0123abcd.js", true},
      {"static/js/service-worker.0123abcd.js.map", false},
      {"static/js/service-worker.0123ABCD.js", false},
      {"static/js/service-worker.0123abc.js", false},
      {"static/js/service-worker.0123abcde.js", false},
      {"static/js/service-worker.js", false},
      {"static/js/part-fetch-worker.0123abcd.js", false},
      {"static/service-worker.0123abcd.js", false},
      {"static/js/service-worker.0123abcd.css", false},
      {"index.html", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsServiceWorkerScript(c.path), c.worker) << c.path;
}

// Browsers limit a service worker to the directory of its script, here /static/js/, unless the
// reply allows a wider scope. No other reply may carry that permission.
TEST_F(FileServer, OnlyTheServiceWorkerMayServeTheWholeSite) {
  int workers = 0;
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    const bool worker = IsServiceWorkerScript(f.path);
    workers += worker ? 1 : 0;
    EXPECT_EQ(ServeEmbeddedFile("/" + std::string(f.path), std::nullopt).wholeSiteWorker, worker)
        << f.path;
  }
  // The loop compares the flag with the name check alone, so it would also pass if a renamed
  // worker matched nowhere; the count catches that.
  EXPECT_EQ(workers, 1) << "the build holds one service worker";
  EXPECT_FALSE(ServeEmbeddedFile("/", std::nullopt).wholeSiteWorker);
  // This name fits the worker pattern but names no embedded file, so the flag must depend on a
  // file being found, not on the path alone.
  EXPECT_FALSE(
      ServeEmbeddedFile("/static/js/service-worker.00000000.js", std::nullopt).wholeSiteWorker);
}

// Directories give no listing, with or without a trailing slash, and ".." is not resolved,
// although index.html exists. Path look-up is case-sensitive: ".JPG" misses the file, even though
// content types ignore the case of an extension.
TEST_F(FileServer, PathsThatNameNoFileAre404) {
  for (std::string_view path :
       {"/static/js/nothing.js", "/static", "/static/", "/static/js", "/static/js/", "/nothing",
        "/static/../index.html", "/static/img/file_drop.0ee25792.JPG",
        "/static/img/file_drop.0ee25792.jpg/"}) {
    SCOPED_TRACE(path);
    FileReply r = ServeEmbeddedFile(path, std::nullopt);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
    EXPECT_TRUE(r.noSniff);
    // A range changes nothing for a missing file.
    EXPECT_EQ(ServeEmbeddedFile(path, std::string_view("bytes=0-1")).status, 404);
  }
}

}  // namespace
}  // namespace vantri::webapp
