// Properties of the signalling message codec:
//  - any text: Decode never crashes; when it succeeds, Encode's output decodes
//    again and re-encodes to the same text (decode → encode → decode stable,
//    encode idempotent over a decode);
//  - any message record built from the input: Encode's output is always one
//    JSON text that Decode accepts, ends in "}\n", never carries a raw <, > or &,
//    and (for valid UTF-8 fields) decodes back to the same record; invalid
//    UTF-8 is repaired, after which the text is stable;
//  - any text, also inside an offer as its SDP or its metadata, and every
//    encoding made here: when the fast path for common messages takes a text,
//    the general decoder accepts it and gives the same record.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "models/fast_decode.h"
#include "models/message.h"

namespace {

using vantri::models::Decode;
using vantri::models::Encode;
using vantri::models::Message;

[[noreturn]] void Fail(const char* what, std::string_view a, std::string_view b = {}) {
  std::fprintf(stderr, "codec property broken: %s\n--- first:\n%.*s\n--- second:\n%.*s\n", what,
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

void CheckEncoding(std::string_view text) {
  if (text.size() < 3 || text.substr(text.size() - 2) != "}\n" || text.front() != '{') {
    Fail("encoding is not one object followed by a line feed", text);
  }
  if (text.find_first_of("<>&") != std::string_view::npos) {
    Fail("encoding carries a raw <, > or &", text);
  }
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// An "sdp" without a kind is written "type":"unknown", and reading accepts only
// offer, pranswer, answer and rollback: such an encoding is refused on the way
// back in, by design, and is the one exception to the round trip.
bool UnsetSdpKind(const Message& m) {
  return m.payload.SDP && m.payload.SDP->type == vantri::models::SdpKind::Unset;
}

void ExpectUnknownSdpRefused(std::string_view encoded) {
  if (encoded.find(R"("type":"unknown")") == std::string_view::npos)
    Fail("unset SDP kind not written as unknown", encoded);
  if (Decode(encoded)) Fail("an SDP kind of unknown was read back", encoded);
}

// Decodes an encoding and encodes it again. Text whose fields held valid UTF-8
// comes back byte for byte. Invalid bytes are written as the escape \ufffd and
// read back as a real U+FFFD, which is then written raw: one step later the
// text must have settled. Returns the record read back.
Message CheckStable(const std::string& e1, bool validUtf8) {
  auto back = Decode(e1);
  if (!back) Fail(("re-decoding an encoding failed: " + back.error()).c_str(), e1);
  const std::string e2 = Encode(back.value());
  if (validUtf8) {
    if (e1 != e2) Fail("encode(decode(encode(x))) differs from encode(x)", e1, e2);
    return back.value();
  }
  auto again = Decode(e2);
  if (!again) Fail(("re-decoding a repaired encoding failed: " + again.error()).c_str(), e2);
  const std::string e3 = Encode(again.value());
  if (e2 != e3) Fail("a repaired encoding is not stable over decode", e2, e3);
  return again.value();
}

void CheckFastPath(std::string_view text) {
  const std::optional<Message> fast = vantri::models::detail::DecodeCommon(text);
  if (!fast) return;
  const auto general = vantri::models::detail::DecodeWithoutFastPath(text);
  if (!general)
    Fail(("the fast path took a text the decoder refuses: " + general.error()).c_str(), text);
  if (!(*fast == general.value())) {
    Fail("the fast path and the decoder disagree", Encode(*fast), Encode(general.value()));
  }
}

// Decode → Encode → Decode → Encode gives the same text twice.
void RoundTripText(std::string_view data) {
  CheckFastPath(data);
  auto first = Decode(data);
  if (!first) return;
  const std::string e1 = Encode(first.value());
  CheckEncoding(e1);
  if (UnsetSdpKind(first.value())) return ExpectUnknownSdpRefused(e1);
  CheckStable(e1, ValidUtf8(data));
}

bool SameRecord(const Message& a, const Message& b) {
  const auto& p = a.payload;
  const auto& q = b.payload;
  auto sameCandidate = [&] {
    if (p.Candidate.has_value() != q.Candidate.has_value()) return false;
    if (!p.Candidate) return true;
    return p.Candidate->candidate == q.Candidate->candidate &&
           p.Candidate->sdpMid == q.Candidate->sdpMid &&
           p.Candidate->sdpMLineIndex == q.Candidate->sdpMLineIndex &&
           p.Candidate->usernameFragment == q.Candidate->usernameFragment;
  };
  auto sameSdp = [&] {
    if (p.SDP.has_value() != q.SDP.has_value()) return false;
    if (!p.SDP) return true;
    return p.SDP->type == q.SDP->type && p.SDP->sdp == q.SDP->sdp;
  };
  return a.Type == b.Type && a.Src == b.Src && a.Dst == b.Dst && p.Type == q.Type &&
         p.ConnectionID == q.ConnectionID && p.Label == q.Label &&
         p.Serialization == q.Serialization && p.Reliable == q.Reliable && p.Browser == q.Browser &&
         p.Msg == q.Msg && sameCandidate() && sameSdp();
}

// A record built field by field from the input: its encoding must always be
// readable, whatever bytes the fields hold (peer ids come from URLs and may
// hold any byte after percent-decoding).
void RoundTripRecord(FuzzedDataProvider& in) {
  Message m;
  bool utf8 = true;
  auto text = [&] {
    std::string s = in.ConsumeRandomLengthString(64);
    utf8 = utf8 && ValidUtf8(s);
    return s;
  };
  m.Type = text();
  m.Src = text();
  m.Dst = text();
  m.payload.Type = text();
  m.payload.ConnectionID = text();
  m.payload.Label = text();
  m.payload.Serialization = text();
  m.payload.Reliable = in.ConsumeBool();
  m.payload.Browser = text();
  m.payload.Msg = text();
  if (in.ConsumeBool()) {
    vantri::models::IceCandidate c;
    c.candidate = text();
    if (in.ConsumeBool()) c.sdpMid = text();
    if (in.ConsumeBool()) c.sdpMLineIndex = in.ConsumeIntegral<uint16_t>();
    if (in.ConsumeBool()) c.usernameFragment = text();
    m.payload.Candidate = c;
  }
  if (in.ConsumeBool()) {
    vantri::models::SdpDescription d;
    d.type = static_cast<vantri::models::SdpKind>(in.ConsumeIntegralInRange<int>(0, 4));
    d.sdp = text();
    m.payload.SDP = d;
  }

  const std::string e1 = Encode(m);
  CheckEncoding(e1);
  CheckFastPath(e1);
  if (UnsetSdpKind(m)) return ExpectUnknownSdpRefused(e1);
  const Message back = CheckStable(e1, utf8);
  if (utf8 && !SameRecord(m, back))
    Fail("a record does not survive encode → decode", e1, Encode(back));
}

// The input inside a message of the shape the fast path reads, so that most
// inputs reach its string and "metadata" handling instead of its first key.
std::string InOffer(std::string_view prefix, std::string_view input, std::string_view suffix) {
  std::string text = R"({"type":"OFFER","payload":{"type":"data","connectionId":"dc_1",)";
  text += prefix;
  text += input;
  text += suffix;
  text += R"(,"browser":"chrome"},"dst":"B"})";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the property; the rest is the input.
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    FuzzedDataProvider in(data + 1, size - 1);
    RoundTripRecord(in);
  } else if (data[0] & 2) {
    RoundTripText(InOffer(R"("sdp":{"type":"offer","sdp":")", rest, R"("})"));
  } else if (data[0] & 4) {
    RoundTripText(InOffer(R"("metadata":)", rest, ""));
  } else {
    RoundTripText(rest);
  }
  return 0;
}
