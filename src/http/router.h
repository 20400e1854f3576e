#pragma once
// The path router: routes tried in registration order, "{name}" variables
// that match one or more characters other than "/", exact and prefix
// templates, method restriction, and a path prefix under which every route
// lives. Built once before serving; Match is const and thread-safe.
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

struct RouteMatch {
  MatchKind kind = MatchKind::NotFound;
  int tag = -1;  // the matched route's tag
  RouteVars vars;
};

class Router {
 public:
  // `pathPrefix` is the configured prefix: a request reaches the routes only
  // when its path begins with it, and every route's template is the prefix
  // without its trailing slashes followed by the route's own template. A
  // non-empty prefix that does not begin with "/" cannot be used: nothing
  // ever matches and registration reports no error.
  explicit Router(std::string_view pathPrefix);

  // Registers `method` + prefix + `tpl`; an error when the template is not valid.
  std::optional<std::string> Handle(int tag, std::string method, std::string_view tpl);
  // The same for a route that matches every path beginning with prefix + `tpl`.
  std::optional<std::string> HandlePrefix(int tag, std::string method, std::string_view tpl);

  // The first route matching path and method; else MethodNotAllowed when a
  // route matched the path with another method; else NotFound.
  RouteMatch Match(std::string_view method, std::string_view path) const;

 private:
  struct Route {
    int tag;
    std::string method;
    PathTemplate path;
  };
  std::optional<std::string> add(int tag, std::string method, std::string_view tpl, bool prefix);

  bool usable_ = true;
  std::string joinPrefix_;  // the prefix without trailing slashes
  std::optional<PathTemplate> prefix_;
  std::vector<Route> routes_;
};

}  // namespace vantri::http
