/*
 * Turns the candidate configuration file and the environment into an Options record. LoadOptions
 * parses the file into a YAML tree, flattens its root mapping into pairs of lower-cased key and
 * node, and then asks for each option by its lower-case name, environment first. What it finds
 * becomes a Value, whose kind decides how ToInteger, ToBool or ToText converts it. Environment
 * text and quoted scalars stay Text, while plain scalars get a type from ResolvePlain, so the same
 * characters can convert differently depending on where they stand. An option with no value, or a
 * null one, keeps its default.
 */
#include "base/config.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <regex>
#include <system_error>

#include "base/read_file.h"

namespace vantri {

namespace {

namespace fs = std::filesystem;

// A configuration value after YAML tag resolution.
struct Value {
  // Other marks a sequence or a mapping, which converts to 0, false or empty text.
  enum class Kind { Text, Int, Float, Bool, Other } kind = Kind::Other;
  // Also filled for a Float that was written as an integer too large for 64 bits, so that ToText
  // can return its digits unrounded.
  std::string text;
  int64_t integer = 0;
  double real = 0;
  bool boolean = false;
};

// Changes ASCII letters and the Kelvin sign only; other bytes pass through untouched. Near the end
// of the text, compare looks at the bytes that are left and simply finds no match, so a cut-off
// sequence is copied as it is.
std::string Lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The Kelvin sign lower-cases to an ASCII k.
    if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      // With the loop's own step this skips all three bytes of the sign.
      i += 2;
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
  }
  return out;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

// Shortest text of a double in plain decimal notation ("1.5", "1000").
std::string FloatText(double value) {
  // NaN and infinity must leave here, because their to_chars text has no exponent for the code
  // below to find.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[400];
  // Scientific gives the shortest digits; they are then laid out in fixed form.
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  const bool negative = sci.front() == '-';
  // For 1500 the scientific text is "1.5e+03", which splits into the mantissa "1.5" and the
  // exponent text "+03". The plus is dropped next because from_chars does not accept one.
  std::string_view mantissa = sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  std::string_view expText = sci.substr(e + 1);
  if (expText.front() == '+') expText.remove_prefix(1);
  int exponent = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  std::string digits(1, mantissa.front());
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));
  if (digits == "0") return negative ? "-0" : "0";
  // The number of digits that stand before the decimal point. 1500 has digits "15" and point 4, so
  // two zeros are appended; 1.5 has point 1 and is split after the 1; 0.015 has point -1 and gets
  // one zero between "0." and "15".
  const long point = exponent + 1;
  const long count = static_cast<long>(digits.size());
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= count) {
    out += digits + std::string(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

// Resolves a plain scalar by the YAML 1.2 core schema.
std::optional<Value> ResolvePlain(const std::string& s) {
  // The empty last alternative makes an empty scalar null as well. The patterns are static so that
  // they are compiled once, and regex_match requires the whole text to fit.
  static const std::regex kNull("~|null|Null|NULL|");
  static const std::regex kTrue("true|True|TRUE");
  static const std::regex kFalse("false|False|FALSE");
  static const std::regex kDecimal("[-+]?[0-9]+");
  static const std::regex kOctal("0o[0-7]+");
  static const std::regex kHex("0x[0-9a-fA-F]+");
  static const std::regex kFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  static const std::regex kInf("[-+]?(\\.inf|\\.Inf|\\.INF)");
  static const std::regex kNan("\\.nan|\\.NaN|\\.NAN");

  Value v;
  if (std::regex_match(s, kNull)) return std::nullopt;
  if (std::regex_match(s, kTrue) || std::regex_match(s, kFalse)) {
    v.kind = Value::Kind::Bool;
    v.boolean = s[0] == 't' || s[0] == 'T';
    return v;
  }
  // Converts digits that have already lost their sign and prefix. None means the number does not
  // fit in int64_t, and the caller then falls through to the floating-point branch.
  const auto integer = [&](std::string_view digits, int base,
                           bool negative) -> std::optional<Value> {
    uint64_t magnitude = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
    if (r.ec != std::errc()) return std::nullopt;
    // The negative range reaches one further than the positive one. Subtracting from zero in
    // unsigned arithmetic lets a magnitude of 2^63 become the smallest int64_t without signed
    // overflow.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (magnitude > limit) return std::nullopt;
    Value out;
    out.kind = Value::Kind::Int;
    out.integer = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return out;
  };
  if (std::regex_match(s, kOctal) || std::regex_match(s, kHex)) {
    if (auto parsed = integer(std::string_view(s).substr(2), s[1] == 'o' ? 8 : 16, false))
      return parsed;
  } else if (std::regex_match(s, kDecimal)) {
    // A leading zero does not mean octal here: a plain 010 is ten, whereas ParseIntegerText reads
    // the same text as eight.
    std::string_view digits(s);
    const bool negative = digits.front() == '-';
    if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
    if (auto parsed = integer(digits, 10, negative)) return parsed;
  }
  // Integers too large for 64 bits are held as floating-point numbers; a text
  // option still gets the digits as written.
  if (std::regex_match(s, kDecimal)) v.text = s.front() == '+' ? s.substr(1) : s;
  // Integers that fit have returned above, so the integer patterns match here only for those that
  // were too large.
  if (std::regex_match(s, kFloat) || std::regex_match(s, kDecimal) || std::regex_match(s, kHex) ||
      std::regex_match(s, kOctal)) {
    v.kind = Value::Kind::Float;
    if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
      v.real = 0;
      for (char c : s.substr(2)) {
        // Setting bit 0x20 lower-cases a letter, so both 'F' and 'f' give 15.
        const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        v.real = v.real * (s[1] == 'x' ? 16 : 8) + d;
      }
    } else {
      std::string_view text(s);
      if (text.front() == '+') text.remove_prefix(1);
      std::string normal(text);
      // from_chars wants a digit before the point.
      if (normal.front() == '.') normal.insert(0, "0");
      if (normal.size() > 1 && normal[0] == '-' && normal[1] == '.') normal.insert(1, "0");
      // On overflow or underflow from_chars leaves the value at 0, so strtod is asked instead:
      // 1e999 then becomes infinity. A genuine zero takes the same path and stays zero.
      std::from_chars(normal.data(), normal.data() + normal.size(), v.real);
      if (std::isinf(v.real) || v.real == 0) {
        v.real = std::strtod(normal.c_str(), nullptr);
      }
    }
    return v;
  }
  if (std::regex_match(s, kInf)) {
    v.kind = Value::Kind::Float;
    v.real = s[0] == '-' ? -std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::infinity();
    return v;
  }
  if (std::regex_match(s, kNan)) {
    v.kind = Value::Kind::Float;
    v.real = std::numeric_limits<double>::quiet_NaN();
    return v;
  }
  v.kind = Value::Kind::Text;
  v.text = s;
  return v;
}

// The value of a node, or none for null.
std::optional<Value> FromNode(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return std::nullopt;
    case YAML::NodeType::Scalar:
      // yaml-cpp gives the tag "?" to plain scalars without an explicit tag. Quoted or explicitly
      // tagged ones skip type resolution, so "true" in quotes is text.
      if (node.Tag() == "?") return ResolvePlain(node.Scalar());
      {
        Value v;
        v.kind = Value::Kind::Text;
        v.text = node.Scalar();
        return v;
      }
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map:
      // Unlike null, a sequence or mapping counts as a value: it replaces the default with 0,
      // false or empty text.
      return Value{};
  }
  return Value{};
}

