/*
 * Drives downloadFile against a test HTTP server and checks both the returned result and what is
 * left on disk. A test first sets up routes on the server, then fetches a URL built from it into
 * the fixture's temporary folder, usually to the same target path. Success is judged by the bytes
 * stored there, failure by an earlier file surviving unchanged, and the folder listing exposes
 * stray temporary files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "notice/downloader.h"
#include "support/image_http_server.h"
#include "support/notice_fixtures.h"

namespace vantri::notice {
namespace {

namespace fs = std::filesystem;
using vantri::testing::ImageHttpServer;
using vantri::testing::ReadWholeFile;
using vantri::testing::WriteWholeFile;

class DownloadFileTest : public ::testing::Test {
 protected:
  // Only the target itself may remain in the folder: no temporary leftovers.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    // The path from filename() converts to std::string implicitly only where native paths are char
    // strings, as on POSIX.
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    return names;
  }
  std::string target() const { return (dir_.path() / "img.jpg").string(); }

  ImageHttpServer images_;
  vantri::testing::NoticeTempDir dir_;
};

TEST_F(DownloadFileTest, StoresTheBodyWithMode0666LessUmask) {
  const std::string png = vantri::testing::TinyPng();
  images_.Serve("/a.png", png, "image/png");

  auto result = downloadFile(images_.Url("/a.png"), target());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(ReadWholeFile(target()), png);
  EXPECT_EQ(entries(), std::vector<std::string>{"img.jpg"});

  // The mask can only be read by setting it, so the second call puts the old value back. With a
  // mask of 022 the expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(DownloadFileTest, FollowsRedirects) {
  images_.Serve("/real.jpg", "JPEGBYTES");
  // The chain covers two forms of target: a bare path on the first hop and a full URL on the
  // second.
  images_.Redirect("/moved.jpg", "/hop.jpg", 301);
  images_.Redirect("/hop.jpg", images_.Url("/real.jpg"), 302);

  auto result = downloadFile(images_.Url("/moved.jpg"), target());
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(ReadWholeFile(target()), "JPEGBYTES");
}

TEST_F(DownloadFileTest, EmptyBodyGivesAnEmptyFile) {
  images_.Serve("/empty", "");
  ASSERT_TRUE(downloadFile(images_.Url("/empty"), target()).ok());
  EXPECT_TRUE(fs::exists(target()));
  EXPECT_EQ(fs::file_size(target()), 0u);
}

TEST_F(DownloadFileTest, SecondDownloadOverwritesTheFirst) {
  images_.Serve("/x", "first, and longer than the second");
  ASSERT_TRUE(downloadFile(images_.Url("/x"), target()).ok());
  // The new body is shorter on purpose: writing over the old file without truncating it would
  // leave the tail of the first text behind.
  images_.Serve("/x", "second");
  ASSERT_TRUE(downloadFile(images_.Url("/x"), target()).ok());
  EXPECT_EQ(ReadWholeFile(target()), "second");
}

TEST_F(DownloadFileTest, FailuresStoreNothingAndKeepAnEarlierFile) {
  images_.NotFound("/gone.jpg");
  images_.Redirect("/to-gone.jpg", "/gone.jpg");
  images_.Redirect("/loop", "/loop");
  images_.Serve("/a.jpg", "served only to a full URL");

  const struct {
    const char* name;
    std::string url;
    const char* error;  // exact text, or nullptr for any request error
  } kCases[] = {
      {"404", images_.Url("/gone.jpg"), kNon200Error},
      {"redirect to 404", images_.Url("/to-gone.jpg"), kNon200Error},
      {"empty url", "", nullptr},
      {"malformed url", "http://[::1", nullptr},
      {"url without a scheme", images_.Url("/a.jpg").substr(7), nullptr},
      {"local file url", "file:///etc/hostname", nullptr},
      {"redirect loop", images_.Url("/loop"), nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Rewritten for each case, so one case that damages the file cannot affect the next.
    WriteWholeFile(target(), "earlier image");
    auto result = downloadFile(c.url, target());
    ASSERT_FALSE(result.ok());
    if (c.error != nullptr) {
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(ReadWholeFile(target()), "earlier image");
    EXPECT_EQ(entries(), std::vector<std::string>{"img.jpg"});
  }
}

TEST_F(DownloadFileTest, MissingFolderIsAnError) {
  images_.Serve("/a.jpg", "bytes");
  auto result = downloadFile(images_.Url("/a.jpg"), (dir_.path() / "no/such/img.jpg").string());
  EXPECT_FALSE(result.ok());
}

TEST_F(DownloadFileTest, StalledServerIsCutOffByTheTimeLimit) {
  images_.Stall("/slow.jpg");
  const auto start = std::chrono::steady_clock::now();
  auto result = downloadFile(images_.Url("/slow.jpg"), target(), std::chrono::milliseconds(300));
  EXPECT_FALSE(result.ok());
  // The bound is far looser than the 300 ms limit, so a slow machine passes while a download that
  // ignores the limit and hangs for long does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(DownloadFileTest, ConcurrentDownloadsToOnePathNeverInterleave) {
  // Two different bodies of one size: a file mixing both bytes would show
  // writes interleaving in one file.
  constexpr size_t kSize = 2 * 1024 * 1024;
  images_.Serve("/a", std::string(kSize, 'A'));
  images_.Serve("/b", std::string(kSize, 'B'));

  for (int round = 0; round < 5; ++round) {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      // Threads 0 and 2 fetch /b, threads 1 and 3 fetch /a, so both bodies compete for the target.
      threads.emplace_back(
          [&, i] { EXPECT_TRUE(downloadFile(images_.Url(i % 2 ? "/a" : "/b"), target()).ok()); });
    }
    // Destroying a jthread joins it, so the file is read only after the four downloads have
    // finished. Which body wins is left open.
    threads.clear();
    const std::string stored = ReadWholeFile(target());
    ASSERT_EQ(stored.size(), kSize);
    EXPECT_TRUE(stored == std::string(kSize, 'A') || stored == std::string(kSize, 'B'));
    EXPECT_EQ(entries(), std::vector<std::string>{"img.jpg"});
  }
}

}  // namespace
}  // namespace vantri::notice
