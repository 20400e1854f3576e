/*
 * Relays bytes between clients and one upstream port from a single thread that polls the listener
 * and both sockets of each pair. The constructor binds and listens before it starts run, so port()
 * is settled once construction ends. Cut, Restore and the destructor talk to the thread through
 * atomic flags that run looks at on each round. pairs_ needs no lock because the destructor joins
 * the thread before it closes what is left.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vantri::testing {

namespace {

int ConnectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Moves what `from` has to `to`; false when either side ended.
bool Pump(int from, int to) {
  char buf[65536];
  const ssize_t n = ::recv(from, buf, sizeof buf, 0);
  if (n <= 0) return false;
  for (ssize_t sent = 0; sent < n;) {
    // MSG_NOSIGNAL turns a closed receiver into an error return, where SIGPIPE could otherwise end
    // the test process. send may take just part of the data, hence the loop.
    const ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += w;
  }
  return true;
}

}  // namespace

TcpProxy::TcpProxy(int upstreamPort) : upstream_(upstreamPort) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return;
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (auto [client, upstream] : pairs_) {
    ::close(client);
    ::close(upstream);
  }
  if (listener_ >= 0) ::close(listener_);
}

void TcpProxy::run() {
  while (!stop_) {
    if (cut_) {
      for (auto [client, upstream] : pairs_) {
        ::close(client);
        ::close(upstream);
      }
      pairs_.clear();
    }
    std::vector<pollfd> fds = {{listener_, POLLIN, 0}};
    for (auto [client, upstream] : pairs_) {
      fds.push_back({client, POLLIN, 0});
      fds.push_back({upstream, POLLIN, 0});
    }
    // Short, so that a cut and a stop take effect at once.
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    const std::size_t polled = pairs_.size();
    if (fds[0].revents & POLLIN) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // While cut, or when nothing listens upstream, the client is still accepted and then closed,
      // so it sees a dropped connection and not a refused one.
      const int upstream = client >= 0 && !cut_ ? ConnectTo(upstream_) : -1;
      if (upstream >= 0) {
        pairs_.emplace_back(client, upstream);
      } else if (client >= 0) {
        ::close(client);
      }
    }
    // A pair accepted in this round has no entry in fds, so it is carried over to the next round
    // unread.
    std::vector<std::pair<int, int>> alive(pairs_.begin() + polled, pairs_.end());
    for (std::size_t i = 0; i < polled; ++i) {
      auto [client, upstream] = pairs_[i];
      // Entry 0 is the listener, so pair i sits at 1 + 2i and 2 + 2i: pair 1 is at 3 and 4. A
      // hang-up or error also sets revents, and Pump then finds the end through recv.
      const short fromClient = fds[1 + 2 * i].revents;
      const short fromUpstream = fds[2 + 2 * i].revents;
      bool ok = true;
      if (fromClient) ok = Pump(client, upstream);
      if (ok && fromUpstream) ok = Pump(upstream, client);
      if (ok) {
        alive.emplace_back(client, upstream);
      } else {
        ::close(client);
        ::close(upstream);
      }
    }
    pairs_ = std::move(alive);
  }
}

}  // namespace vantri::testing
