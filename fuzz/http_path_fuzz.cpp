// Properties of request-target handling and route matching:
//  - cleaning is idempotent and yields a canonical path (leading "/", no
//    empty, "." or ".." segment, a trailing "/" only when the input had one);
//  - the redirect to a cleaned path, read back as a request target, names
//    exactly that path and query, so a redirect never loops or lands elsewhere;
//  - a matched route's variables are non-empty, hold no "/", and put back into
//    the route's template give the request path again; a prefix route matches
//    only paths that begin with it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/path_clean.h"
#include "http/router.h"

namespace {

using namespace vantri::http;

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "path property broken: %s\n  '%.*s'\n  '%.*s'\n", what,
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

bool Canonical(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p == "/") return true;
  // Split on "/", ignoring the leading one and a trailing one.
  std::string_view rest = p.substr(1);
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view seg = rest.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

void CheckCleaning(std::string_view path, std::string_view rawQuery) {
  const std::string clean = CleanPath(path);
  if (!Canonical(clean)) Fail("cleaned path is not canonical", path, clean);
  if (CleanPath(clean) != clean) Fail("cleaning is not idempotent", clean, CleanPath(clean));
  const bool trailing = !path.empty() && path.back() == '/';
  if (clean != "/" && (clean.back() == '/') != trailing)
    Fail("trailing slash not kept as sent", path, clean);

  // Following the redirect must land on the cleaned path with the same query.
  const std::string location = RedirectLocation(clean, rawQuery);
  auto followed = ParseTarget(location);
  if (!followed) Fail("redirect location is not a valid request target", clean, location);
  if (followed->path != clean) Fail("redirect leads to another path", clean, followed->path);
  if (followed->rawQuery != rawQuery)
    Fail("redirect changes the query", rawQuery, followed->rawQuery);
}

struct RouteDef {
  std::size_t index;
  const char* method;
  const char* tpl;
  bool prefix;
};

// The server's route table with the default key.
constexpr RouteDef kRoutes[] = {
    {1, "GET", "/", false},
    {2, "GET", "/{key}/id", false},
    {3, "GET", "/{key}/peers", false},
    {4, "GET", "/peerjs", false},
    {5, "GET", "/{key}/config", false},
    {6, "GET", "/public/images/{img_name}", false},
    {7, "GET", "/static", true},
    {8, "POST", "/{key}/{id}/{token}/offer", false},
    {9, "POST", "/{key}/{id}/{token}/candidate", false},
    {10, "POST", "/{key}/{id}/{token}/answer", false},
    {11, "POST", "/{key}/{id}/{token}/leave", false},
};

// The template with its variables replaced by their values.
std::string Substitute(std::string_view tpl, const RouteVars& vars) {
  std::string out;
  size_t i = 0;
  while (i < tpl.size()) {
    if (tpl[i] == '{') {
      const size_t close = tpl.find('}', i);
      const std::string name(tpl.substr(i + 1, close - i - 1));
      const std::string* value = vars.Get(name);
      if (!value) Fail("matched route lacks a variable", name);
      if (value->empty() || value->find('/') != std::string::npos)
        Fail("bad variable value", name, *value);
      out += *value;
      i = close + 1;
    } else {
      out.push_back(tpl[i++]);
    }
  }
  return out;
}

void CheckRouting(const RouteTable& routes, std::string_view joinPrefix, std::string_view method,
                  std::string_view path) {
  const RouteTable::Match m = routes.Find(method, path);
  if (m.kind != MatchKind::Matched) return;
  const RouteDef* def = nullptr;
  for (const auto& r : kRoutes) {
    if (r.index == m.index) def = &r;
  }
  if (!def) Fail("unknown route index", path);
  if (method != def->method) Fail("route matched with another method", path, def->method);
  const std::string expected = std::string(joinPrefix) + Substitute(def->tpl, m.vars);
  if (def->prefix) {
    if (path.substr(0, expected.size()) != expected)
      Fail("prefix route matched a path outside it", path, expected);
  } else if (path != expected) {
    Fail("matched route does not rebuild the path", path, expected);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool usePrefix = in.ConsumeBool();
  const bool post = in.ConsumeBool();
  const std::string target = in.ConsumeRemainingBytesAsString();

  auto parsed = ParseTarget(target);
  if (!parsed) {
    // Refused targets are answered 400; cleaning must still cope with raw text.
    CleanPath(target);
    return 0;
  }
  if (parsed->path.empty() || parsed->path.front() != '/')
    Fail("parsed path without leading /", target);
  CheckCleaning(parsed->path, parsed->rawQuery);

  static const auto table = [](const char* pathPrefix) {
    RouteTable r(pathPrefix);
    for (const auto& d : kRoutes) {
      if (auto err = r.Add(d.index, d.method, d.tpl, d.prefix))
        Fail("route table refused", d.tpl, *err);
    }
    return r;
  };
  static const RouteTable plain = table("/");
  static const RouteTable prefixed = table("/signal/");
  // Routes are matched on cleaned paths only (others are redirected first).
  const std::string clean = CleanPath(parsed->path);
  if (usePrefix) {
    CheckRouting(prefixed, "/signal", post ? "POST" : "GET", clean);
  } else {
    CheckRouting(plain, "", post ? "POST" : "GET", clean);
  }
  return 0;
}