int64_t ToInteger(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Int:
      return v.integer;
    case Value::Kind::Bool:
      return v.boolean ? 1 : 0;
    case Value::Kind::Float: {
      // Truncation toward zero; NaN and values beyond 64 bits give 0.
      const double t = std::trunc(v.real);
      // Written as a negated range test because every comparison with NaN is false. The upper
      // bound is exclusive, since 2^63 itself does not fit in int64_t.
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return 0;
      return static_cast<int64_t>(t);
    }
    case Value::Kind::Text:
      // Text is not truncated as a float is: "1.5" gives 0, while a plain 1.5 in the file gives 1.
      return ParseIntegerText(v.text);
    case Value::Kind::Other:
      return 0;
  }
  return 0;
}

// true, 1, yes, on (any case) and non-zero numbers; anything else is false.
bool ToBool(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Bool:
      return v.boolean;
    case Value::Kind::Int:
      return v.integer != 0;
    case Value::Kind::Float:
      return v.real != 0;
    case Value::Kind::Text: {
      // Only these four words count, so the text "2" is false although a plain 2 in the file is
      // true.
      const std::string t = Lower(v.text);
      return t == "true" || t == "1" || t == "yes" || t == "on";
    }
    case Value::Kind::Other:
      return false;
  }
  return false;
}

// Lets any scalar fill a text option, in normalized form: a plain True gives "true", 0x10 gives
// "16" and 1.50 gives "1.5".
std::string ToText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Text:
      return v.text;
    case Value::Kind::Int:
      return std::to_string(v.integer);
    case Value::Kind::Bool:
      return v.boolean ? "true" : "false";
    case Value::Kind::Float:
      return v.text.empty() ? FloatText(v.real) : v.text;
    case Value::Kind::Other:
      return "";
  }
  return "";
}

