#pragma once
// Text-level JSON helpers shared by the message codec: number reading and
// writing in the form the relay emits, and UTF-8 and UTF-16 clean-up.
#include <optional>
#include <string>
#include <string_view>

namespace vantri::models::detail {

// Reads a JSON number text with correct rounding. A magnitude too large for a
// double gives none; one too small for it gives a signed zero.
std::optional<double> ParseJsonNumber(std::string_view text);

// Shortest text that reads back as `value`: fixed notation for 1e-6 <= |x| < 1e21
// (and for zero, "-0" when negative), otherwise exponent form such as "1e+21" or
// "1.5e-7". `value` must be finite.
void AppendJsonNumber(std::string& out, double value);

// `text` with every byte that is not part of a valid UTF-8 sequence replaced by
// U+FFFD, the way the writer shows it.
std::string ToValidUtf8(std::string_view text);

// A copy of the JSON text `text` in which every \u escape of a UTF-16
// surrogate that is not part of a pair (what JSON.stringify writes for half
// an emoji) reads \ufffd instead; none when there is no such escape. Only
// escapes inside strings count.
std::optional<std::string> ReplaceLoneSurrogateEscapes(std::string_view text);

// Length of the valid UTF-8 sequence starting at text[i] (a byte >= 0x80), or 0.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i);

}  // namespace vantri::models::detail
