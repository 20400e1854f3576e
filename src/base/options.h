#pragma once
// The one settings record. Every component receives a copy at construction
// and never changes it.
#include <cstdint>
#include <string>

namespace vantri {

struct Options {
  int64_t Port = 9000;
  std::string Host = "0.0.0.0";
  std::string LogLevel = "info";
  int64_t ExpireTimeout = 5000;  // ms a queue may stay unread before it expires
  int64_t AliveTimeout = 60000;  // ms of silence after which a client is dropped
  int64_t LaneTimeout = 30000;   // ms without a part moving after which a lane ends
  std::string Key = "peerjs";
  std::string Path = "/";
  int64_t ConcurrentLimit = 5000;
  bool AllowDiscovery = true;
  int64_t CleanupOutMsgs = 1000;  // carried, not used
  // PEM files of the certificate (chain) and its key. With both set the
  // listener speaks HTTPS and WSS only; empty means plain HTTP.
  std::string TLSCert;
  std::string TLSKey;
  // redis://[:password@]host:port[/db] shared by the nodes of one realm;
  // empty: this node is the whole realm and never contacts Redis.
  std::string Cluster;
  bool Metrics = false;  // GET <Path>metrics: counters in the Prometheus text format
};

inline Options NewOptions() { return Options{}; }

}  // namespace vantri
