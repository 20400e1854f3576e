#pragma once
// Reading the options from the optional configuration file "peer" in the
// working directory and the PEER_ environment variables.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/options.h"
#include "util/result.h"

namespace vantri {

// Looks a variable up; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// The candidate file names, in the order they are tried.
inline constexpr const char* kConfigCandidates[] = {
    "peer.json", "peer.toml", "peer.yaml",   "peer.yml", "peer.properties", "peer.props",
    "peer.prop", "peer.hcl",  "peer.dotenv", "peer.env", "peer.ini",        "peer"};

// Starts from NewOptions() and applies, per option, the non-empty variable
// PEER_<NAME>, else the file's value, else keeps the default. The first
// candidate in `workdir` that exists and is not a directory is parsed as YAML
// whatever its extension. AllowDiscovery always ends up true. Fails when the
// chosen file cannot be read, or is not YAML whose root is a mapping (the
// error then begins "While parsing config: "). Values that do not convert
// become 0 (integers) silently.
Result<Options> LoadOptions(const std::filesystem::path& workdir, const EnvLookup& env);

// The integer conversion of a text value: optional sign, then decimal, 0x/0X
// hexadecimal, 0b/0B binary, 0o/0O or leading-0 octal; 0 when it does not
// parse or does not fit in 64 bits.
int64_t ParseIntegerText(std::string_view text);

}  // namespace vantri
