// reference-forwarder [--host 127.0.0.1] [--port 0] [--threads N]
// Prints "listening on HOST:PORT" once it accepts connections; stops on
// SIGINT or SIGTERM.
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "reference-forwarder/forwarder.h"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  long port = 0;
  // The same pool rule as the signalling server: one thread per CPU.
  long threads = static_cast<long>(std::thread::hardware_concurrency());
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--host")) {
      host = argv[i + 1];
    } else if (!std::strcmp(argv[i], "--port")) {
      port = std::strtol(argv[i + 1], nullptr, 10);
    } else if (!std::strcmp(argv[i], "--threads")) {
      threads = std::strtol(argv[i + 1], nullptr, 10);
    } else {
      std::cerr << "usage: reference-forwarder [--host H] [--port P] [--threads N]\n";
      return 2;
    }
  }
  if (port < 0 || port > 65535 || threads < 1) {
    std::cerr << "reference-forwarder: bad --port or --threads\n";
    return 2;
  }
  vantri::bench::Forwarder forwarder(host, static_cast<unsigned short>(port),
                                     static_cast<size_t>(threads));
  auto port_or = forwarder.Start();
  if (!port_or) {
    std::cerr << "reference-forwarder: " << port_or.error() << '\n';
    return 1;
  }
  std::cout << "listening on " << host << ':' << port_or.value() << std::endl;
  forwarder.WaitForSignal();
  forwarder.Stop();
  return 0;
}
