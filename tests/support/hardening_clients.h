#pragma once
// Clients for the abuse, stop-under-load and soak tests, on loopback only:
//  - WebSocket framing written by hand, so a test can send what a polite
//    client never would (fragments, bad UTF-8, oversized or lying lengths);
//  - RawWs: one blocking socket with deadlines, frame by frame;
//  - LoadPool: thousands of signalling clients on one thread, each with its
//    own socket, reading until the server's close echo so that nothing that
//    the server wrote before it is lost on a clean leave;
//  - figures of the server process from /proc (resident memory, descriptors).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace vantri::testing {

// ---- /proc figures of another process ----
// Resident set size in KiB, or none when the process is gone.
std::optional<long> ResidentKiB(pid_t pid);
// Number of open descriptors, or none when the process is gone.
std::optional<int> OpenDescriptors(pid_t pid);

// ---- WebSocket framing (RFC 6455) ----
enum class Opcode : uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10
};

struct Frame {
  bool fin = true;
  Opcode opcode = Opcode::Text;
  std::string payload;
  // For a close frame: its status code, if it carried one.
  std::optional<uint16_t> CloseCode() const;
};

// A masked client frame. `declaredLength`, when given, is written as the
// length field instead of the payload's size (to announce more than is sent).
std::string EncodeClientFrame(Opcode opcode, std::string_view payload, bool fin = true,
                              std::optional<uint64_t> declaredLength = std::nullopt);
// A close frame with a status code.
std::string EncodeClientClose(uint16_t code);

// Splits the server's byte stream into frames (server frames are unmasked).
class FrameReader {
 public:
  void Feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete frame, or none until more bytes arrive. Sets `bad` on
  // a stream that cannot be a valid server stream (masked frame, bad length).
  std::optional<Frame> Next(bool* bad);

 private:
  std::string buffer_;
};

// Reassembles fragmented data messages; control frames pass through.
class MessageAssembler {
 public:
  // A complete message (text/binary with all fragments) or a control frame;
  // none while a fragmented message is still open.
  std::optional<Frame> Add(Frame frame);

 private:
  std::optional<Frame> open_;
};

// The opening handshake request for `target` on 127.0.0.1:port.
std::string HandshakeRequest(int port, std::string_view target);
// A signalling socket target: "/peerjs?key=...&id=...&token=...".
std::string SignalTarget(std::string_view id, std::string_view token,
                         std::string_view key = "peerjs");

// ---- one blocking raw WebSocket ----
class RawWs {
 public:
  RawWs() = default;
  // Speaks TLS with these client settings (e.g. the native handle of
  // TrustingClientContext), which must outlive it; the frames go inside.
  explicit RawWs(ssl_ctx_st* tls) : tls_(tls) {}
  ~RawWs();
  RawWs(const RawWs&) = delete;
  RawWs& operator=(const RawWs&) = delete;

  // TCP connect and handshake; true on "101". The response head is kept.
  bool Connect(int port, std::string_view target,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The same in steps, for a test that sends several handshakes at once:
  // OpenTcp, then SendRaw(HandshakeRequest(...)), then ReadHandshakeResponse.
  bool OpenTcp(int port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool ReadHandshakeResponse(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  const std::string& HandshakeResponse() const { return handshake_; }

  // Writes bytes as they are; false when the connection refused them.
  bool SendRaw(std::string_view bytes,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool SendText(std::string_view text) { return SendRaw(EncodeClientFrame(Opcode::Text, text)); }

  // The next whole message or control frame. None on timeout or when the
  // connection ended; `Ended()` then tells which.
  std::optional<Frame> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until a text message arrives whose text contains `needle`.
  std::optional<std::string> ReadTextContaining(
      std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool Ended() const { return ended_; }

  // Drops the connection with a TCP reset (no close frame, no close_notify).
  void Reset();
  void Close();
  int fd() const { return fd_; }

 private:
  bool shakeHands(std::chrono::steady_clock::time_point deadline);
  // recv/send through TLS when it is on: > 0 bytes; 0 the peer closed;
  // -1 with errno EAGAIN (try again once the socket is ready) or another error.
  ssize_t receive(char* buf, std::size_t size);
  ssize_t transmit(const char* data, std::size_t size);
  // Bytes already decrypted and waiting, which poll() cannot see.
  bool buffered() const;

  ssl_ctx_st* tls_ = nullptr;
  ssl_st* ssl_ = nullptr;
  int fd_ = -1;
  bool ended_ = false;
  std::string handshake_;
  FrameReader reader_;
  MessageAssembler assembler_;
};

// ---- many signalling clients on one thread ----
// All callbacks and all methods except Start/Stop/Run run on the pool's own
// thread; post work there with Post or After.
class LoadPool {
 public:
  struct Handlers {
    std::function<void(int client)> onOpen;                         // OPEN received
    std::function<void(int client, std::string_view text)> onText;  // any other text message
    std::function<void(int client, bool clean)> onEnded;  // socket gone; clean = close echo seen
  };

  LoadPool(int port, int clients, Handlers handlers);
  ~LoadPool();
  LoadPool(const LoadPool&) = delete;
  LoadPool& operator=(const LoadPool&) = delete;

  // Runs the pool's thread until Stop.
  void Start();
  void Stop();
  // Runs `fn` on the pool's thread and waits for it.
  void Run(std::function<void()> fn);
  void Post(std::function<void()> fn);
  void After(std::chrono::milliseconds delay, std::function<void()> fn);

  // Pool thread only. Connects client `client` (source address 127.0.0.x
  // spread over the clients) and upgrades on `target`.
  void Connect(int client, std::string target);
  // The same to another port (another node of a cluster).
  void Connect(int client, std::string target, int port);
  void Send(int client, std::string text);
  // Sends a close frame and keeps reading until the server's close echo.
  void Leave(int client);
  // TCP reset without a close frame.
  void Reset(int client);
  bool IsOpen(int client) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantri::testing