struct ConfigFile {
  YAML::Node root;  // a mapping, or null when there is no file or it is empty
};

// The first usable candidate decides. If it cannot be read or parsed, the search ends with an
// error instead of moving on to the next name. With no candidate at all the root stays null, which
// LoadOptions treats as a file without entries.
Result<ConfigFile> ReadConfigFile(const fs::path& dir) {
  for (const char* name : kConfigCandidates) {
    const fs::path path = dir / name;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // A candidate that cannot be examined counts as absent.
    if (ec || !fs::exists(status) || fs::is_directory(status)) continue;

    auto content = ReadWholeFile(path);
    if (!content) return Error{content.error()};

    ConfigFile file;
    try {
      file.root = YAML::Load(content.value());
    } catch (const YAML::Exception& e) {
      return Error{std::string("While parsing config: ") + e.what()};
    }
    // An empty document has a null root and is accepted like an absent file.
    if (!file.root.IsNull() && !file.root.IsMap()) {
      return Error{"While parsing config: the document is not a mapping of option names"};
    }
    return file;
  }
  return ConfigFile{};
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  // The text is copied at once because later changes to the environment may invalidate the pointer
  // from getenv.
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// Strips the sign, then the base prefix, and requires the rest to be digits of that base: "-0x10"
// gives -16, "0b101" gives 5 and "010" gives 8.
int64_t ParseIntegerText(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix needs at least one character after it. A bare "0x" drops to the leading-zero case,
  // where "x" is no octal digit and the result is 0.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // from_chars would accept a second sign; the digits must follow directly.
  if (s.empty() || s.front() == '-' || s.front() == '+') return 0;
  uint64_t magnitude = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Everything must be consumed, so "12a" gives 0 and not 12.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return 0;
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

Result<Options> LoadOptions(const fs::path& workdir, const EnvLookup& env) {
  std::error_code ec;
  fs::path dir = fs::absolute(workdir, ec);
  if (ec) dir = workdir;

  auto file = ReadConfigFile(dir);
  if (!file) return Error{file.error()};

  // File keys compare without regard to case; a later key wins over an
  // earlier one that lower-cases to the same name.
  std::vector<std::pair<std::string, YAML::Node>> entries;
  if (file.value().root.IsMap()) {
    for (const auto& entry : file.value().root) {
      // A key that is itself a sequence or mapping cannot name an option and is skipped.
      if (!entry.first.IsScalar()) continue;
      entries.emplace_back(Lower(entry.first.Scalar()), entry.second);
    }
  }
  // The name must be given in lower case, as the entries are stored; "port" is looked up as
  // PEER_PORT. An empty variable counts as unset and lets the file decide.
  const auto lookup = [&](const std::string& name) -> std::optional<Value> {
    if (auto text = env("PEER_" + Upper(name)); text && !text->empty()) {
      Value v;
      v.kind = Value::Kind::Text;
      v.text = std::move(*text);
      return v;
    }
    // Searching from the back makes the later duplicate win. The search stops there even if that
    // value is null: "Port: 9000" followed by "PORT: ~" keeps the default.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if (it->first == name) return FromNode(it->second);
    }
    return std::nullopt;
  };
  // These helpers leave the field alone when nothing is found, which is how the defaults from
  // NewOptions survive.
  const auto integer = [&](const std::string& name, int64_t& field) {
    if (auto v = lookup(name)) field = ToInteger(*v);
  };
  const auto text = [&](const std::string& name, std::string& field) {
    if (auto v = lookup(name)) field = ToText(*v);
  };

  Options options = NewOptions();
  text("host", options.Host);
  integer("port", options.Port);
  text("loglevel", options.LogLevel);
  integer("expiretimeout", options.ExpireTimeout);
  integer("alivetimeout", options.AliveTimeout);
  integer("lanetimeout", options.LaneTimeout);
  text("key", options.Key);
  text("path", options.Path);
  integer("concurrentlimit", options.ConcurrentLimit);
  (void)lookup("allowdiscovery");  // read like the others, then overridden
  integer("cleanupoutmsgs", options.CleanupOutMsgs);
  text("tlscert", options.TLSCert);
  text("tlskey", options.TLSKey);
  text("cluster", options.Cluster);
  if (auto v = lookup("metrics")) options.Metrics = ToBool(*v);
  // The peer list and the notice are always served.
  options.AllowDiscovery = true;
  return options;
}

}  // namespace vantri
