// FetchClientNotice and the notice cache against the real notice-service tool
// over loopback gRPC, with images from a loopback HTTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "notice/md5.h"
#include "notice/notice_cache.h"
#include "notice/notice_client.h"
#include "support/image_http_server.h"
#include "support/notice_fixtures.h"
#include "support/notice_service.h"

namespace vantri::notice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantri::testing::ImageHttpServer;
using vantri::testing::NoticeConfig;
using vantri::testing::NoticeServiceBinary;
using vantri::testing::NoticeServiceProcess;
using vantri::testing::ReadWholeFile;

// Expected as the whole ImageUrl when a reply arrived but its picture could not be stored. It has
// no leading slash, unlike the /public/images/ paths of stored pictures.
constexpr const char* kFallback = "static/img/file_drop.0ee25792.jpg";

class NoticeClientTest : public ::testing::Test {
 protected:
  // cwd_ is built from dir_.path(), so dir_ must stay declared before it: members are built in
  // declaration order and destroyed in reverse, which ends the ScopedCwd before its folder object.
  NoticeClientTest() : cwd_(dir_.path()) {}

  std::unique_ptr<NoticeServiceProcess> startService(const NoticeConfig& config, int port = 0,
                                                     int delayMs = 0) {
    // A failed start returns null, and the EXPECT below merely records it. Tests therefore check
    // the pointer with ASSERT_NE before they use the service.
    auto service = NoticeServiceProcess::Start(NoticeServiceBinary(), config, port, delayMs);
    EXPECT_NE(service, nullptr) << "notice-service did not start";
    return service;
  }

  // A loopback address where nothing listens: a port the tool held a moment ago.
  std::string deadAddress() {
    auto service = startService({});
    // The address is read before the local pointer lets go of the service at the end of the
    // function. If the tool did not start, a fixed loopback port stands in.
    return service ? service->Address() : "127.0.0.1:9";
  }

  vantri::testing::NoticeTempDir dir_;
  vantri::testing::ScopedCwd cwd_;  // public/images lands in the temporary folder
  ImageHttpServer images_;
};

TEST_F(NoticeClientTest, DownloadedImageGivesA51CharacterPathToTheStoredFile) {
  const std::string jpeg = vantri::testing::TinyJpeg();
  images_.Serve("/notice.jpg", jpeg);
  const std::string url = images_.Url("/notice.jpg");
  auto service = startService({"Read me", "https://example.org/more?a=1&b=2", url});
  ASSERT_NE(service, nullptr);

  const AppNotice notice = FetchClientNotice(service->Address());

  // 51 is 15 characters of "/public/images/", 32 hex digits of the MD5 and 4 of ".jpg".
  EXPECT_EQ(notice.ImageUrl.size(), 51u);
  EXPECT_TRUE(std::regex_match(notice.ImageUrl, std::regex("/public/images/[0-9a-f]{32}\\.jpg")))
      << notice.ImageUrl;
  EXPECT_EQ(notice.ImageUrl, "/public/images/" + Md5sum(url) + ".jpg");
  EXPECT_EQ(notice.Hint, "Read me");
  EXPECT_EQ(notice.LinkUrl, "https://example.org/more?a=1&b=2");
  // substr(1) drops the leading slash, which turns the URL path into one relative to the working
  // folder, here the temporary one.
  EXPECT_EQ(ReadWholeFile(notice.ImageUrl.substr(1)), jpeg);
  EXPECT_EQ(service->Calls(), 1);
}

TEST_F(NoticeClientTest, ImageBehindARedirectIsFollowedAndNamedAfterTheFirstUrl) {
  images_.Serve("/real.png", vantri::testing::TinyPng(), "image/png");
  images_.Redirect("/short", "/real.png");
  const std::string url = images_.Url("/short");
  auto service = startService({"h", "l", url});
  ASSERT_NE(service, nullptr);

  const AppNotice notice = FetchClientNotice(service->Address());

  // A PNG keeps its bytes but is stored under .jpg.
  ASSERT_EQ(notice.ImageUrl, "/public/images/" + Md5sum(url) + ".jpg");
  EXPECT_EQ(ReadWholeFile(notice.ImageUrl.substr(1)), vantri::testing::TinyPng());
  // One hit on the target shows that the picture came through the redirect, while the file name
  // above comes from the hash of /short.
  EXPECT_EQ(images_.Hits("/real.png"), 1);
}

TEST_F(NoticeClientTest, ImageThatCannotBeStoredFallsBackWithTheRepliesHintAndLink) {
  images_.NotFound("/missing.jpg");
  const struct {
    const char* name;
    std::string imageUrl;
  } kCases[] = {
      {"404", images_.Url("/missing.jpg")},
      {"empty url", ""},
      {"malformed url", "not a url at all"},
  };
  // One service runs for the whole table. Its empty starting config is replaced by SetConfig in
  // each round before the fetch.
  auto service = startService({});
  ASSERT_NE(service, nullptr);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    service->SetConfig({"hint <b>", "https://example.org/", c.imageUrl});
    const AppNotice notice = FetchClientNotice(service->Address());
    EXPECT_EQ(notice, (AppNotice{kFallback, "hint <b>", "https://example.org/"}))
        << service->Output();
    // A failed download must not leave a file under the name that the URL would have given it, or
    // a later reader could take it for the picture.
    EXPECT_FALSE(fs::exists("public/images/" + Md5sum(c.imageUrl) + ".jpg"));
  }
}

