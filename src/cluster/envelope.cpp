/*
 * Packs and unpacks the byte strings that nodes exchange: a kind byte, two length-prefixed fields
 * and a frame that runs to the end. Decoding copies no text, so the input must outlive the result.
 * A wrong kind byte or length prefix yields nullopt; the frame itself is not inspected.
 */
#include "cluster/envelope.h"

#include <charconv>

namespace vantri::cluster {

namespace {

void AppendField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out.append(field);
}

// Takes one field off the front of rest and moves rest past it: "3:abcXYZ" gives "abc" and leaves
// "XYZ", while "0:" gives an empty field. After a failure rest may already be shortened, so
// callers give up at once.
std::optional<std::string_view> TakeField(std::string_view& rest) {
  const std::size_t colon = rest.find(':');
  // Twenty digits are more than any length that fits.
  if (colon == std::string_view::npos || colon == 0 || colon > 20) return std::nullopt;
  std::size_t length = 0;
  auto r = std::from_chars(rest.data(), rest.data() + colon, length);
  // from_chars stops at the first non-digit, so "1x:" fails the pointer check; a number too large
  // for size_t sets the error code.
  if (r.ec != std::errc() || r.ptr != rest.data() + colon) return std::nullopt;
  rest.remove_prefix(colon + 1);
  if (length > rest.size()) return std::nullopt;
  std::string_view field = rest.substr(0, length);
  rest.remove_prefix(length);
  return field;
}

}  // namespace

std::string EncodeEnvelope(const Envelope& envelope) {
  std::string out;
  out.reserve(envelope.dst.size() + envelope.src.size() + envelope.frame.size() + 12);
  out += envelope.notice ? 'N' : 'M';
  AppendField(out, envelope.dst);
  AppendField(out, envelope.src);
  out.append(envelope.frame);
  return out;
}

std::optional<Envelope> DecodeEnvelope(std::string_view bytes) {
  if (bytes.empty() || (bytes.front() != 'M' && bytes.front() != 'N')) return std::nullopt;
  Envelope envelope;
  envelope.notice = bytes.front() == 'N';
  std::string_view rest = bytes.substr(1);
  auto dst = TakeField(rest);
  if (!dst) return std::nullopt;
  auto src = TakeField(rest);
  if (!src) return std::nullopt;
  envelope.dst = *dst;
  envelope.src = *src;
  envelope.frame = rest;
  return envelope;
}

std::string EncodeSubmission(const Submission& submission) {
  std::string out;
  out.reserve(submission.id.size() + submission.tokenDigest.size() + submission.frame.size() + 12);
  out += 'S';
  AppendField(out, submission.id);
  AppendField(out, submission.tokenDigest);
  out.append(submission.frame);
  return out;
}

std::optional<Submission> DecodeSubmission(std::string_view bytes) {
  if (bytes.empty() || bytes.front() != 'S') return std::nullopt;
  std::string_view rest = bytes.substr(1);
  auto id = TakeField(rest);
  if (!id) return std::nullopt;
  auto tokenDigest = TakeField(rest);
  if (!tokenDigest) return std::nullopt;
  return Submission{*id, *tokenDigest, rest};
}

}  // namespace vantri::cluster
