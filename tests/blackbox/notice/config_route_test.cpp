// The notice as the browser sees it: the real server binary, the real
// notice-service tool and a loopback image server. GET /peerjs/config and
// GET /public/images/{name}.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "notice/md5.h"
#include "support/image_http_server.h"
#include "support/notice_fixtures.h"
#include "support/notice_service.h"
#include "support/server_process.h"

namespace vantri::notice {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vantri::testing::ImageHttpServer;
using vantri::testing::NoticeConfig;
using vantri::testing::NoticeServiceBinary;
using vantri::testing::NoticeServiceProcess;
using vantri::testing::ReadWholeFile;
using vantri::testing::ServerProcess;

// Bodies are compared as whole strings, so the key order and the absence of spaces are part of
// what the tests pin down.
constexpr const char* kEmptyNotice = R"({"image_url":"","hint":"","link_url":""})";

// A status of 0 means the transfer itself failed, because get fills it in only after a successful
// perform.
struct Reply {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// libcurl may hand over a body in several pieces, without a terminating null, so the length is
// passed on and the pieces are joined. Returning anything but the full byte count makes libcurl
// abort the transfer.
size_t appendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl calls this with one header line at a time, the status line and the closing blank line
// included; without a colon they are skipped. "Content-Type: image/png" ends up as "content-type"
// mapped to "image/png", and a repeated header keeps its last value.
size_t appendHeader(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    // For a header with no value only "\r\n" is left here: find_last_not_of gives npos, adding 1
    // wraps it to 0, and erase(0) leaves the empty string.
    value.erase(value.find_last_not_of("\r\n") + 1);
    (*static_cast<std::map<std::string, std::string>*>(out))[name] = value;
  }
  // Skipped lines must report their full size too, or the transfer would end with an error.
  return size * n;
}

// One GET with the path sent exactly as written (no dot-segment squashing).
Reply get(int port, const std::string& path) {
  Reply reply;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // Requests also run on several threads at once, where libcurl's use of signals for timeouts
  // would be a hazard.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  // Redirects are not followed, so a 3xx answer comes back as it is, with its own status and
  // headers.
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_easy_cleanup(curl);
  return reply;
}

class ConfigRouteTest : public ::testing::Test {
 protected:
  // Global initialisation belongs before any client thread starts: left to curl_easy_init, it
  // could run on several threads at once.
  ConfigRouteTest() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  // ASSERT macros need a void function, so a failed start is only recorded here and null is
  // returned. Callers must assert on the pointer before using it.
  std::unique_ptr<NoticeServiceProcess> startService(const NoticeConfig& config, int port = 0,
                                                     int delayMs = 0) {
    auto service = NoticeServiceProcess::Start(NoticeServiceBinary(), config, port, delayMs);
    EXPECT_NE(service, nullptr) << "notice-service did not start";
    return service;
  }

  // The server in the temporary folder, pointed at `noticeAddress`.
  bool startServer(const std::string& noticeAddress) {
    port_ = vantri::testing::FindFreePort();
    server_ = ServerProcess::Start(vantri::testing::ServerBinary(), dir_.path().string(),
                                   {{"PEER_HOST", "127.0.0.1"},
                                    {"PEER_PORT", std::to_string(port_)},
                                    {"VANTRI_NOTICE_ADDR", noticeAddress}});
    // Waiting for this line keeps the first request from reaching the port before the server
    // listens on it. A null process or 20 s without the line gives false.
    return server_ && server_->WaitForStderr("Server started listening", 20s);
  }

  // Needs a successful startServer first, since that call sets port_.
  Reply getConfig() { return get(port_, "/peerjs/config"); }

  // Declared before server_, so on teardown the folder object outlives the process handle that
  // uses it.
  vantri::testing::NoticeTempDir dir_;
  ImageHttpServer images_;
  std::unique_ptr<ServerProcess> server_;
  int port_ = 0;
};

TEST_F(ConfigRouteTest, UnreachableServiceGivesEmptyStringsAndIsNotAskedAgainSoon) {
  // Nothing listens at the address the server is given at first.
  const int noticePort = vantri::testing::FindFreePort();
  ASSERT_TRUE(startServer("127.0.0.1:" + std::to_string(noticePort)));

  Reply first = getConfig();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.headers["content-type"], "application/json");
  EXPECT_EQ(first.body, kEmptyNotice);

  // The service comes up at that address; the remembered failure still holds.
  auto service = startService({"late", "l", ""}, noticePort);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(getConfig().body, kEmptyNotice);
  // The count is what proves the failure was remembered: the empty body alone could also come from
  // a second failed call.
  EXPECT_EQ(service->Calls(), 0);
}

