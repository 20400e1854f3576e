/*
 * Drives a WebSocket server from the client side and samples a process's memory and descriptor
 * count from /proc. Encoders build masked frames as strings; received bytes go through
 * FrameReader, which cuts out frames, and then MessageAssembler, which joins fragments. RawWs runs
 * that path on the caller's thread with poll() and a deadline, optionally inside TLS. LoadPool
 * runs it with asio callbacks on one thread, and its connection state has no lock because work on
 * it is meant to stay on that thread. A pool must be started before Run is used and stopped from a
 * different thread.
 */
#include "support/hardening_clients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

namespace vantri::testing {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// ---- /proc ----

std::optional<long> ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the padding before the number and stops at the unit after it, so "VmRSS:   5120
    // kB" gives 5120. A status text without this line ends in none.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

std::optional<int> OpenDescriptors(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  int n = 0;
  while (dirent* e = readdir(d)) {
    // Descriptor entries are plain numbers, so the dot test removes just "." and "..". When pid is
    // the calling process, the count includes the descriptor that opendir itself holds.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// ---- framing ----

std::optional<uint16_t> Frame::CloseCode() const {
  // The code is the first two payload bytes in network order: 0x03 0xE8 gives 1000. Going through
  // unsigned char keeps a byte such as 0xE8 from being sign-extended into the high bits.
  if (opcode != Opcode::Close || payload.size() < 2) return std::nullopt;
  return static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                               static_cast<unsigned char>(payload[1]));
}

std::string EncodeClientFrame(Opcode opcode, std::string_view payload, bool fin,
                              std::optional<uint64_t> declaredLength) {
  std::string out;
  // The announced length alone picks the length form below, while the payload is appended in full
  // whatever was announced. A declared length of 70000 with a 3-byte payload gives the 8-byte form
  // followed by 3 bytes.
  const uint64_t len = declaredLength.value_or(payload.size());
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<uint8_t>(opcode)));
  // Up to 125 the length sits in the second byte; 126 and 127 there mark a 2-byte or 8-byte length
  // that follows, high byte first. A length of 300 becomes 126, 0x01, 0x2C. The 0x80 is the mask
  // bit.
  if (len < 126) {
    out.push_back(static_cast<char>(0x80 | len));
  } else if (len <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      out.push_back(static_cast<char>((len >> shift) & 0xFF));
  }
  // The key travels in the frame, so the receiver can undo any value; a fixed one makes equal
  // input give equal bytes.
  static constexpr std::array<uint8_t, 4> kMask{0x37, 0xfa, 0x21, 0x3d};
  for (uint8_t m : kMask) out.push_back(static_cast<char>(m));
  const size_t start = out.size();
  out.append(payload);
  for (size_t i = 0; i < payload.size(); ++i)
    out[start + i] = static_cast<char>(out[start + i] ^ kMask[i % 4]);
  return out;
}

std::string EncodeClientClose(uint16_t code) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  return EncodeClientFrame(Opcode::Close, payload);
}

// Nothing is removed from the buffer until a whole frame is there, so after a partial frame the
// next call parses the header again from its start. A bad stream is not consumed either, and
// further calls report it as bad again.
std::optional<Frame> FrameReader::Next(bool* bad) {
  *bad = false;
  if (buffer_.size() < 2) return std::nullopt;
  const auto b0 = static_cast<uint8_t>(buffer_[0]);
  const auto b1 = static_cast<uint8_t>(buffer_[1]);
  if (b1 & 0x80) {
    *bad = true;  // servers never mask
    return std::nullopt;
  }
  uint64_t len = b1 & 0x7F;
  size_t header = 2;
  // Each extended length needs its own size check before it is read: 4 header bytes for the 2-byte
  // form, 10 for the 8-byte form.
  if (len == 126) {
    if (buffer_.size() < 4) return std::nullopt;
    len = (static_cast<uint8_t>(buffer_[2]) << 8) | static_cast<uint8_t>(buffer_[3]);
    header = 4;
  } else if (len == 127) {
    if (buffer_.size() < 10) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(buffer_[2 + i]);
    header = 10;
    // Caps what a peer can announce before the sum of header and length is formed, so that sum
    // cannot wrap around in 64 bits. Exactly 4 GiB still passes.
    if (len > (uint64_t{1} << 32)) {
      *bad = true;
      return std::nullopt;
    }
  }
  if (buffer_.size() < header + len) return std::nullopt;
  Frame f;
  f.fin = (b0 & 0x80) != 0;
  f.opcode = static_cast<Opcode>(b0 & 0x0F);
  f.payload = buffer_.substr(header, len);
  buffer_.erase(0, header + len);
  return f;
}

