#pragma once
// The path router: routes tried in the order they were declared, "{name}"
// variables that match one or more characters other than "/", exact and
// prefix templates, method restriction, and a path prefix under which every
// route lives. Built once before serving; Find is const and thread-safe.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace vantri::http {

class RouteVars {
 public:
  void Set(std::string name, std::string value);
  // The value of a variable, or null when the route has no such variable.
  const std::string* Get(std::string_view name) const;
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

class PathTemplate {
 public:
  // Error for unbalanced braces. With `prefix`, a path matches when it begins
  // with the template.
  static Result<PathTemplate> Compile(std::string_view tpl, bool prefix);
  // True when the path matches; the variables' values go to `vars`.
  bool Match(std::string_view path, RouteVars* vars) const;

 private:
  struct Token {
    bool variable = false;
    std::string text;  // the literal, or the variable's name
  };
  bool matchFrom(std::size_t token, std::string_view rest, RouteVars* vars) const;

  std::vector<Token> tokens_;
  bool prefix_ = false;
};

enum class MatchKind { Matched, MethodNotAllowed, NotFound };

// The routes in registration order, without what answers them: each is
// known by the index its caller gave it. Router below pairs them with their
// handlers.
class RouteTable {
 public:
  // `pathPrefix` is the configured prefix: a request reaches the routes only
  // when its path begins with it, and every route's template is the prefix
  // without its trailing slashes followed by the route's own template. A
  // non-empty prefix that does not begin with "/" cannot be used: nothing
  // ever matches and adding a route reports no error.
  explicit RouteTable(std::string_view pathPrefix);

  // Adds `method` + prefix + `tpl` (with `prefix`, every path that begins
  // with it) under `index`; an error when the template is not valid.
  std::optional<std::string> Add(std::size_t index, std::string method, std::string_view tpl,
                                 bool prefix);

  struct Match {
    MatchKind kind = MatchKind::NotFound;
    std::size_t index = 0;  // the matched route's
    RouteVars vars;
  };
  // The first route matching path and method; else MethodNotAllowed when a
  // route matched the path with another method; else NotFound.
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    std::size_t index;
    std::string method;
    PathTemplate path;
  };

  bool usable_ = true;
  std::string joinPrefix_;  // the prefix without trailing slashes
  std::optional<PathTemplate> prefix_;
  std::vector<Route> routes_;
};

// Routes, each declared in one statement with its method, template and
// handler, tried in the order they were declared.
template <class Handler>
class Router {
 public:
  explicit Router(std::string_view pathPrefix) : table_(pathPrefix) {}

  void Get(std::string_view tpl, Handler handler) { add("GET", tpl, false, std::move(handler)); }
  void Post(std::string_view tpl, Handler handler) { add("POST", tpl, false, std::move(handler)); }
  // Every path that begins with prefix + `tpl`.
  void GetPrefix(std::string_view tpl, Handler handler) {
    add("GET", tpl, true, std::move(handler));
  }
  // The first route that could not be declared (a template that is not
  // valid); none after it was. Empty when every route was.
  const std::optional<std::string>& error() const { return error_; }

  struct Match {
    MatchKind kind = MatchKind::NotFound;
    const Handler* handler = nullptr;  // the matched route's
    RouteVars vars;
  };
  Match Find(std::string_view method, std::string_view path) const {
    RouteTable::Match found = table_.Find(method, path);
    Match match{found.kind, nullptr, std::move(found.vars)};
    if (found.kind == MatchKind::Matched) match.handler = &handlers_[found.index];
    return match;
  }

 private:
  void add(std::string method, std::string_view tpl, bool prefix, Handler handler) {
    if (error_) return;
    error_ = table_.Add(handlers_.size(), std::move(method), tpl, prefix);
    if (!error_) handlers_.push_back(std::move(handler));
  }

  RouteTable table_;
  std::vector<Handler> handlers_;
  std::optional<std::string> error_;
};

}  // namespace vantri::http
