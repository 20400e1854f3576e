#pragma once
// Tells the service manager how start-up and shutdown go, through
// sd_notify: a systemd unit of Type=notify counts the server as started only
// once it is ready. Without NOTIFY_SOCKET (not started by systemd) every call
// does nothing. Called from the main thread.
#include <string_view>

#include "base/logger.h"

namespace vantri::service {

// READY=1, with `status` as the text `systemctl status` shows. A failure to
// send is logged as a warning; the server goes on either way.
void NotifyReady(const Logger& log, std::string_view status);

// STOPPING=1: the server is about to stop.
void NotifyStopping(const Logger& log);

}  // namespace vantri::service
