#pragma once
// The key and token check in front of the REST handlers. Thread-safe; holds
// a copy of the options and this node's realm.
#include "base/options.h"
#include "http/handler.h"
#include "signalling/realm.h"

namespace vantri::http {

class Auth {
 public:
  Auth(Realm& realm, const Options& opts);

  // False when the route's `key` differs from Options.Key, or when its `id`
  // names a registered client whose token is not the route's `token`. An id
  // that nobody registered passes (the handler answers it).
  bool Authorized(const RouteVars& vars) const;

  // `next` behind the check; a refused request gets 401 "Unauthorized".
  Handler HTTPHandler(Handler next) const;
  // `next` unchanged: the WebSocket endpoint checks its query parameters itself.
  Handler WSHandler(Handler next) const;

 private:
  Options opts_;
  Realm& realm_;
};

// The 401 reply of a failed check.
Response Unauthorized();

}  // namespace vantri::http
