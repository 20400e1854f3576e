#pragma once
// Scenarios driven from the command line that report straight to standard
// output (one JSON object per line); each returns the process exit status.
#include "loadgen/options.h"

namespace vantri::bench {

// Holds N registered, heartbeating clients until SIGTERM/SIGINT or --hold
// seconds, printing "READY <opened> <failed>" once all have registered; then
// closes them cleanly and prints the result.
int RunIdle(const Args& args, const Target& target);

// Sends --count OFFERs to absent ids from one client, waits for the EXPIRE
// notices and samples the server's resident memory throughout.
int RunBurst(const Args& args, const Target& target);

// Times GET <path>/<key>/peers on one keep-alive connection.
int RunPeersTiming(const Args& args, const Target& target);

}  // namespace vantri::bench
