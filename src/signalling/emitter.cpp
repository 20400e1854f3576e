/*
 * Adding a listener builds a new list and swaps the pointer to it under the lock, while raising
 * the event takes that pointer and calls the listeners unlocked, so a listener may itself call
 * OnLeft without deadlock.
 */
#include "signalling/emitter.h"

#include <cstdio>
#include <string>
#include <utility>

namespace vantri {

namespace {

void WriteToStdout(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Emitter::Emitter(std::function<void(std::string_view)> warn)
    : warn_(warn ? std::move(warn) : std::function<void(std::string_view)>(WriteToStdout)),
      left_(std::make_shared<const std::vector<Listener>>()) {}

void Emitter::OnLeft(Listener listener) {
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    count = left_->size();
  }
  // Counted before adding: with 10 present the eleventh warns, and is still added below. The lock
  // is free while warn_ runs.
  if (count >= kMaxListeners) {
    warn_("Warning: event `left` has exceeded the maximum number of listeners of " +
          std::to_string(kMaxListeners) + ".\n");
  }
  std::lock_guard lock(mutex_);
  auto list = std::make_shared<std::vector<Listener>>(*left_);
  list->push_back(std::move(listener));
  left_ = std::move(list);
}

void Emitter::EmitLeft(const ClientPtr& client) const {
  std::shared_ptr<const std::vector<Listener>> list;
  {
    std::lock_guard lock(mutex_);
    list = left_;
  }
  for (const Listener& listener : *list) listener(client);
}

}  // namespace vantri
