#pragma once
// The names of what a realm keeps in Redis. Every name starts with
// "vantri:<key>:", so realms with different keys share one Redis without
// meeting. The scripts build the same names from the prefix (scripts.h).
//
//   <p>clients          hash  id -> "<node> <generation> <token>"   no TTL; removed by its node
//                                                                   or, once the node's lease
//                                                                   lapsed, by any node's sweep
//   <p>names            hash  id -> display name                   removed with the id
//   <p>generation       counter of registrations                   no TTL
//   <p>realm            mark that Redis holds the realm's state   no TTL; gone only when Redis
//                                                                   lost its data
//   <p>awaiting         set   nodes that must announce their       PX = lease time; set when the
//                             clients before a new id registers    realm mark was found gone
//   <p>nodes            set   node ids that may hold clients       no TTL; pruned by the sweep
//   <p>node:<node>      lease of a live node                       PX = lease time, renewed
//                                                                   every 300 ms
//   <p>node:<node>:ids  set   ids held by the node                 removed with the node
//   <p>queue:<id>       list  envelopes waiting for an absent id   until delivered or expired
//   <p>queues           zset  id -> ms when its queue began        (ExpireTimeout)
//   <p>queue-bytes      hash  id -> bytes held in its queue
//   <p>queued-bytes     bytes held in all queues
//   <p>refused:<id>     set   senders refused since the queue of id began (PX ExpireTimeout)
//   channel <p>inbox:<node>  envelopes for the node's clients, messages its clients posted
//                            through other nodes, and take-over notices
#include <string>
#include <string_view>

namespace vantri::cluster {

inline std::string KeyPrefix(std::string_view realmKey) {
  return "vantri:" + std::string(realmKey) + ":";
}

inline std::string InboxChannel(std::string_view prefix, std::string_view node) {
  return std::string(prefix) + "inbox:" + std::string(node);
}

inline std::string LeaseKey(std::string_view prefix, std::string_view node) {
  return std::string(prefix) + "node:" + std::string(node);
}

}  // namespace vantri::cluster
