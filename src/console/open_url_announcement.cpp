/*
 * Logs where the page can be opened and draws a QR code for the first of those URLs. The short
 * overload finds out whether standard error is a terminal and which interfaces matter, then hands
 * both to the long one, which does the logging. The code is written after the lines and straight
 * to the sink, not through the logger.
 */
#include "console/open_url_announcement.h"

#include <unistd.h>

#include "console/qr_text.h"

namespace vantri::console {

namespace {

// The format must contain %s: without it find returns npos and replace throws. The URL goes in as
// plain text, so a percent sign in it, as in a zone's %25, is harmless.
std::string Format(const char* format, const std::string& url) {
  std::string message(format);
  message.replace(message.find("%s"), 2, url);
  return message;
}

}  // namespace

std::string AnnounceOpenUrls(const Logger& log, LogSink* terminal, const ListeningOn& listening,
                             const std::vector<InterfaceAddress>& interfaces) {
  const std::vector<OpenUrl> urls = SelectOpenUrls(listening, interfaces);
  // A specific address yields one URL, so this is a wildcard with no usable interface. The
  // loopback address must match the family taken: ::1 for an IPv6-only listener, otherwise
  // 127.0.0.1.
  if (urls.empty()) {
    // Only the loopback interface is up: the page still opens here.
    const boost::asio::ip::address local =
        listening.address.is_v6() && !listening.dualStack
            ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
            : boost::asio::ip::address(boost::asio::ip::address_v4::loopback());
    const std::string message = Format(
        "No network address for other devices found: connect this machine to a network and "
        "restart, or set Host (PEER_HOST) to its address; this machine alone can open %s",
        UrlFor(listening.scheme, local, listening.port));
    log.Log(LogLevel::Warning, message);
    return message;
  }

  std::string first;
  for (const OpenUrl& url : urls) {
    const std::string message =
        Format(url.thisMachineOnly ? "Open %s on this machine only (Host is a loopback address)"
                                   : "Open %s on the devices of this network",
               url.url);
    log.Log(LogLevel::Info, message);
    // The returned message and the QR code below both come from the front of the list, so they
    // name the same URL.
    if (first.empty()) first = message;
  }
  // A phone could not open a loopback address, so it gets no code.
  if (terminal != nullptr && log.Enabled(LogLevel::Info) && !urls.front().thisMachineOnly) {
    const std::string qr = TerminalQr(urls.front().url);
    if (!qr.empty()) terminal->Write(qr);
  }
  return first;
}

std::string AnnounceOpenUrls(const Logger& log, const ListeningOn& listening) {
  // A null terminal turns the drawing off, which keeps escape sequences out of redirected output.
  LogSink* terminal = isatty(STDERR_FILENO) == 1 ? StderrSink().get() : nullptr;
  // A specific address needs no list (nor the netlink socket behind it).
  return AnnounceOpenUrls(log, terminal, listening,
                          ListensOnEveryInterface(listening) ? ListInterfaceAddresses()
                                                             : std::vector<InterfaceAddress>{});
}

}  // namespace vantri::console
