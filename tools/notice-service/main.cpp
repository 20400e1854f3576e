// notice-service --listen HOST:PORT --config notice.yaml [--delay-ms N]
//
// Serves /Bexwen.Bexwen/FetchConfig over plaintext gRPC with the hint,
// link_url and image_url of a YAML file. The file is read again on every call,
// so a notice can be changed without a restart. Port 0 picks a free port.
// Standard output: "notice-service listening on HOST:PORT" once ready, then
// "FetchConfig call N" for every call. Stops on SIGINT or SIGTERM.
#include <grpcpp/grpcpp.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "notice/schema/bexwen_link.grpc.pb.h"

namespace {

struct Options {
  std::string listen;
  std::string config;
  long delayMs = 0;
};

int usage(const char* why) {
  std::cerr << "notice-service: " << why << "\n"
            << "usage: notice-service --listen HOST:PORT --config FILE.yaml [--delay-ms N]\n";
  return 2;
}

// Empty keys are allowed and read as empty strings.
std::optional<Bexwen::BexwenSidebarConfig> loadConfig(const std::string& path, std::string& err) {
  try {
    YAML::Node root = YAML::LoadFile(path);
    if (!root.IsNull() && !root.IsMap()) {
      err = path + ": not a mapping of hint, link_url and image_url";
      return std::nullopt;
    }
    Bexwen::BexwenSidebarConfig config;
    auto text = [&](const char* key) {
      return root[key] && !root[key].IsNull() ? root[key].as<std::string>() : std::string();
    };
    config.set_hint(text("hint"));
    config.set_link_url(text("link_url"));
    config.set_image_url(text("image_url"));
    return config;
  } catch (const YAML::Exception& e) {
    err = path + ": " + e.what();
    return std::nullopt;
  }
}

class NoticeService final : public Bexwen::Bexwen::Service {
 public:
  explicit NoticeService(const Options& options) : options_(options) {}

  grpc::Status FetchConfig(grpc::ServerContext*, const Bexwen::EmptyMessage*,
                           Bexwen::BexwenSidebarConfig* reply) override {
    const long n = ++calls_;
    std::printf("FetchConfig call %ld\n", n);
    std::fflush(stdout);
    if (options_.delayMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(options_.delayMs));
    std::string err;
    auto config = loadConfig(options_.config, err);
    if (!config) {
      std::cerr << "notice-service: " << err << "\n";
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "notice configuration unreadable");
    }
    *reply = std::move(*config);
    return grpc::Status::OK;
  }

 private:
  const Options& options_;
  std::atomic<long> calls_{0};
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage(("missing value for " + arg).c_str());
    std::string value = argv[++i];
    if (arg == "--listen") {
      options.listen = value;
    } else if (arg == "--config") {
      options.config = value;
    } else if (arg == "--delay-ms") {
      char* end = nullptr;
      options.delayMs = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || options.delayMs < 0) {
        return usage("--delay-ms needs a non-negative number");
      }
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (options.listen.empty() || options.config.empty())
    return usage("--listen and --config are required");
  std::string err;
  if (!loadConfig(options.config, err)) {
    std::cerr << "notice-service: " << err << "\n";
    return 1;
  }

  // Signals are taken by sigwait below, not by whichever thread gRPC runs.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  NoticeService service(options);
  int port = 0;
  grpc::ServerBuilder builder;
  // gRPC would otherwise share a busy port with another process.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(options.listen, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "notice-service: cannot listen on " << options.listen << "\n";
    return 1;
  }
  const std::string host = options.listen.substr(0, options.listen.rfind(':'));
  std::printf("notice-service listening on %s:%d\n", host.c_str(), port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}
