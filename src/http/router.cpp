#include "http/router.h"

namespace vantri::http {

void RouteVars::Set(std::string name, std::string value) {
  for (auto& [k, v] : items_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::move(name), std::move(value));
}

const std::string* RouteVars::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    // Points into items_, so a later Set may leave it dangling.
    if (k == name) return &v;
  }
  return nullptr;
}

Result<PathTemplate> PathTemplate::Compile(std::string_view tpl, bool prefix) {
  PathTemplate out;
  out.prefix_ = prefix;
  std::string literal;
  std::size_t i = 0;
  while (i < tpl.size()) {
    char c = tpl[i];
    // A close brace that belongs to a variable is skipped along with it below, so one seen here
    // has no partner.
    if (c == '}') return Error{"unbalanced braces in \"" + std::string(tpl) + "\""};
    if (c != '{') {
      literal.push_back(c);
      ++i;
      continue;
    }
    // A variable runs to its matching close brace (braces may nest inside it).
    int depth = 0;
    std::size_t end = i;
    for (; end < tpl.size(); ++end) {
      if (tpl[end] == '{') ++depth;
      if (tpl[end] == '}' && --depth == 0) break;
    }
    if (end == tpl.size()) return Error{"unbalanced braces in \"" + std::string(tpl) + "\""};
    if (!literal.empty()) {
      out.tokens_.push_back({false, std::move(literal)});
      literal.clear();
    }
    out.tokens_.push_back({true, std::string(tpl.substr(i + 1, end - i - 1))});
    i = end + 1;
  }
  if (!literal.empty()) out.tokens_.push_back({false, std::move(literal)});
  return out;
}

bool PathTemplate::Match(std::string_view path, RouteVars* vars) const {
  RouteVars found;
  if (!matchFrom(0, path, &found)) return false;
  if (vars != nullptr) *vars = std::move(found);
  return true;
}

bool PathTemplate::matchFrom(std::size_t token, std::string_view rest, RouteVars* vars) const {
  if (token == tokens_.size()) return prefix_ || rest.empty();
  const Token& t = tokens_[token];
  if (!t.variable) {
    // substr clips at the end of `rest`, so a path shorter than the literal compares unequal and
    // the substr below stays in range.
    if (rest.substr(0, t.text.size()) != t.text) return false;
    return matchFrom(token + 1, rest.substr(t.text.size()), vars);
  }
  // One or more characters other than "/"; the longest choice that lets the
  // rest of the template match wins.
  std::size_t maxLen = rest.find('/');
  if (maxLen == std::string_view::npos) maxLen = rest.size();
  // For "{a}-{b}" and "x-y-z", a tries 5 and then 4 characters in vain; with "x-y" the "-" matches
  // and b takes "z". When `rest` is empty or begins with "/", the loop does not run and the match
  // fails.
  for (std::size_t len = maxLen; len >= 1; --len) {
    if (matchFrom(token + 1, rest.substr(len), vars)) {
      // Set on the way back, once the rest has matched, so failed tries leave nothing behind. The
      // leftmost variable is set last: "/{a}/{a}" on "/1/2" gives a = "1".
      vars->Set(t.text, std::string(rest.substr(0, len)));
      return true;
    }
  }
  return false;
}

RouteTable::RouteTable(std::string_view pathPrefix) {
  if (!pathPrefix.empty() && pathPrefix.front() != '/') {
    usable_ = false;
    return;
  }
  auto compiled = PathTemplate::Compile(pathPrefix, true);
  if (!compiled) {
    usable_ = false;
    return;
  }
  prefix_ = std::move(compiled.value());
  std::string_view join = pathPrefix;
  while (!join.empty() && join.back() == '/') join.remove_suffix(1);
  joinPrefix_ = std::string(join);
}

std::optional<std::string> RouteTable::Add(std::size_t index, std::string method,
                                           std::string_view tpl, bool prefix) {
  if (!usable_) return std::nullopt;
  auto compiled = PathTemplate::Compile(joinPrefix_ + std::string(tpl), prefix);
  if (!compiled) return compiled.error();
  routes_.push_back(Route{index, std::move(method), std::move(compiled.value())});
  return std::nullopt;
}

RouteTable::Match RouteTable::Find(std::string_view method, std::string_view path) const {
  Match result;
  if (!usable_ || !prefix_->Match(path, nullptr)) return result;
  bool pathMatched = false;
  for (const Route& route : routes_) {
    RouteVars vars;
    if (!route.path.Match(path, &vars)) continue;
    if (route.method != method) {
      pathMatched = true;
      continue;
    }
    result.kind = MatchKind::Matched;
    result.index = route.index;
    result.vars = std::move(vars);
    return result;
  }
  if (pathMatched) result.kind = MatchKind::MethodNotAllowed;
  return result;
}

}  // namespace vantri::http
