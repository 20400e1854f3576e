/*
 * Checks which names OpenImage serves, the content type it derives from the bytes, and the path
 * line it writes to the given stream. Its paths are relative to public/images, so the fixture
 * works inside a temporary directory, where tests plant files before asking for them by bare name.
 * Refusals are judged by two things: no image returned, and whether a path line was printed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "notice/image_store.h"
#include "support/image_http_server.h"
#include "support/notice_fixtures.h"

namespace vantri::notice {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using vantri::testing::WriteWholeFile;

class ImageStoreTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the directory exists and is current before this
  // relative path is created. Swapping dir_ and cwd_ would break that, and destruction runs in
  // reverse.
  ImageStoreTest() : cwd_(dir_.path()) { fs::create_directories("public/images"); }

  vantri::testing::NoticeTempDir dir_;
  vantri::testing::ScopedCwd cwd_;
  std::ostringstream lines_;
};

TEST_F(ImageStoreTest, ServesAPngStoredUnderJpgAsPng) {
  const std::string png = vantri::testing::TinyPng();
  WriteWholeFile("public/images/0123456789abcdef0123456789abcdef.jpg", png);

  auto image = OpenImage("0123456789abcdef0123456789abcdef.jpg", lines_);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->path, "public/images/0123456789abcdef0123456789abcdef.jpg");
  // The type follows the content even though the name ends in .jpg.
  EXPECT_EQ(image->contentType, "image/png");
  EXPECT_EQ(image->body, png);
  EXPECT_EQ(lines_.str(), "public/images/0123456789abcdef0123456789abcdef.jpg\n");
}

TEST_F(ImageStoreTest, SniffsOverAZeroFilledBufferAndReturnsEveryByte) {
  const std::string big = vantri::testing::TinyJpeg() + std::string(100'000, '\x42');
  WriteWholeFile("public/images/big.jpg", big);
  WriteWholeFile("public/images/note.jpg", "short text");

  auto jpeg = OpenImage("big.jpg", lines_);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->contentType, "image/jpeg");
  EXPECT_EQ(jpeg->body, big);

  // Text shorter than the buffer is followed by zeros, which read as binary.
  auto text = OpenImage("note.jpg", lines_);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->contentType, "application/octet-stream");
  EXPECT_EQ(text->body, "short text");
}

TEST_F(ImageStoreTest, RefusedNamesOpenAndPrintNothing) {
  // Plant a file at every place a refused name could reach, so serving any
  // of them would show.
  WriteWholeFile("public/images/..\\x", "inside, odd name");
  WriteWholeFile("public/images/a/b", "nested");
  WriteWholeFile("public/secret", "outside");
  WriteWholeFile("public/images/x\r\nSet-Cookie: a=b", "header break");
  WriteWholeFile("public/images/tab\tname", "control");
  WriteWholeFile("public/images/del\x7f", "delete char");
  WriteWholeFile("public/images/nul", "what a NUL would cut the name to");

  // The s suffix on the NUL entry keeps its full 8 characters; a plain literal would be cut to
  // "nul" and test a different name.
  const std::string kRefused[] = {
      "",          ".",         "..",         "..\\x",
      "a/b",       "../secret", "\r\n",       "x\r\nSet-Cookie: a=b",
      "tab\tname", "del\x7f",   "nul\0name"s, "back\\slash",
  };
  for (const std::string& name : kRefused) {
    SCOPED_TRACE(::testing::PrintToString(name));
    EXPECT_FALSE(OpenImage(name, lines_).has_value());
  }
  EXPECT_EQ(lines_.str(), "");
}

TEST_F(ImageStoreTest, MissingOrNonRegularFilesAreNotServed) {
  fs::create_directories("public/images/dir.jpg");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // a plain blocking open would hang the test.
  ASSERT_EQ(::mkfifo("public/images/fifo.jpg", 0666), 0);

  for (const char* name : {"missing.jpg", "dir.jpg", "fifo.jpg"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(OpenImage(name, lines_).has_value());
  }
  // The path line is written before the file is opened.
  EXPECT_EQ(lines_.str(),
            "public/images/missing.jpg\npublic/images/dir.jpg\npublic/images/fifo.jpg\n");
}

}  // namespace
}  // namespace vantri::notice
