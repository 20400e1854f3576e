#pragma once
// A socket for tests of the signalling core and its users. It records every
// frame handed to it and every Close, and completes writes as told:
// successfully, failing at once, or held until the test completes them.
// Completion callbacks run on the thread that completes the write (inside
// SendText for immediate modes, inside Complete* for held writes), never
// under the fake's own lock, so a callback may write to or close any fake.
// Thread-safe.
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "signalling/socket.h"

namespace vantri::testing {

class FakeSocket : public ISocket {
 public:
  enum class Mode {
    Succeed,  // every write succeeds at once
    Fail,     // every write fails at once with failError()
    Defer,    // writes wait for CompleteNext / CompleteAll
  };
  enum class Outcome { Pending, Written, Failed };
  struct Write {
    std::string data;
    Outcome outcome = Outcome::Pending;
  };

  explicit FakeSocket(Mode mode = Mode::Succeed);

  void SetMode(Mode mode);
  // The error of failed writes (Mode::Fail, and writes after Close).
  void SetFailError(boost::system::error_code ec);
  boost::system::error_code failError() const;

  void SendText(std::shared_ptr<const std::string> frame, WriteCallback done = {}) override;
  // Records the call; later writes fail. Held writes stay held until the
  // test completes them.
  void Close() override;

  // Every write handed over, in order, with its outcome so far.
  std::vector<Write> Writes() const;
  // The data of the writes that succeeded, in order.
  std::vector<std::string> Texts() const;
  std::size_t WriteCount() const;
  int CloseCount() const;
  bool Closed() const { return CloseCount() > 0; }
  std::size_t PendingCount() const;

  // Completes the oldest held write with ec (success when ec is empty).
  // False when none is held.
  bool CompleteNext(boost::system::error_code ec = {});
  // Completes every held write, including ones that callbacks add meanwhile,
  // up to `limit`. Returns how many were completed.
  std::size_t CompleteAll(boost::system::error_code ec = {}, std::size_t limit = 1000);

 private:
  struct Held {
    std::size_t index;
    WriteCallback done;
  };

  mutable std::mutex mutex_;
  Mode mode_;
  boost::system::error_code failError_;
  int closeCount_ = 0;
  std::vector<Write> writes_;
  std::vector<Held> held_;
};

}  // namespace vantri::testing
