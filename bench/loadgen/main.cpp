// The load generator: drives a PeerJS signalling server (or the reference
// forwarder) over loopback with one scenario per run and prints the result as
// one JSON object on standard output. Progress and errors go to standard error.
#include <iostream>
#include <string>

#include <boost/json/serialize.hpp>

#include "loadgen/options.h"
#include "loadgen/registrations.h"
#include "loadgen/relay.h"
#include "loadgen/scenarios.h"

namespace {

constexpr const char* kUsage =
    "usage: loadgen relay|registrations|idle|burst|peers --port N [options]\n"
    "  common:        --host 127.0.0.1 --key peerjs --sources 127.0.0.2-127.0.0.9\n"
    "                 --server-pid PID --forwarder (pair sockets by &partner=)\n"
    "                 --tls (signalling sockets over WSS; not for peers)\n"
    "  relay:         --pairs 64 --window 1 --warmup 1 --duration 5 [--b-port N]\n"
    "  registrations: --concurrency 32 --warmup 1 --duration 5\n"
    "  idle:          --count 1000 --hold 600 --id-prefix P --connect-concurrency 200\n"
    "  burst:         --count 10000 --rounds 1 --settle 2 --timeout 60\n"
    "  peers:         --count 20\n";

}  // namespace

// Exit code 0 means the scenario succeeded by its own measure, 1 that it ran but fell short, and 2
// that the command line was not usable.
int main(int argc, char** argv) {
  using namespace vantri::bench;
  if (argc < 2) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string scenario = argv[1];
  // Parsing starts at index 2 because argv[1] is the scenario name.
  auto args = Args::Parse(argc, argv, 2);
  if (!args) {
    std::cerr << args.error() << '\n' << kUsage;
    return 2;
  }
  // The target is checked before the scenario name, so an unknown scenario given without --port is
  // reported as a missing port.
  auto target = ParseTarget(args.value());
  if (!target) {
    std::cerr << target.error() << '\n' << kUsage;
    return 2;
  }
  const Args& a = args.value();
  // The numeric getters throw on text that is not a number, and the options particular to a
  // scenario are read inside this block.
  try {
    if (scenario == "relay") {
      RelayConfig c;
      c.target = target.value();
      c.pairs = static_cast<size_t>(a.GetInt("pairs", 1));
      c.window = static_cast<size_t>(a.GetInt("window", 1));
      c.b_port = static_cast<unsigned short>(a.GetInt("b-port", 0));
      c.warmup_s = a.GetDouble("warmup", 1);
      c.duration_s = a.GetDouble("duration", 5);
      auto r = RunRelay(c);
      std::cout << boost::json::serialize(ToJson(r)) << std::endl;
      // A relay run needs every client to have connected as well as a completed measurement; one
      // failed client is enough for exit code 1.
      return r.completed && r.clients_failed == 0 ? 0 : 1;
    }
    if (scenario == "registrations") {
      RegistrationsConfig c;
      c.target = target.value();
      c.concurrency = static_cast<size_t>(a.GetInt("concurrency", 32));
      c.warmup_s = a.GetDouble("warmup", 1);
      c.duration_s = a.GetDouble("duration", 5);
      auto r = RunRegistrations(c);
      std::cout << boost::json::serialize(ToJson(r)) << std::endl;
      // Unlike relay, only completion decides the exit code here.
      return r.completed ? 0 : 1;
    }
    // Idle and burst print their own JSON and choose their own exit code. They keep a reference to
    // the target, which lives in main until they return.
    if (scenario == "idle") return RunIdle(a, target.value());
    if (scenario == "burst") return RunBurst(a, target.value());
    if (scenario == "peers") return RunPeersTiming(a, target.value());
  } catch (const std::exception& e) {
    // Bad option values (std::stol) and the like.
    std::cerr << "loadgen: " << e.what() << '\n';
    return 2;
  }
  // Reached only when no scenario name matched, since each branch above returns.
  std::cerr << "unknown scenario: " << scenario << '\n' << kUsage;
  return 2;
}
