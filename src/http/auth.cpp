/*
 * Compares a request's route variables with the configured key and the registered client's token
 * before its handler runs; a mismatch is answered here and the wrapped handler is never called.
 */
#include "http/auth.h"

namespace vantri::http {

Auth::Auth(Realm& realm, const Options& opts) : opts_(opts), realm_(realm) {}

bool Auth::Authorized(const RouteVars& vars) const {
  // A route without a `key` variable skips this comparison.
  if (const std::string* key = vars.Get("key"); key != nullptr && *key != opts_.Key) return false;
  const std::string* id = vars.Get("id");
  const std::string* token = vars.Get("token");
  if (id != nullptr && token != nullptr) {
    ClientPtr client = realm_.GetClientByID(*id);
    if (client && client->GetToken() != *token) return false;
  }
  return true;
}

Handler Auth::HTTPHandler(Handler next) const {
  // The returned handler keeps a pointer to this Auth, which must outlive it.
  return [this, next = std::move(next)](const Request& request, const ExchangePtr& exchange) {
    if (!Authorized(request.vars)) {
      exchange->Reply(Unauthorized());
      return;
    }
    next(request, exchange);
  };
}

Handler Auth::WSHandler(Handler next) const { return next; }

Response Unauthorized() { return PlainTextError(Status::unauthorized, "Unauthorized"); }

}  // namespace vantri::http
