#pragma once
// Named events with listeners. Emit runs every listener of the event and
// returns when all have finished: a single listener runs inline on the
// raising thread; several run at the same time on a shared pool while the
// raising thread waits. The lock guards the listener map only; it is never
// held while listeners run.
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantri {

class Emitter {
 public:
  using Listener = std::function<void(const std::any&)>;
  static constexpr std::size_t kMaxListeners = 10;

  // `warn` receives the listener-limit warning line; by default standard output.
  explicit Emitter(std::function<void(std::string_view)> warn = {});

  // Appends the listener. From the eleventh on, first writes
  // "Warning: event `NAME` has exceeded the maximum number of listeners of 10.\n".
  void On(const std::string& event, Listener listener);
  // Runs the event's listeners with `value` and waits for all of them.
  void Emit(std::string_view event, const std::any& value) const;

 private:
  std::function<void(std::string_view)> warn_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::vector<Listener>>, std::less<>> listeners_;
};

inline Emitter NewEmitter() { return Emitter(); }

}  // namespace vantri
