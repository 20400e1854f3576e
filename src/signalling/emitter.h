#pragma once
// The signalling core's events, for the parts of the server outside it. Its
// one event, "left", is raised for every record that leaves the realm,
// whatever the reason: a close frame, LEAVE, a message over the size limit,
// dropped as silent or dead, taken over by a registration elsewhere.
//
// Listeners are added while the server is built. Raising an event runs its
// listeners one after another on the raising thread, in the order they were
// added, and returns when all have finished; they must not block. On and
// Emit may be called from any thread; a listener added during an Emit is
// called from the next one on.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "signalling/client.h"

namespace vantri {

class Emitter {
 public:
  using Listener = std::function<void(const ClientPtr&)>;
  static constexpr std::size_t kMaxListeners = 10;

  // `warn` receives the listener-limit warning line; by default standard output.
  explicit Emitter(std::function<void(std::string_view)> warn = {});

  // Appends a listener of "left". From the eleventh on, first writes
  // "Warning: event `left` has exceeded the maximum number of listeners of 10.\n".
  void OnLeft(Listener listener);
  void EmitLeft(const ClientPtr& client) const;

 private:
  std::function<void(std::string_view)> warn_;
  mutable std::mutex mutex_;
  // Replaced, never changed, so that an Emit runs its copy without the lock.
  std::shared_ptr<const std::vector<Listener>> left_;
};

}  // namespace vantri
