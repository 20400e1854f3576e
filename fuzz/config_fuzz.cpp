// Properties of configuration loading:
//  - integer text: every 64-bit value written in decimal, 0x, 0b, 0o or
//    leading-0 octal, with or without a sign, reads back as itself; any other
//    text reads as a simple reference reader of the same rules says (0 when it
//    does not parse or does not fit);
//  - any configuration file: loading never crashes; it fails only with a
//    "While parsing config: " error, and otherwise a non-empty PEER_PORT wins
//    over the file and AllowDiscovery is always true.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "base/config.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "config property broken: %s\n  '%.*s'\n  '%.*s'\n", what,
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

// The documented rules, written plainly: optional sign; "0x"/"0X" hex,
// "0b"/"0B" binary, "0o"/"0O" or a leading "0" octal, else decimal; at least
// one digit; the signed value must fit in 64 bits; anything else is 0.
int64_t ReferenceInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  unsigned __int128 value = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      d = static_cast<unsigned>(c - 'A' + 10);
    else
      return 0;
    if (d >= base) return 0;
    value = value * base + d;
    if (value > (static_cast<unsigned __int128>(1) << 63)) return 0;
  }
  if (!negative && value > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()))
    return 0;
  return negative ? static_cast<int64_t>(-static_cast<__int128>(value))
                  : static_cast<int64_t>(value);
}

std::string InBase(uint64_t magnitude, unsigned base) {
  if (magnitude == 0) return "0";
  std::string digits;
  while (magnitude > 0) {
    digits.insert(digits.begin(), "0123456789abcdef"[magnitude % base]);
    magnitude /= base;
  }
  return digits;
}

void CheckIntegerText(FuzzedDataProvider& in) {
  const auto n = in.ConsumeIntegral<int64_t>();
  const uint64_t magnitude =
      n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const std::string sign = n < 0 ? "-" : (in.ConsumeBool() ? "+" : "");
  const std::string forms[] = {
      sign + InBase(magnitude, 10),        sign + "0x" + InBase(magnitude, 16),
      sign + "0X" + InBase(magnitude, 16), sign + "0b" + InBase(magnitude, 2),
      sign + "0o" + InBase(magnitude, 8),  sign + "0" + InBase(magnitude, 8)};
  for (const auto& text : forms) {
    if (vantri::ParseIntegerText(text) != n)
      Fail("integer does not read back", text, std::to_string(n));
  }
  const std::string text = in.ConsumeRandomLengthString(40);
  // Digit separators are outside the documented rules; leave them alone.
  if (text.find('_') != std::string::npos) return;
  const int64_t got = vantri::ParseIntegerText(text);
  const int64_t want = ReferenceInteger(text);
  if (got != want)
    Fail("integer text read differently from the rules", text,
         std::to_string(got) + " vs " + std::to_string(want));
}

const std::filesystem::path& WorkDir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("vantri-config-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

void CheckFile(FuzzedDataProvider& in) {
  const std::string portVar = in.ConsumeBool() ? in.ConsumeRandomLengthString(24) : std::string();
  const std::string yaml = in.ConsumeRemainingBytesAsString();
  {
    std::ofstream out(WorkDir() / "peer.yaml", std::ios::binary | std::ios::trunc);
    out << yaml;
  }
  auto env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "PEER_PORT" && !portVar.empty()) return portVar;
    return std::nullopt;
  };
  auto loaded = vantri::LoadOptions(WorkDir(), env);
  if (!loaded) {
    if (loaded.error().rfind("While parsing config: ", 0) != 0)
      Fail("unexpected load error", loaded.error(), yaml);
    return;
  }
  if (!loaded.value().AllowDiscovery) Fail("AllowDiscovery not forced on", yaml);
  if (!portVar.empty() && loaded.value().Port != vantri::ParseIntegerText(portVar)) {
    Fail("PEER_PORT does not win over the file", portVar, yaml);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  if (in.ConsumeBool()) {
    CheckIntegerText(in);
  } else {
    CheckFile(in);
  }
  return 0;
}
