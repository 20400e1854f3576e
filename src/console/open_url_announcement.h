#pragma once
// Tells whoever started the server where to open the page: right after the
// start-up line, one info line per address a device can use, and, on a
// terminal, the QR code of the first one for a phone to scan. Called once,
// from the main thread.
#include <string>
#include <vector>

#include "base/logger.h"
#include "console/network_addresses.h"

namespace vantri::console {

// Logs the lines for these interfaces. With `terminal` set (standard error
// is a terminal) and info lines enabled, the QR code of the first address
// follows the lines, unless that address is a loopback one. With no address
// at all, one warning line says what to do instead. Returns the first line's
// message, which also serves as the service manager's status.
std::string AnnounceOpenUrls(const Logger& log, LogSink* terminal, const ListeningOn& listening,
                             const std::vector<InterfaceAddress>& interfaces);

// The same for this machine's interfaces (listed only when the listener is
// on every interface), drawing on standard error when it is a terminal.
std::string AnnounceOpenUrls(const Logger& log, const ListeningOn& listening);

}  // namespace vantri::console
