#pragma once
// The shared realm of a node that is the whole realm: registrations are
// decided in its Realm, a message for a peer that is not connected waits in
// the Realm's queue for it (within the queue limits; one that does not fit
// is answered with EXPIRE, and the refusal is logged once per sender and
// destination), and the lists are the Realm's. Redis is never contacted.
// Thread-safe; every `done` runs at once on the caller's thread.
#include <memory>

#include "base/logger.h"
#include "base/options.h"
#include "signalling/realm.h"
#include "signalling/relay_metrics.h"
#include "signalling/shared_realm.h"

namespace vantri {

class SingleNode : public ISharedRealm {
 public:
  // `relay` sends the EXPIRE that answers a refused message. `metrics`, when
  // given, counts what is queued. logSink, when given, receives the log lines
  // instead of standard error.
  SingleNode(Realm& realm, const Options& opts, Relay relay, RelayMetrics* metrics = nullptr,
             std::shared_ptr<LogSink> logSink = nullptr);

  std::optional<Error> Start() override { return std::nullopt; }
  void Stop() override {}
  void Register(const std::string& id, const std::string& token, SocketPtr socket,
                std::size_t limit, RegisterDone done) override;
  void Unregister(const ClientPtr&) override {}
  void Forward(const models::MessagePtr& message, models::MessageType type, bool notice) override;
  // No other node holds a client: every id this node does not hold is Unknown.
  void Submit(const std::string&, const std::string&, const models::MessagePtr&,
              SubmitDone done) override {
    done(Submitted::Unknown);
  }
  void ListIds(IdsDone done) override;
  void ListNames(NamesDone done) override;
  // Unauthorized before Refused: the caller is checked first.
  void SetName(const std::string& id, const std::string& token, std::optional<std::string> name,
               SetNameDone done) override;
  void AppendMetrics(std::string&) const override {}

 private:
  Realm& realm_;
  Relay relay_;
  RelayMetrics* const metrics_;
  Logger log_;
};

}  // namespace vantri
