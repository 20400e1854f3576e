/*
 * Runs a hiredis asynchronous connection on a Boost.Asio executor. hiredis asks through its event
 * hooks to watch the descriptor, the hooks arm waits on the socket, and each finished wait hands
 * control back to hiredis, which reads or writes and then calls the static callbacks here. Those
 * find the object through the context's data pointer and pass the outcome to the caller's
 * handlers. Nothing is locked: all calls and callbacks share the context pointer and the flags, so
 * they must run on the strand. Connect comes first, since without a context a command or
 * subscription is answered with a null reply.
 */
#include "cluster/redis_connection.h"

#include <utility>

#include <boost/asio/post.hpp>

namespace vantri::cluster {

namespace net = boost::asio;
using boost::system::error_code;

// The socket takes the strand as its executor, so its wait handlers, and the hiredis callbacks
// they trigger, run there.
RedisConnection::RedisConnection(net::any_io_executor strand)
    : strand_(std::move(strand)), socket_(strand_) {}

// An armed wait holds a shared reference, so dropping the last outside pointer does not get here
// while one is outstanding; Close cancels the waits and lets them go.
RedisConnection::~RedisConnection() { Close(); }

void RedisConnection::Connect(const std::string& ip, uint16_t port, ConnectHandler connected,
                              LostHandler lost) {
  connected_ = std::move(connected);
  lost_ = std::move(lost);
  redisAsyncContext* context = redisAsyncConnect(ip.c_str(), port);
  if (context == nullptr || context->err) {
    std::string error = context ? context->errstr : "out of memory";
    if (context) redisAsyncFree(context);
    // Posted, so that the caller never sees its handler run before Connect has returned. The
    // captured reference requires the object to be held by a shared_ptr already.
    net::post(strand_, [self = shared_from_this(), error] {
      if (auto done = std::exchange(self->connected_, {})) done(error);
    });
    return;
  }
  // Assigned first: setting the connect callback already asks to watch it.
  error_code ec;
  socket_.assign(context->c.fd, ec);
  context_ = context;
  // The reply and status callbacks read the first pointer, the event hooks get the second.
  context->data = this;
  context->ev.data = this;
  context->ev.addRead = &AddRead;
  context->ev.delRead = &DelRead;
  context->ev.addWrite = &AddWrite;
  context->ev.delWrite = &DelWrite;
  context->ev.cleanup = &Cleanup;
  redisAsyncSetConnectCallback(context, &OnConnect);
  redisAsyncSetDisconnectCallback(context, &OnDisconnect);
  // The connect is under way: its end shows as the socket turning writable.
  AddWrite(this);
}

void RedisConnection::Command(const std::vector<std::string_view>& args, ReplyHandler done) {
  if (!context_) {
    // Also the path after Close: a later command still gets a null reply, whereas one pending when
    // Close ran is dropped without an answer.
    net::post(strand_, [done = std::move(done)] { done(nullptr); });
    return;
  }
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (std::string_view arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  // The handler travels through hiredis as a raw pointer; OnReply takes it back and frees it. The
  // argument views need to live only until this call returns, as hiredis copies them into its
  // output buffer.
  auto* handler = new ReplyHandler(std::move(done));
  if (redisAsyncCommandArgv(context_, &OnReply, handler, static_cast<int>(argv.size()), argv.data(),
                            lengths.data()) != REDIS_OK) {
    // The context is being torn down; hiredis took nothing.
    std::unique_ptr<ReplyHandler> owned(handler);
    net::post(strand_, [done = std::move(*owned)] { done(nullptr); });
  }
}

void RedisConnection::Subscribe(const std::string& channel, MessageHandler onMessage,
                                ReplyHandler done) {
  onMessage_ = std::move(onMessage);
  if (!context_) {
    net::post(strand_, [done = std::move(done)] { done(nullptr); });
    return;
  }
  // The subscription's callback stays with the channel: it gets the
  // confirmation first and then every message.
  auto* handler = new ReplyHandler(std::move(done));
  const char* argv[] = {"SUBSCRIBE", channel.data()};
  // Lengths are passed explicitly, 9 being that of SUBSCRIBE, so the channel name may hold any
  // bytes.
  const std::size_t lengths[] = {9, channel.size()};
  if (redisAsyncCommandArgv(context_, &OnSubscription, handler, 2, argv, lengths) != REDIS_OK) {
    std::unique_ptr<ReplyHandler> owned(handler);
    net::post(strand_, [done = std::move(*owned)] { done(nullptr); });
  }
}

void RedisConnection::Close() {
  // Set before the context is freed, because freeing it runs the pending callbacks, which check
  // this flag.
  closing_ = true;
  // The exchange makes a second Close, such as the destructor's, do nothing.
  if (redisAsyncContext* context = std::exchange(context_, nullptr)) {
    // Released before hiredis closes it, so that the reactor never touches
    // a descriptor number that may already belong to someone else. Pending
    // callbacks then run with null replies and reach no one.
    error_code ignored;
    socket_.cancel(ignored);
    if (socket_.is_open()) socket_.release();
    // The socket has been released above, so the cleanup hook has nothing left to do.
    context->ev.cleanup = nullptr;
    redisAsyncFree(context);
  }
}

void RedisConnection::OnConnect(const redisAsyncContext* context, int status) {
  auto* self = static_cast<RedisConnection*>(context->data);
  if (self == nullptr || self->closing_) return;
  // A failed connect is freed by hiredis once this returns: Close must not
  // free it again.
  if (status != REDIS_OK) self->context_ = nullptr;
  ConnectHandler done = std::exchange(self->connected_, {});
  if (!done) return;
  if (status == REDIS_OK) {
    done(std::nullopt);
  } else {
    // Copied, since the error text belongs to the context that is about to be freed.
    done(std::string(context->errstr));
  }
}

void RedisConnection::OnDisconnect(const redisAsyncContext* context, int status) {
  auto* self = static_cast<RedisConnection*>(context->data);
  if (self == nullptr || self->closing_) return;
  self->context_ = nullptr;
  if (auto lost = std::exchange(self->lost_, {})) {
    lost(status == REDIS_OK ? std::string("connection closed") : std::string(context->errstr));
  }
}

void RedisConnection::OnReply(redisAsyncContext* context, void* reply, void* privdata) {
  // Owned before the checks, so the handler is freed even when the reply is dropped. The reply
  // itself belongs to hiredis and is valid only during the call.
  std::unique_ptr<ReplyHandler> handler(static_cast<ReplyHandler*>(privdata));
  auto* self = static_cast<RedisConnection*>(context->data);
  if (self == nullptr || self->closing_ || !*handler) return;
  (*handler)(static_cast<const redisReply*>(reply));
}

void RedisConnection::OnSubscription(redisAsyncContext* context, void* reply, void* privdata) {
  auto* handler = static_cast<ReplyHandler*>(privdata);
  auto* self = static_cast<RedisConnection*>(context->data);
  const auto* r = static_cast<const redisReply*>(reply);
  if (r == nullptr) {
    // The connection ends; the callback is never called again.
    std::unique_ptr<ReplyHandler> owned(handler);
    if (self != nullptr && !self->closing_ && *owned) (*owned)(nullptr);
    return;
  }
  if (self == nullptr || self->closing_) return;
  // A confirmation is a three-element array as well (subscribe, channel, count), so only the first
  // word tells it from a message (message, channel, payload).
  if (r->type == REDIS_REPLY_ARRAY && r->elements == 3 && ReplyText(r->element[0]) == "message") {
    if (self->onMessage_) self->onMessage_(ReplyText(r->element[2]));
    return;
  }
  if (*handler) {
    // Emptied on first use: a null reply at the end of the connection then finds no handler to
    // call a second time.
    auto done = std::exchange(*handler, {});
    done(r);
  }
}

void RedisConnection::AddRead(void* p) {
  auto* self = static_cast<RedisConnection*>(p);
  self->wantRead_ = true;
  self->armRead();
}

// Only the flag changes; a wait already armed stays, and its handler returns without reading if
// the flag is still off.
void RedisConnection::DelRead(void* p) { static_cast<RedisConnection*>(p)->wantRead_ = false; }

void RedisConnection::AddWrite(void* p) {
  auto* self = static_cast<RedisConnection*>(p);
  self->wantWrite_ = true;
  self->armWrite();
}

void RedisConnection::DelWrite(void* p) { static_cast<RedisConnection*>(p)->wantWrite_ = false; }

void RedisConnection::Cleanup(void* p) {
  auto* self = static_cast<RedisConnection*>(p);
  // hiredis frees the context and closes the socket after this returns.
  self->context_ = nullptr;
  self->wantRead_ = self->wantWrite_ = false;
  error_code ignored;
  self->socket_.cancel(ignored);
  if (self->socket_.is_open()) self->socket_.release();
}

// Keeps at most one read wait outstanding. Each wait reports once, so the handler arms the next
// one for as long as hiredis wants to read.
void RedisConnection::armRead() {
  if (readArmed_ || !context_) return;
  readArmed_ = true;
  socket_.async_wait(net::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](error_code ec) {
                       self->readArmed_ = false;
                       if (ec || !self->context_ || !self->wantRead_) return;
                       // This may end the connection and clear the context, which is why it is
                       // checked again before rearming.
                       redisAsyncHandleRead(self->context_);
                       if (self->context_ && self->wantRead_) self->armRead();
                     });
}

void RedisConnection::armWrite() {
  // Several commands in a row share one wait: with three, the first sets the armed flag and the
  // other two return here, and their bytes go out from the same hiredis buffer.
  if (writeArmed_ || !context_) return;
  writeArmed_ = true;
  socket_.async_wait(net::posix::stream_descriptor::wait_write,
                     [self = shared_from_this()](error_code ec) {
                       self->writeArmed_ = false;
                       if (ec || !self->context_ || !self->wantWrite_) return;
                       redisAsyncHandleWrite(self->context_);
                       if (self->context_ && self->wantWrite_) self->armWrite();
                     });
}

// The view points into the reply and must not outlive it. A reply without text, such as nil or an
// integer, gives an empty view, the same as an empty string does.
std::string_view ReplyText(const redisReply* reply) {
  if (reply == nullptr || reply->str == nullptr) return {};
  return std::string_view(reply->str, reply->len);
}

// A null reply counts as an error because it is how a lost or absent connection shows up in a
// handler.
bool IsError(const redisReply* reply) {
  return reply == nullptr || reply->type == REDIS_REPLY_ERROR;
}

}  // namespace vantri::cluster
