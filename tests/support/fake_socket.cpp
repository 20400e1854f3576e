/*
 * Keeps outgoing frames in memory and settles each write either inside SendText or later through
 * CompleteNext. The two paths meet in writes_, which only grows, so the index stored with a held
 * write stays valid however many others complete first. One mutex guards the state, and readers
 * get copies taken under it.
 */
#include "support/fake_socket.h"

#include <utility>

#include <boost/asio/error.hpp>

namespace vantri::testing {

FakeSocket::FakeSocket(Mode mode)
    : mode_(mode),
      failError_(boost::asio::error::make_error_code(boost::asio::error::broken_pipe)) {}

// Affects later writes only; those already held still need CompleteNext.
void FakeSocket::SetMode(Mode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
}

void FakeSocket::SetFailError(boost::system::error_code ec) {
  std::lock_guard<std::mutex> lock(mutex_);
  failError_ = ec;
}

boost::system::error_code FakeSocket::failError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failError_;
}

void FakeSocket::SendText(std::shared_ptr<const std::string> frame, WriteCallback done) {
  boost::system::error_code result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Write write{frame ? *frame : std::string(), Outcome::Pending};
    // A closed socket overrides the mode, so even under Defer a write after Close fails at once
    // instead of being held.
    if (closeCount_ > 0 || mode_ == Mode::Fail) {
      write.outcome = Outcome::Failed;
      result = failError_;
    } else if (mode_ == Mode::Succeed) {
      write.outcome = Outcome::Written;
    } else {
      // The index is read before the push below: with two writes recorded, the third is held with
      // index 2.
      held_.push_back(Held{writes_.size(), std::move(done)});
      writes_.push_back(std::move(write));
      return;
    }
    writes_.push_back(std::move(write));
  }
  // The mutex is not recursive, so a callback that calls SendText again would deadlock inside the
  // block above.
  if (done) done(result);
}

void FakeSocket::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++closeCount_;
}

std::vector<FakeSocket::Write> FakeSocket::Writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

std::vector<std::string> FakeSocket::Texts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> texts;
  for (const Write& write : writes_) {
    if (write.outcome == Outcome::Written) texts.push_back(write.data);
  }
  return texts;
}

std::size_t FakeSocket::WriteCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_.size();
}

int FakeSocket::CloseCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closeCount_;
}

std::size_t FakeSocket::PendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

bool FakeSocket::CompleteNext(boost::system::error_code ec) {
  WriteCallback done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_.empty()) return false;
    Held held = std::move(held_.front());
    held_.erase(held_.begin());
    writes_[held.index].outcome = ec ? Outcome::Failed : Outcome::Written;
    done = std::move(held.done);
  }
  if (done) done(ec);
  return true;
}

// The limit ends the loop when each callback sends another deferred write, which would otherwise
// refill held_ forever.
std::size_t FakeSocket::CompleteAll(boost::system::error_code ec, std::size_t limit) {
  std::size_t completed = 0;
  while (completed < limit && CompleteNext(ec)) ++completed;
  return completed;
}

}  // namespace vantri::testing