TEST_F(ConfigRouteTest, ImageThatCannotBeDownloadedFallsBackToTheBuiltInImage) {
  images_.NotFound("/gone.jpg");
  const struct {
    const char* name;
    std::string imageUrl;
  } kCases[] = {{"404", images_.Url("/gone.jpg")}, {"empty url", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fields go in as hint, link, image URL, while the JSON reply starts with the image URL.
    auto service = startService({"Tip <1> & more", "https://example.org/x", c.imageUrl});
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(startServer(service->Address()));
    Reply reply = getConfig();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              R"({"image_url":"static/img/file_drop.0ee25792.jpg",)"
              R"("hint":"Tip \u003c1\u003e \u0026 more","link_url":"https://example.org/x"})");
    EXPECT_EQ(service->Calls(), 1);
    // The next case needs a fresh server, as this one would go on answering with the notice it has
    // fetched.
    server_.reset();
  }
}

TEST_F(ConfigRouteTest, DownloadedImageIsServedBackWithItsSniffedType) {
  images_.Serve("/photo.jpg", vantri::testing::TinyJpeg());
  images_.Serve("/real.png", vantri::testing::TinyPng(), "image/png");
  images_.Redirect("/redirected.png", "/real.png");
  const struct {
    const char* name;
    std::string imageUrl;
    std::string bytes;
    const char* type;
  } kCases[] = {
      {"jpeg", images_.Url("/photo.jpg"), vantri::testing::TinyJpeg(), "image/jpeg"},
      {"png behind a redirect", images_.Url("/redirected.png"), vantri::testing::TinyPng(),
       "image/png"},
  };
  // The PNG case separates sniffing from guessing by extension: its file is named .jpg, yet it
  // must be served as image/png.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto service = startService({"hint", "link", c.imageUrl});
    ASSERT_NE(service, nullptr);
    ASSERT_TRUE(startServer(service->Address()));

    Reply config = getConfig();
    // The name is the MD5 of the URL in the notice, not of the address a redirect leads to.
    const std::string name = Md5sum(c.imageUrl) + ".jpg";
    const std::string imageUrl = "/public/images/" + name;
    EXPECT_EQ(config.body,
              R"({"image_url":")" + imageUrl + R"(","hint":"hint","link_url":"link"})");
    // 15 characters of "/public/images/", 32 hex digits and 4 of ".jpg" make 51.
    EXPECT_EQ(imageUrl.size(), 51u);
    EXPECT_EQ(ReadWholeFile(dir_.path() / "public/images" / name), c.bytes);

    // This must come after getConfig, because that request is what downloads the image and puts
    // the file in place.
    Reply image = get(port_, imageUrl);
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.headers["content-type"], c.type);
    EXPECT_EQ(image.headers["content-disposition"], "attachment; filename=public/images/" + name);
    EXPECT_EQ(image.headers["content-length"], std::to_string(c.bytes.size()));
    EXPECT_EQ(image.body, c.bytes);
    EXPECT_TRUE(server_->WaitForStdout("public/images/" + name + "\n", 5s)) << server_->Stdout();
    server_.reset();
  }
}

TEST_F(ConfigRouteTest, RefusedImageNamesAre404AndOpenNothing) {
  // The image route needs no notice service, so an address without a listener will do.
  ASSERT_TRUE(startServer("127.0.0.1:" + std::to_string(vantri::testing::FindFreePort())));
  // Files that a name escaping the folder, or a CR LF name, would reach.
  vantri::testing::WriteWholeFile(dir_.path() / "public/images/..\\x", "odd name");
  vantri::testing::WriteWholeFile(dir_.path() / "public/secret.jpg", "outside the folder");
  vantri::testing::WriteWholeFile(dir_.path() / "public/images/a\r\nb", "header breaker");

  // The backslash and CR LF names are tried against files that really exist, so their 404 comes
  // from refusing the name and not from a missing file. %5c decodes to a backslash, which is an
  // ordinary file name character on Linux.
  for (const char* path :
       {"/public/images/..\\x", "/public/images/..%5cx", "/public/images/a%0d%0ab",
        "/public/images/%0d%0a", "/public/images/missing.jpg"}) {
    SCOPED_TRACE(path);
    Reply reply = get(port_, path);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(reply.body, "404 page not found\n");
    // Uses count because operator[] would insert the header it looks for.
    EXPECT_EQ(reply.headers.count("content-disposition"), 0u);
  }
  // An encoded slash may be cleaned by the router first (a redirect); either
  // way the file outside the folder is never served.
  Reply escaped = get(port_, "/public/images/..%2fsecret.jpg");
  EXPECT_NE(escaped.status, 200);
  EXPECT_EQ(escaped.body.find("outside the folder"), std::string::npos);
  // Only the plain missing name gets as far as the path line. The reply can
  // overtake the reading of the server's output, so wait for the line first.
  EXPECT_TRUE(server_->WaitForStdout("public/images/missing.jpg\n", 5s));
  // The whole output is compared: the refused names were requested earlier, so a path line printed
  // for one of them would show up here.
  EXPECT_EQ(server_->Stdout(), "public/images/missing.jpg\n");
}

TEST_F(ConfigRouteTest, ConcurrentMissesMakeOneCallToTheService) {
  constexpr int kRequests = 8;
  images_.Serve("/c.jpg", vantri::testing::TinyJpeg());
  // A slow answer keeps the first fetch in flight while the others arrive.
  auto service = startService({"shared", "l", images_.Url("/c.jpg")}, 0, 500);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(startServer(service->Address()));

  // Sized up front so that each thread writes its own element: no lock is needed and no
  // reallocation can move the replies.
  std::vector<Reply> replies(kRequests);
  {
    // The inner block ends the jthreads' lifetime, which joins them, so the replies are complete
    // before they are read below.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kRequests; ++i) {
      // The index is captured by value, since the loop goes on changing i while the threads run.
      clients.emplace_back([&, i] { replies[i] = getConfig(); });
    }
  }
  for (const Reply& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("hint":"shared")"), std::string::npos) << r.body;
  }
  EXPECT_EQ(service->Calls(), 1);
  // One more request, after the shared fetch has finished, gets the same body from memory and
  // leaves the call count at 1.
  EXPECT_EQ(getConfig().body, replies[0].body);
  EXPECT_EQ(service->Calls(), 1);
}

}  // namespace
}  // namespace vantri::notice