std::optional<Frame> MessageAssembler::Add(Frame frame) {
  // Control frames may arrive between the fragments of a message, so they are handed on without
  // touching open_.
  if (frame.opcode == Opcode::Close || frame.opcode == Opcode::Ping || frame.opcode == Opcode::Pong)
    return frame;
  if (frame.opcode == Opcode::Continuation) {
    if (!open_) return std::nullopt;  // stray continuation: ignore
    // The first fragment's opcode is kept for the whole message: Text "ab" without fin, then
    // Continuation "cd" with fin, comes out as one Text frame "abcd" with fin set.
    open_->payload += frame.payload;
    if (!frame.fin) return std::nullopt;
    Frame done = std::move(*open_);
    open_.reset();
    done.fin = true;
    return done;
  }
  if (frame.fin) return frame;
  open_ = std::move(frame);
  return std::nullopt;
}

// The key is constant, and the readers of the response here check its status line only, not the
// accept header derived from the key.
std::string HandshakeRequest(int port, std::string_view target) {
  std::ostringstream out;
  out << "GET " << target << " HTTP/1.1\r\n"
      << "Host: 127.0.0.1:" << port << "\r\n"
      << "Upgrade: websocket\r\nConnection: Upgrade\r\n"
      << "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      << "Sec-WebSocket-Version: 13\r\n\r\n";
  return out.str();
}

// The values are inserted as they are, without percent-encoding, so a caller has to pass text that
// is already fit for a query string.
std::string SignalTarget(std::string_view id, std::string_view token, std::string_view key) {
  std::string t = "/peerjs?key=";
  t.append(key).append("&id=").append(id).append("&token=").append(token);
  return t;
}

// ---- RawWs ----