TEST_F(NoticeClientTest, UnwritableImageFolderFallsBack) {
  images_.Serve("/a.jpg", "bytes");
  // A regular file named public in the working folder makes it impossible to create public/images,
  // so the download has nowhere to go.
  vantri::testing::WriteWholeFile("public", "a file where the folder should be");
  auto service = startService({"h", "l", images_.Url("/a.jpg")});
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(FetchClientNotice(service->Address()), (AppNotice{kFallback, "h", "l"}));
}

TEST_F(NoticeClientTest, NoReplyGivesTheEmptyNoticeAtOnce) {
  auto broken = startService({"h", "l", ""});
  ASSERT_NE(broken, nullptr);
  broken->BreakConfig();  // the tool answers with a non-OK status

  // The broken service still holds its port while deadAddress() starts and ends another one, so
  // the two cases cannot end up with the same address.
  const struct {
    const char* name;
    std::string address;
  } kCases[] = {
      {"connection refused", deadAddress()},
      {"non-OK status", broken->Address()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    // Without a reply even the fallback picture is absent: the result equals a default AppNotice,
    // unlike the cases where only the image fails.
    EXPECT_EQ(FetchClientNotice(c.address), AppNotice{});
    // A failed connection ends the call; it does not wait for the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  EXPECT_FALSE(fs::exists("public/images"));
}

TEST_F(NoticeClientTest, SecondFetchOfOneUrlOverwritesTheSameFile) {
  // The first body has 19 characters and the second 6, so a write that did not truncate the file
  // would leave a visible tail.
  images_.Serve("/n.jpg", "first image, longer");
  auto service = startService({"h", "l", images_.Url("/n.jpg")});
  ASSERT_NE(service, nullptr);

  const AppNotice first = FetchClientNotice(service->Address());
  images_.Serve("/n.jpg", "second");
  const AppNotice second = FetchClientNotice(service->Address());

  EXPECT_EQ(first.ImageUrl, second.ImageUrl);
  EXPECT_EQ(ReadWholeFile(second.ImageUrl.substr(1)), "second");
  // Two hits mean that the second fetch downloads again instead of reusing the file already on
  // disk.
  EXPECT_EQ(images_.Hits("/n.jpg"), 2);
  // Nothing but the image itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator("public/images"), fs::directory_iterator()), 1);
}

TEST_F(NoticeClientTest, AddressComesFromTheEnvironment) {
  ::unsetenv(kNoticeAddressEnv);
  EXPECT_EQ(NoticeAddress(), "127.0.0.1:6116");
  ::setenv(kNoticeAddressEnv, "", 1);
  // A variable that is set but empty counts as unset and gives the default address.
  EXPECT_EQ(NoticeAddress(), "127.0.0.1:6116");

  auto service = startService({"from env", "", ""});
  ASSERT_NE(service, nullptr);
  ::setenv(kNoticeAddressEnv, service->Address().c_str(), 1);
  EXPECT_EQ(FetchClientNotice().Hint, "from env");
  ::unsetenv(kNoticeAddressEnv);
}

TEST_F(NoticeClientTest, ConcurrentMissesOfTheCacheMakeOneCall) {
  constexpr int kRequests = 8;
  images_.Serve("/c.jpg", "img");
  // The slow answer keeps the first fetch in flight while the others miss.
  auto service = startService({"shared", "l", images_.Url("/c.jpg")}, 0, 300);
  ASSERT_NE(service, nullptr);
  ::setenv(kNoticeAddressEnv, service->Address().c_str(), 1);
  // The clock stays at 0 for the whole test, so no passing of time on it can cause a second fetch.
  ManualClock clock(0);
  std::unique_ptr<NoticeCache> cache = NewNoticeCache(clock);
  ::unsetenv(kNoticeAddressEnv);  // the cache has taken the address already

  // Counted down once per callback. Joining the threads below only proves that the requests were
  // made; the answers may come later, on other threads.
  std::latch answered(kRequests);
  std::mutex mu;
  std::vector<AppNotice> results;
  {
    std::vector<std::jthread> requests;
    for (int i = 0; i < kRequests; ++i) {
      requests.emplace_back([&] {
        cache->GetAppNoticeAsync([&](AppNotice n) {
          std::lock_guard lock(mu);
          results.push_back(std::move(n));
          // Counting down after push_back lets the main thread read results without the mutex once
          // wait() returns: the latch orders the eight additions before that read.
          answered.count_down();
        });
      });
    }
  }
  answered.wait();
  EXPECT_EQ(service->Calls(), 1);
  for (const AppNotice& n : results) EXPECT_EQ(n.Hint, "shared");
}

}  // namespace
}  // namespace vantri::notice
