#pragma once
// One connection to Redis through hiredis's asynchronous API, driven by the
// io_context: hiredis asks to watch its socket for reading or writing, and
// a descriptor wait on the connection's strand calls it back when the
// socket is ready. Commands written before earlier replies arrived go out
// together (pipelining comes with the design).
//
// Strand only: every method must be called on the strand given at
// construction, and every callback runs there. Replies are valid only
// inside their callback. Owned by a shared_ptr (its waits hold it).
#include <hiredis/async.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace vantri::cluster {

class RedisConnection : public std::enable_shared_from_this<RedisConnection> {
 public:
  // reply is null when the connection ended before it came.
  using ReplyHandler = std::function<void(const redisReply* reply)>;
  using ConnectHandler = std::function<void(std::optional<std::string> error)>;
  using LostHandler = std::function<void(std::string reason)>;
  using MessageHandler = std::function<void(std::string_view payload)>;

  explicit RedisConnection(boost::asio::any_io_executor strand);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Starts connecting to ip:port (an address, not a name). `connected` runs
  // once with the outcome of the TCP connection; `lost` runs once if an
  // established connection ends later (never after Close).
  void Connect(const std::string& ip, uint16_t port, ConnectHandler connected, LostHandler lost);
  // Queues a command; `done` runs with its reply, or with null when the
  // connection is gone or goes before the reply.
  void Command(const std::vector<std::string_view>& args, ReplyHandler done);
  // Subscribes to `channel`; every message published to it goes to `onMessage`.
  // `done` runs with the reply to the subscription itself.
  void Subscribe(const std::string& channel, MessageHandler onMessage, ReplyHandler done);
  // Ends the connection: no callback of this connection runs afterwards.
  void Close();
  bool IsOpen() const { return context_ != nullptr; }

 private:
  static void OnConnect(const redisAsyncContext* context, int status);
  static void OnDisconnect(const redisAsyncContext* context, int status);
  static void OnReply(redisAsyncContext* context, void* reply, void* privdata);
  static void OnSubscription(redisAsyncContext* context, void* reply, void* privdata);
  static void AddRead(void* self);
  static void DelRead(void* self);
  static void AddWrite(void* self);
  static void DelWrite(void* self);
  static void Cleanup(void* self);

  void armRead();
  void armWrite();

  boost::asio::any_io_executor strand_;
  boost::asio::posix::stream_descriptor socket_;
  redisAsyncContext* context_ = nullptr;
  bool wantRead_ = false;
  bool wantWrite_ = false;
  bool readArmed_ = false;
  bool writeArmed_ = false;
  bool closing_ = false;  // callbacks no longer reach their owners
  ConnectHandler connected_;
  LostHandler lost_;
  MessageHandler onMessage_;
};

// Reading replies.
std::string_view ReplyText(const redisReply* reply);
bool IsError(const redisReply* reply);

}  // namespace vantri::cluster