namespace {

// Waits until the descriptor is ready or the deadline passes. True also covers an error or
// hang-up, which the caller's next socket call then reports. With less than a millisecond left it
// returns false without polling.
bool WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    // An interrupted poll goes round again with the remaining time computed afresh, so signals
    // cannot stretch the deadline.
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

RawWs::~RawWs() { Close(); }

// Can be called repeatedly, as both handles are put back to their empty values. SSL_free leaves
// the descriptor open because SSL_set_fd does not pass on its ownership, hence the separate close.
// No close_notify is sent, since SSL_shutdown is not called.
void RawWs::Close() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawWs::shakeHands(Clock::time_point deadline) {
  // OpenSSL writes with plain write(): a write to a connection the server
  // has closed would end the test process with SIGPIPE instead of failing.
  ::signal(SIGPIPE, SIG_IGN);
  ssl_ = SSL_new(tls_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
  // The socket is non-blocking, so SSL_connect returns whenever it needs the network; it is called
  // again once the socket is ready in the direction it asked for. On failure ssl_ stays set until
  // Close frees it.
  for (;;) {
    const int r = SSL_connect(ssl_);
    if (r == 1) return true;
    const int error = SSL_get_error(ssl_, r);
    if (error == SSL_ERROR_WANT_READ) {
      if (!WaitFd(fd_, POLLIN, deadline)) return false;
    } else if (error == SSL_ERROR_WANT_WRITE) {
      if (!WaitFd(fd_, POLLOUT, deadline)) return false;
    } else {
      ERR_clear_error();
      return false;
    }
  }
}

// Gives TLS the result convention of recv, so that callers need one loop for both. A close_notify
// becomes 0, a wish to wait becomes EAGAIN, and anything else becomes ECONNRESET.
ssize_t RawWs::receive(char* buf, std::size_t size) {
  if (ssl_ == nullptr) return ::recv(fd_, buf, size, 0);
  const int n = SSL_read(ssl_, buf, static_cast<int>(size));
  if (n > 0) return n;
  // SSL_get_error looks at this thread's error queue, so it has to run before the queue is
  // cleared; entries left behind would distort the verdict on a later call. errno is set last so
  // that neither call can overwrite it.
  const int error = SSL_get_error(ssl_, n);
  ERR_clear_error();
  if (error == SSL_ERROR_ZERO_RETURN) return 0;
  errno = (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) ? EAGAIN : ECONNRESET;
  return -1;
}

ssize_t RawWs::transmit(const char* data, std::size_t size) {
  if (ssl_ == nullptr) return ::send(fd_, data, size, MSG_NOSIGNAL);
  const int n = SSL_write(ssl_, data, static_cast<int>(size));
  if (n > 0) return n;
  const int error = SSL_get_error(ssl_, n);
  ERR_clear_error();
  errno = (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) ? EAGAIN : EPIPE;
  return -1;
}

bool RawWs::buffered() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

void RawWs::Reset() {
  if (fd_ < 0) return;
  // Lingering with a zero timeout makes close() discard unsent data and send a reset instead of
  // the usual FIN.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

bool RawWs::Connect(int port, std::string_view target, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!OpenTcp(port, timeout)) return false;
  if (!SendRaw(HandshakeRequest(port, target), timeout)) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The response gets what opening and sending left of the timeout: of 5 s with 2 s used, 3 s
  // remain. The clamp turns an overrun into zero rather than a negative wait.
  return ReadHandshakeResponse(std::max(left, std::chrono::milliseconds(0)));
}

// Expects no socket to be open, because fd_ is overwritten. After a failure the descriptor stays
// in fd_ until Close or the destructor releases it.
bool RawWs::OpenTcp(int port, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
    return false;
  // A non-blocking connect is finished once the socket turns writable, whether it worked or not;
  // SO_ERROR below holds the actual outcome.
  if (!WaitFd(fd_, POLLOUT, deadline)) return false;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return false;
  // Sends small frames at once instead of letting the kernel hold them back to merge them.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return tls_ == nullptr || shakeHands(deadline);
}

bool RawWs::ReadHandshakeResponse(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    // One TLS record can carry more than buf holds. The rest is then already decrypted inside
    // OpenSSL, and polling the socket for it could wait until the deadline.
    if (!buffered() && !WaitFd(fd_, POLLIN, deadline)) return false;
    const ssize_t n = receive(buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // Keeps whatever arrived before the connection ended, so a test can still inspect a partial
      // response.
      handshake_ = got;
      return false;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  const size_t end = got.find("\r\n\r\n") + 4;
  handshake_ = got.substr(0, end);
  // The server's first frames can share a read with the response head; handing the surplus to the
  // reader keeps them for Read.
  reader_.Feed(std::string_view(got).substr(end));
  return handshake_.rfind("HTTP/1.1 101", 0) == 0;
}

bool RawWs::SendRaw(std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // Writes first and polls only when the socket is full, so the deadline matters only then.
    // After EAGAIN the same pointer and length are passed again, which SSL_write requires of a
    // retry.
    const ssize_t n = transmit(bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!WaitFd(fd_, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

std::optional<Frame> RawWs::Read(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[65536];
  for (;;) {
    bool bad = false;
    // Frames already buffered are delivered before the end of the connection is considered, so
    // messages that arrived just ahead of a close are not lost.
    while (auto f = reader_.Next(&bad)) {
      if (auto whole = assembler_.Add(std::move(*f))) return whole;
    }
    if (bad || ended_ || fd_ < 0) {
      // A malformed stream counts as ended too. A timeout leaves ended_ false and the partial
      // input in place, so a later Read can carry on from it.
      ended_ = true;
      return std::nullopt;
    }
    if (!buffered() && !WaitFd(fd_, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = receive(buf, sizeof buf);
    if (n > 0) {
      reader_.Feed(std::string_view(buf, static_cast<size_t>(n)));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      ended_ = true;
    }
  }
}

std::optional<std::string> RawWs::ReadTextContaining(std::string_view needle,
                                                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Messages that do not match are dropped, so a later read cannot find them. The shrinking
    // remainder keeps steady unrelated traffic from extending the wait.
    auto f = Read(left);
    if (!f) return std::nullopt;
    if ((f->opcode == Opcode::Text || f->opcode == Opcode::Binary) &&
        f->payload.find(needle) != std::string::npos)
      return f->payload;
  }
}

// ---- LoadPool ----

namespace {

// A connection normally moves through these in order, and a failure leads to Ended from any of
// them. Leaving means that our close frame is queued and the server's is awaited.
enum class State { Connecting, Handshaking, Open, Leaving, Ended };

}  // namespace

struct LoadPool::Impl {
  struct Conn : std::enable_shared_from_this<Conn> {
    Conn(Impl& pool, int index) : pool(pool), index(index), socket(pool.ioc) {}
    Impl& pool;
    int index;
    tcp::socket socket;
    State state = State::Connecting;
    std::string handshake;
    std::array<char, 16384> buf{};
    FrameReader reader;
    MessageAssembler assembler;
    // The front element is the one being written. A deque keeps references to its elements valid
    // on push_back, so queuing more does not disturb the write in progress.
    std::deque<std::string> out;
    bool writing = false;
    bool endReported = false;
  };
  using ConnPtr = std::shared_ptr<Conn>;

  Impl(int port, int clients, Handlers handlers)
      : port(port), handlers(std::move(handlers)), conns(static_cast<size_t>(clients)) {}

  void connect(int index, std::string target, int port) {
    auto c = std::make_shared<Conn>(*this, index);
    // Connecting a client again replaces its slot; the earlier Conn then lives only as long as a
    // pending handler holds it.
    conns[static_cast<size_t>(index)] = c;
    boost::system::error_code ec;
    c->socket.open(tcp::v4(), ec);
    // Spread the clients over source addresses so that ephemeral ports last.
    const auto src = net::ip::make_address_v4("127.0.0." + std::to_string(2 + index % 200));
    if (!ec) c->socket.bind(tcp::endpoint(src, 0), ec);
    // This runs inside connect itself, so onEnded can be called before Connect returns.
    if (ec) return end(c, false);
    const tcp::endpoint server(net::ip::make_address_v4("127.0.0.1"),
                               static_cast<unsigned short>(port));
    c->socket.async_connect(
        server, [this, c, port, target = std::move(target)](boost::system::error_code ec) {
          if (ec) return end(c, false);
          c->socket.set_option(tcp::no_delay(true), ec);
          c->state = State::Handshaking;
          write(c, HandshakeRequest(port, target));
          read(c);
        });
  }

  void write(const ConnPtr& c, std::string bytes) {
    if (c->state == State::Ended) return;
    c->out.push_back(std::move(bytes));
    // One write at a time: overlapping async_write calls on a socket could mix the bytes of two
    // frames. While one is running, its completion handler picks up what was queued.
    if (!c->writing) writeNext(c);
  }

  void writeNext(const ConnPtr& c) {
    if (c->out.empty() || c->state == State::Ended) {
      c->writing = false;
      return;
    }
    c->writing = true;
    net::async_write(c->socket, net::buffer(c->out.front()),
                     [this, c](boost::system::error_code ec, size_t) {
                       // Popped only now because the buffer pointed into this string for the whole
                       // write.
                       c->out.pop_front();
                       if (ec) {
                         c->writing = false;
                         return end(c, false);
                       }
                       writeNext(c);
                     });
  }

  void read(const ConnPtr& c) {
    c->socket.async_read_some(net::buffer(c->buf),
                              [this, c](boost::system::error_code ec, size_t n) {
                                if (c->state == State::Ended) return;
                                if (ec) return end(c, false);
                                std::string_view got(c->buf.data(), n);
                                if (c->state == State::Handshaking) {
                                  // The response head may be spread over several reads, so it is
                                  // collected until the blank line shows up.
                                  c->handshake.append(got);
                                  const size_t head = c->handshake.find("\r\n\r\n");
                                  if (head == std::string::npos) return read(c);
                                  if (c->handshake.rfind("HTTP/1.1 101", 0) != 0)
                                    return end(c, false);
                                  c->reader.Feed(std::string_view(c->handshake).substr(head + 4));
                                  c->handshake.clear();
                                  // Set before drain runs, so a callback fired by a frame in this
                                  // same read can already use Send.
                                  c->state = State::Open;
                                } else {
                                  c->reader.Feed(got);
                                }
                                if (!drain(c)) return;
                                read(c);
                              });
  }

  // Handles every complete frame; false once the connection has ended.
  bool drain(const ConnPtr& c) {
    bool bad = false;
    while (auto f = c->reader.Next(&bad)) {
      auto m = c->assembler.Add(std::move(*f));
      if (!m) continue;
      switch (m->opcode) {
        case Opcode::Text:
        case Opcode::Binary:
          // The match is on the exact text without spaces. The OPEN message goes to onOpen alone
          // and is not passed to onText.
          if (m->payload.find(R"("type":"OPEN")") != std::string::npos) {
            if (handlers.onOpen) handlers.onOpen(c->index);
          } else if (handlers.onText) {
            handlers.onText(c->index, m->payload);
          }
          break;
        case Opcode::Ping:
          write(c, EncodeClientFrame(Opcode::Pong, m->payload));
          break;
        case Opcode::Close:
          if (c->state != State::Leaving) {
            // The server closed first: echo, then it is over.
            write(c, EncodeClientFrame(Opcode::Close, m->payload.substr(0, 2)));
            end(c, false);
          } else {
            // The end is clean only here, where the server's close frame answers one that Leave
            // sent.
            end(c, true);
          }
          return false;
        default:
          break;
      }
      // A callback may have called Reset on this client, in which case the frames still buffered
      // are not delivered.
      if (c->state == State::Ended) return false;
    }
    if (bad) {
      end(c, false);
      return false;
    }
    return true;
  }

  void end(const ConnPtr& c, bool clean) {
    if (c->state == State::Ended) return;
    // Set before the close and the callback: handlers cancelled by the close find Ended and do
    // nothing more, and a nested end returns at once.
    c->state = State::Ended;
    boost::system::error_code ignored;
    c->socket.close(ignored);
    if (!c->endReported) {
      c->endReported = true;
      if (handlers.onEnded) handlers.onEnded(c->index, clean);
    }
  }

  int port;
  Handlers handlers;
  // Declared before conns, so the sockets in the slots are destroyed before the context they
  // belong to.
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread runner;
  std::vector<ConnPtr> conns;
};

LoadPool::LoadPool(int port, int clients, Handlers handlers)
    : impl_(std::make_unique<Impl>(port, clients, std::move(handlers))) {}

LoadPool::~LoadPool() { Stop(); }

void LoadPool::Start() {
  // Without the guard, run() would return as soon as no operation was pending, for instance before
  // the first Connect.
  impl_->work.emplace(impl_->ioc.get_executor());
  impl_->runner = std::thread([this] { impl_->ioc.run(); });
}

// Does nothing if the pool was not started or is already stopped, which lets the destructor call
// it every time. Connections are marked Ended directly rather than through end, so these closures
// do not reach onEnded.
void LoadPool::Stop() {
  if (!impl_->runner.joinable()) return;
  Run([this] {
    for (auto& c : impl_->conns) {
      if (c) {
        boost::system::error_code ignored;
        c->state = State::Ended;
        c->socket.close(ignored);
      }
    }
  });
  impl_->work.reset();
  // Makes run() return even with timers from After still pending; their functions are then not
  // called. The slots are cleared after the join, when no pool thread can be using them.
  impl_->ioc.stop();
  impl_->runner.join();
  impl_->conns.clear();
}

// Must not be called on the pool's own thread, which would wait for work that only it can do, nor
// before Start, when nothing runs the posted function. Capturing by reference works because this
// frame outlives the call.
void LoadPool::Run(std::function<void()> fn) {
  std::promise<void> done;
  net::post(impl_->ioc, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void LoadPool::Post(std::function<void()> fn) { net::post(impl_->ioc, std::move(fn)); }

void LoadPool::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<net::steady_timer>(impl_->ioc, delay);
  // The handler holds the timer itself; destroying the timer when After returns would cancel the
  // wait.
  timer->async_wait([timer, fn = std::move(fn)](boost::system::error_code ec) {
    if (!ec) fn();
  });
}

void LoadPool::Connect(int client, std::string target) {
  impl_->connect(client, std::move(target), impl_->port);
}

void LoadPool::Connect(int client, std::string target, int port) {
  impl_->connect(client, std::move(target), port);
}

// Text for a client that is not Open is dropped silently, including during the handshake and after
// Leave. The index is not range-checked and must be below the pool's client count.
void LoadPool::Send(int client, std::string text) {
  auto& c = impl_->conns[static_cast<size_t>(client)];
  if (c && c->state == State::Open) impl_->write(c, EncodeClientFrame(Opcode::Text, text));
}

void LoadPool::Leave(int client) {
  auto& c = impl_->conns[static_cast<size_t>(client)];
  if (!c || c->state != State::Open) return;
  // Joins the same queue as earlier texts, so they go out first. The Leaving state then stops Send
  // from adding text after the close frame.
  impl_->write(c, EncodeClientClose(1000));
  c->state = State::Leaving;
}

void LoadPool::Reset(int client) {
  auto& c = impl_->conns[static_cast<size_t>(client)];
  if (!c || c->state == State::Ended) return;
  boost::system::error_code ignored;
  // Must precede the close inside end, since the option decides how that close behaves. onEnded
  // runs before Reset returns.
  c->socket.set_option(net::socket_base::linger(true, 0), ignored);
  impl_->end(c, false);
}

bool LoadPool::IsOpen(int client) const {
  const auto& c = impl_->conns[static_cast<size_t>(client)];
  return c && c->state == State::Open;
}

}  // namespace vantri::testing
