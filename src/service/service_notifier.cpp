#include "service/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstring>
#include <string>

namespace vantri::service {

namespace {

void Notify(const Logger& log, const std::string& state) {
  // Keeps NOTIFY_SOCKET set: the stop is announced through it too.
  const int rc = sd_notify(0, state.c_str());
  if (rc < 0) {
    log.Logf(LogLevel::Warning, "Cannot notify the service manager: %s", std::strerror(-rc));
  }
}

}  // namespace

void NotifyReady(const Logger& log, std::string_view status) {
  std::string state = "READY=1";
  if (!status.empty()) {
    state += "\nSTATUS=";
    // One line: the status ends at the first line feed.
    state.append(status.substr(0, status.find('\n')));
  }
  Notify(log, state);
}

void NotifyStopping(const Logger& log) { Notify(log, "STOPPING=1"); }

}  // namespace vantri::service
