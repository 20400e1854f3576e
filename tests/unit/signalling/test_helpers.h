#pragma once
// Small helpers shared by the signalling tests.
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "models/message.h"
#include "signalling/client.h"
#include "signalling/realm.h"
#include "support/fake_socket.h"

namespace vantri::testing {

// Keeps every log line written to it.
class CaptureSink : public LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines at `level` whose text contains `text`.
  int Count(std::string_view level, std::string_view text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    const std::string levelPair = "level=" + std::string(level) + " ";
    for (const auto& line : lines_) {
      if (line.find(levelPair) != std::string::npos && line.find(text) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline models::MessagePtr Msg(std::string type, std::string src, std::string dst) {
  auto m = std::make_shared<models::Message>();
  m->Type = std::move(type);
  m->Src = std::move(src);
  m->Dst = std::move(dst);
  return m;
}

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// Registers id under the token "token-<id>" with a fake socket (or none) and
// lastPing = the realm's now; an id registered already gets the socket.
inline ClientPtr Register(Realm& realm, const std::string& id,
                          std::shared_ptr<FakeSocket> socket = nullptr) {
  return realm.Register(id, "token-" + id, std::move(socket), kNoLimit).client;
}

inline std::string LeaveText(const std::string& src, const std::string& dst) {
  return R"({"type":"LEAVE","payload":{"type":"","connectionId":""},"src":")" + src +
         R"(","dst":")" + dst + "\"}\n";
}

inline std::string ExpireText(const std::string& src, const std::string& dst) {
  return R"({"type":"EXPIRE","payload":{"type":"","connectionId":""},"src":")" + src +
         R"(","dst":")" + dst + "\"}\n";
}

}  // namespace vantri::testing
