#include "notice/notice_client.h"

#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "notice/downloader.h"
#include "notice/md5.h"
#include "notice/schema/bexwen_link.grpc.pb.h"

namespace vantri::notice {

std::string NoticeAddress() {
  const char* env = std::getenv(kNoticeAddressEnv);
  if (env != nullptr && *env != '\0') return env;
  return kDefaultNoticeAddress;
}

AppNotice FetchClientNotice(const std::string& address) {
  // A channel of its own with its own subchannels: no connection, and no
  // reconnect back-off, outlives this fetch.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
  if (!channel) return {};
  std::unique_ptr<Bexwen::Bexwen::Stub> stub = Bexwen::Bexwen::NewStub(channel);

  grpc::ClientContext ctx;
  // Not wait-for-ready: a refused or failed connection ends the call at once.
  ctx.set_deadline(std::chrono::system_clock::now() + kFetchDeadline);
  Bexwen::EmptyMessage request;
  Bexwen::BexwenSidebarConfig reply;
  grpc::Status status = stub->FetchConfig(&ctx, request, &reply);
  if (!status.ok()) return {};

  AppNotice notice;
  notice.ImageUrl = kFallbackImageUrl;
  notice.Hint = reply.hint();
  notice.LinkUrl = reply.link_url();

  const std::string digest = Md5sum(reply.image_url());
  if (digest.empty()) return notice;
  const std::string fileName = digest + ".jpg";
  std::error_code ignored;  // a missing folder shows up as a failed download
  std::filesystem::create_directories(kImagesDir, ignored);
  if (downloadFile(reply.image_url(), std::string(kImagesDir) + "/" + fileName)) {
    notice.ImageUrl = "/" + std::string(kImagesDir) + "/" + fileName;
  }
  return notice;
}

AppNotice FetchClientNotice() { return FetchClientNotice(NoticeAddress()); }

}  // namespace vantri::notice
