#pragma once
// Request-target handling before routing: splitting off the query,
// percent-decoding the path, and the canonical form that the router insists
// on (anything else is redirected). Pure functions.
#include <optional>
#include <string>
#include <string_view>

namespace vantri::http {

struct RequestTarget {
  std::string path;      // percent-decoded; routes match on this
  std::string rawQuery;  // as sent, without the "?"
};

// Splits an origin-form target ("/a%20b?x=1") into the decoded path and the
// raw query. A fragment is dropped. An absolute-form target
// ("http://host/a?x=1") gives the path and query it carries (the path "/"
// when it has none); the host is not looked at. None for any other target,
// or one that holds a bad percent escape or a control byte: the server
// answers those 400.
std::optional<RequestTarget> ParseTarget(std::string_view target);

// Lexical clean-up of a slash-separated path: repeated slashes collapse,
// "." segments go, ".." removes the segment before it (never above the root),
// a missing leading "/" is added, and a trailing "/" is kept (except that the
// root stays "/").
std::string CleanPath(std::string_view path);

// The Location of the redirect to `cleanPath`: the path with the characters
// that may not stand raw in a URL path percent-encoded, then "?" and the raw
// query when there is one.
std::string RedirectLocation(std::string_view cleanPath, std::string_view rawQuery);

// Percent-decodes a query component ("+" is a space). None for a bad escape.
std::optional<std::string> DecodeQueryComponent(std::string_view text);

// The first value of `name` in a raw query ("a=1&b=2"); none when absent.
// Pairs that do not decode are skipped.
std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view name);

}  // namespace vantri::http
