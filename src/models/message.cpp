/*
 * Turns relay messages into JSON text and back. Decode tries a fast path, then runs Boost.JSON's
 * push parser over the text with DecodeHandler writing values straight into a Message; a text that
 * fails is tried once more if it holds lone surrogate escapes, with those replaced. A key sets the
 * pending field and the next value is stored by it, so the handler relies on the parser's event
 * order. Metadata containers go through MetadataBuilder and are kept as canonical JSON text, which
 * Encode copies out unchanged. The remaining functions classify, measure and build messages.
 */
#include "models/message.h"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "models/fast_decode.h"
#include "models/json_text.h"
#include "models/message_fields.h"

namespace vantri::models {

namespace {

namespace json = boost::json;

// The names must stay lowercase, because SdpKindFromName folds only its input before comparing
// with them. Unset is written as "unknown", which SdpKindFromName does not accept.
std::string_view SdpKindName(SdpKind kind) {
  switch (kind) {
    case SdpKind::Offer:
      return "offer";
    case SdpKind::Pranswer:
      return "pranswer";
    case SdpKind::Answer:
      return "answer";
    case SdpKind::Rollback:
      return "rollback";
    case SdpKind::Unset:
      break;
  }
  return "unknown";
}

void AppendOptionalString(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    AppendJsonString(out, *value);
  } else {
    out += "null";
  }
}

// ---------------------------------------------------------------------------
// Key matching. Every field name is ASCII, so a key matches when it equals the
// name after simple case folding; the only non-ASCII characters that fold onto
// ASCII letters are U+017F (long s) and U+212A (Kelvin sign).

bool FoldEquals(std::string_view key, std::string_view lowerName) {
  // Counts bytes of the key while the loop steps through characters of the name, so the two can
  // drift apart: a long s followed by "rc" is four bytes and matches the three letters of "src".
  std::size_t k = 0;
  for (const char want : lowerName) {
    if (k >= key.size()) return false;
    const auto c = static_cast<unsigned char>(key[k]);
    if (c < 0x80) {
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      if (lower != want) return false;
      ++k;
    } else if (c == 0xC5 && k + 1 < key.size() && static_cast<unsigned char>(key[k + 1]) == 0xBF) {
      if (want != 's') return false;
      k += 2;
    } else if (c == 0xE2 && k + 2 < key.size() && static_cast<unsigned char>(key[k + 1]) == 0x84 &&
               static_cast<unsigned char>(key[k + 2]) == 0xAA) {
      if (want != 'k') return false;
      k += 3;
    } else {
      return false;
    }
  }
  // Bytes left over mean the key is longer than the name: "types" against "type" stops with k at 4
  // of 5 and does not match.
  return k == key.size();
}

using detail::Field;
using detail::KeyName;

// The kind of object being read; on_key uses it to choose the key table.
enum class Level : uint8_t { Message, Payload, Candidate, Sdp };

template <std::size_t N>
Field Match(std::string_view key, const KeyName (&names)[N]) {
  // An ASCII key can only match a name of its own length; only the two
  // multi-byte letters above make a key longer than the name it folds to.
  const bool ascii = std::all_of(key.begin(), key.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // The exact spelling is tried before the slower folding. A key that matches nothing gives
  // Unknown, which makes the handler skip its value.
  for (const auto& name : names) {
    if (ascii && key.size() != name.lower.size()) continue;
    if (key == name.wire || FoldEquals(key, name.lower)) return name.field;
  }
  return Field::Unknown;
}

// ---------------------------------------------------------------------------
// "metadata": built as a small tree while parsing, then written once in its
// canonical form (members sorted by key, last duplicate wins, numbers as
// doubles). Nodes live in one vector and refer to each other by index, and the
// writer keeps its own stack, so deep nesting costs no native stack.

class MetadataBuilder {
 public:
  void Reset() {
    nodes_.clear();
    open_.clear();
    key_.clear();
  }

  // True from the first Open until the Close that matches it. A scalar as the whole metadata value
  // never makes it true.
  bool Building() const { return !open_.empty(); }

  // The parser may deliver a key in pieces, so they are joined here until the next Add takes the
  // whole key.
  void Key(std::string_view part) { key_.append(part.data(), part.size()); }

  void Scalar(std::string text, bool isString) {
    Add(Node{isString ? Kind::String : Kind::Scalar, std::move(text), {}, {}});
  }

  void Open(bool object) {
    // Add runs before the push, so the new node is attached to its enclosing container and only
    // then becomes the open one.
    open_.push_back(Add(Node{object ? Kind::Object : Kind::Array, {}, {}, {}}));
  }

  void Close() {
    // The reference stays valid because nothing is added to nodes_ while the container is being
    // closed.
    Node& node = nodes_[open_.back()];
    open_.pop_back();
    if (node.kind != Kind::Object) return;
    auto& members = node.members;
    // Keys compare as the writer shows them, invalid UTF-8 as U+FFFD.
    const auto shown = [](const Member& m) -> const std::string& {
      return m.shownKey.empty() ? m.key : m.shownKey;
    };
    // The sort must be stable: equal keys have to stay in input order for the last duplicate to be
    // found at the end of its run. The order is by bytes, so "B" comes before "a".
    std::stable_sort(members.begin(), members.end(),
                     [&](const Member& a, const Member& b) { return shown(a) < shown(b); });
    // Keep the last of equal keys.
    std::size_t kept = 0;
    // For {"b":1,"a":2,"b":3} the sorted members are a:2, b:1, b:3. The first stays, b:1 is passed
    // over because its neighbour has the same key, and b:3 moves to slot 1, giving {"a":2,"b":3}.
    // A dropped member's node stays in nodes_, but nothing refers to it, so it is not written.
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && shown(members[i + 1]) == shown(members[i])) continue;
      if (kept != i) members[kept] = std::move(members[i]);
      ++kept;
    }
    members.resize(kept);
  }

  std::string Write() const {
    std::string out;
    if (nodes_.empty()) return out;
    struct Frame {
      uint32_t node;
      std::size_t next;
    };
    // One frame for each container that is written but not yet closed, with the position of its
    // next child.
    std::vector<Frame> stack;
    const auto emit = [&](uint32_t index) {
      const Node& node = nodes_[index];
      switch (node.kind) {
        case Kind::Scalar:
          out += node.text;
          break;
        case Kind::String:
          AppendJsonString(out, node.text);
          break;
        case Kind::Object:
          out += '{';
          stack.push_back({index, 0});
          break;
        case Kind::Array:
          out += '[';
          stack.push_back({index, 0});
          break;
      }
    };
    // The first node added is the root, so writing starts from index 0.
    emit(0);
    while (!stack.empty()) {
      // The index and position are copied out of the frame because emit may push another frame and
      // move the stack's storage.
      const uint32_t index = stack.back().node;
      const std::size_t pos = stack.back().next++;
      const Node& node = nodes_[index];
      const bool object = node.kind == Kind::Object;
      const std::size_t count = object ? node.members.size() : node.items.size();
      // An empty container gets here on its first visit and closes at once, with no comma written.
      if (pos == count) {
        out += object ? '}' : ']';
        stack.pop_back();
        continue;
      }
      if (pos > 0) out += ',';
      if (object) {
        AppendJsonString(out, node.members[pos].key);
        out += ':';
        emit(node.members[pos].node);
      } else {
        emit(node.items[pos]);
      }
    }
    return out;
  }

 private:
  enum class Kind : uint8_t { Scalar, String, Object, Array };
  struct Member {
    std::string key;
    std::string shownKey;  // set only when the key holds invalid UTF-8
    // Index into nodes_; a pointer would break when the vector grows.
    uint32_t node;
  };
  struct Node {
    Kind kind;
    std::string text;  // scalar text, or the string's value
    // Filled for objects only, as items is for arrays only.
    std::vector<Member> members;
    std::vector<uint32_t> items;
  };

  // Appends a node and links it to the innermost open container, under the collected key when that
  // is an object. With nothing open the node is the root.
  uint32_t Add(Node node) {
    const auto index = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(std::move(node));
    if (!open_.empty()) {
      // Taken after the push_back above, which may move every node.
      Node& parent = nodes_[open_.back()];
      if (parent.kind == Kind::Object) {
        std::string shown;
        const bool ascii = std::all_of(key_.begin(), key_.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (!ascii) {
          shown = detail::ToValidUtf8(key_);
          if (shown == key_) shown.clear();
        }
        parent.members.push_back(Member{std::move(key_), std::move(shown), index});
        // A moved-from string has unspecified content, so it is emptied before the next key is
        // appended.
        key_.clear();
      } else {
        parent.items.push_back(index);
      }
    }
    return index;
  }

  std::vector<Node> nodes_;
  // Indices of the containers not yet closed, innermost last.
  std::vector<uint32_t> open_;
  std::string key_;
};

// ---------------------------------------------------------------------------
// The decoder: a push handler for Boost.JSON's parser that fills the Message
// directly, without an intermediate document.

class DecodeHandler {
 public:
  // Boost.JSON requires these four limits from a handler. The maximum value leaves sizes bounded
  // only by the input.
  constexpr static std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  constexpr static std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  constexpr static std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  constexpr static std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  Message message;
  // Set by Fail and otherwise empty, which is how DecodeText tells a refusal by this handler from
  // a syntax error found by the parser.
  std::string error;

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  // The handler interface requires the comment callbacks, but comments are not enabled in
  // DecodeText's options.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool on_object_begin(json::error_code& ec) { return Begin(true, ec); }
  bool on_array_begin(json::error_code& ec) { return Begin(false, ec); }
  bool on_object_end(std::size_t, json::error_code& ec) { return End(ec); }
  bool on_array_end(std::size_t, json::error_code& ec) { return End(ec); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skipDepth_ > 0) return true;
    if (meta_.Building()) {
      meta_.Key(s);
    } else {
      key_.append(s.data(), s.size());
    }
    return true;
  }

  bool on_key(json::string_view s, std::size_t n, json::error_code& ec) {
    // The parser passes only the last piece of the key here, so it is appended before the whole
    // key is matched.
    on_key_part(s, n, ec);
    if (skipDepth_ > 0 || meta_.Building()) return true;
    switch (levels_[depth_ - 1]) {
      case Level::Message:
        pending_ = Match(key_, detail::kMessageKeys);
        break;
      case Level::Payload:
        pending_ = Match(key_, detail::kPayloadKeys);
        break;
      case Level::Candidate:
        pending_ = Match(key_, detail::kCandidateKeys);
        break;
      case Level::Sdp:
        pending_ = Match(key_, detail::kSdpKeys);
        break;
    }
    // Cleared once matched, or the next key would be appended to this one.
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code& ec) {
    // Skipped strings are dropped without being stored. While a metadata container is built
    // pending_ stays at Metadata, so the Unknown test cannot drop part of it.
    if (skipDepth_ > 0 || pending_ == Field::Unknown) return true;
    // The target is looked up on the first piece only. For sdpMid and usernameFragment the lookup
    // calls emplace, which would erase the earlier pieces if repeated.
    if (!stringTarget_) {
      stringTarget_ = StringTarget();
      if (!stringTarget_) return Fail(ec, "a string is not allowed here");
      stringTarget_->clear();
    }
    stringTarget_->append(s.data(), s.size());
    return true;
  }

  bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
    if (!on_string_part(s, n, ec)) return false;
    if (skipDepth_ > 0) return true;
    // The next string must look up its own target.
    stringTarget_ = nullptr;
    if (meta_.Building() || pending_ == Field::Metadata) {
      return MetaScalar(std::move(scratch_), true);
    }
    if (pending_ == Field::SdpType) {
      // The name is collected in scratch_ first, because it can be parsed only once all its pieces
      // have arrived.
      const std::optional<SdpKind> parsed = SdpKindFromName(scratch_);
      if (!parsed) return Fail(ec, "unknown");
      message.payload.SDP->type = *parsed;
    }
    // A string as the whole document is read into scratch_ and refused here, so the error speaks
    // of the message rather than of a field.
    if (depth_ == 0) return Fail(ec, "a message must be a JSON object");
    pending_ = Field::None;
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code& ec) {
    if (skipDepth_ > 0 || pending_ == Field::Unknown) return true;
    // The digits are kept as text, since metadata numbers are read again from it and the index
    // check needs the sign.
    if (meta_.Building() || pending_ == Field::Metadata || pending_ == Field::SdpMLineIndex) {
      number_.append(s.data(), s.size());
      return true;
    }
    return Fail(ec, "a number is not allowed here");
  }

  bool on_int64(int64_t value, json::string_view s, json::error_code& ec) {
    if (!on_number_part(s, ec)) return false;
    if (pending_ == Field::SdpMLineIndex && !meta_.Building()) {
      // Only a plain non-negative integer fits an unsigned 16-bit index.
      if (value < 0 || value > 65535 || number_.front() == '-') {
        return Fail(ec, "sdpMLineIndex out of range");
      }
      message.payload.Candidate->sdpMLineIndex = static_cast<uint16_t>(value);
      number_.clear();
      pending_ = Field::None;
      return true;
    }
    return Number(ec);
  }

  // Boost.JSON reports an integer here only when it is too large for int64, so it can never be a
  // valid sdpMLineIndex. Metadata still accepts it, as a double.
  bool on_uint64(uint64_t, json::string_view s, json::error_code& ec) {
    if (!on_number_part(s, ec)) return false;
    return Number(ec);
  }

  // The parsed double is ignored in favour of the text, which Number reads with correct rounding.
  // A number with a fraction or exponent comes here, so an sdpMLineIndex of 1.0 is refused.
  bool on_double(double, json::string_view s, json::error_code& ec) {
    if (!on_number_part(s, ec)) return false;
    return Number(ec);
  }

  bool on_bool(bool value, json::error_code& ec) {
    if (skipDepth_ > 0 || pending_ == Field::Unknown) return Consumed();
    if (meta_.Building() || pending_ == Field::Metadata) {
      return MetaScalar(value ? "true" : "false", false);
    }
    if (pending_ == Field::Reliable) {
      message.payload.Reliable = value;
      return Consumed();
    }
    return Fail(ec, "a boolean is not allowed here");
  }

  bool on_null(json::error_code&) {
    if (skipDepth_ > 0) return true;
    if (meta_.Building()) return MetaScalar("null", false);
    // null leaves a plain field as it is and clears an optional one.
    auto& p = message.payload;
    // The fields of Candidate and SDP can be reached without a check because Begin creates those
    // objects before their keys are read.
    switch (pending_) {
      case Field::Metadata:
        p.Metadata.reset();
        break;
      case Field::Candidate:
        p.Candidate.reset();
        break;
      case Field::SDP:
        p.SDP.reset();
        break;
      case Field::SdpMid:
        p.Candidate->sdpMid.reset();
        break;
      case Field::SdpMLineIndex:
        p.Candidate->sdpMLineIndex.reset();
        break;
      case Field::UsernameFragment:
        p.Candidate->usernameFragment.reset();
        break;
      case Field::SdpType:
        p.SDP->type = SdpKind::Unset;
        break;
      default:
        break;
    }
    return Consumed();
  }

 private:
  // Stops the parse: false tells the parser to halt, and the error code must be set along with it.
  // The text in error is what the caller finally sees.
  bool Fail(json::error_code& ec, std::string_view why) {
    error.assign(why);
    ec = json::error::syntax;
    return false;
  }

  // Ends the current value. Without the reset the field would still be pending after its value had
  // been stored.
  bool Consumed() {
    pending_ = Field::None;
    return true;
  }

  // Where the characters of a string value go, or null when a string is the
  // wrong kind for the pending field.
  std::string* StringTarget() {
    auto& p = message.payload;
    if (meta_.Building()) return &scratch_;
    switch (pending_) {
      case Field::Type:
        return &message.Type;
      case Field::Src:
        return &message.Src;
      case Field::Dst:
        return &message.Dst;
      case Field::PayloadType:
        return &p.Type;
      case Field::ConnectionID:
        return &p.ConnectionID;
      case Field::Label:
        return &p.Label;
      case Field::Serialization:
        return &p.Serialization;
      case Field::Browser:
        return &p.Browser;
      case Field::Msg:
        return &p.Msg;
      case Field::CandidateText:
        return &p.Candidate->candidate;
      case Field::SdpMid:
        return &p.Candidate->sdpMid.emplace();
      case Field::UsernameFragment:
        return &p.Candidate->usernameFragment.emplace();
      case Field::SdpText:
        return &p.SDP->sdp;
      case Field::SdpType:
      case Field::Metadata:
        return &scratch_;
      case Field::None:
        // Outside any object the string is collected so that on_string can give its own error;
        // inside one it is refused.
        return depth_ == 0 ? &scratch_ : nullptr;
      default:
        return nullptr;
    }
  }

  // Finishes a number whose text is in number_. It is rewritten in canonical form, so "1.50" in
  // metadata becomes 1.5, while "1e400" is too large for a double and fails the decode.
  bool Number(json::error_code& ec) {
    if (skipDepth_ > 0 || pending_ == Field::Unknown) {
      number_.clear();
      return Consumed();
    }
    if (!meta_.Building() && pending_ != Field::Metadata) {
      return Fail(ec, "sdpMLineIndex must be an integer");
    }
    const std::optional<double> value = detail::ParseJsonNumber(number_);
    // Cleared before the range test, so the next number starts with an empty buffer.
    number_.clear();
    if (!value) return Fail(ec, "number out of range");
    std::string text;
    detail::AppendJsonNumber(text, *value);
    return MetaScalar(std::move(text), false);
  }

  // Adds to the open metadata container, or stores the scalar as the whole metadata value when
  // none is open.
  bool MetaScalar(std::string text, bool isString) {
    if (meta_.Building()) {
      meta_.Scalar(std::move(text), isString);
      return true;
    }
    // A scalar "metadata" is its own canonical text.
    std::string canonical;
    if (isString) {
      AppendJsonString(canonical, text);
    } else {
      canonical = std::move(text);
    }
    message.payload.Metadata = std::move(canonical);
    scratch_.clear();
    return Consumed();
  }

  // The order of the tests matters: a skipped subtree comes first, then metadata, which may nest
  // freely and may be an array. Elsewhere an array is an error unless its key is unknown.
  bool Begin(bool object, json::error_code& ec) {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    if (meta_.Building()) {
      meta_.Open(object);
      return true;
    }
    if (pending_ == Field::Metadata) {
      meta_.Reset();
      meta_.Open(object);
      return true;
    }
    if (pending_ == Field::Unknown) {
      // Counts the containers open inside the skipped value, this one included, so End knows when
      // the value is over.
      skipDepth_ = 1;
      return true;
    }
    if (!object) {
      return Fail(ec,
                  depth_ == 0 ? "a message must be a JSON object" : "an array is not allowed here");
    }
    auto& p = message.payload;
    Level level;
    switch (pending_) {
      case Field::None:
        if (depth_ != 0) return Fail(ec, "an object is not allowed here");
        level = Level::Message;
        break;
      case Field::Payload:
        level = Level::Payload;
        break;
      case Field::Candidate:
        // An existing object is kept, so when "candidate" appears twice the second adds to the
        // first and replaces only the fields it names. The same holds for "sdp".
        if (!p.Candidate) p.Candidate.emplace();
        level = Level::Candidate;
        break;
      case Field::SDP:
        if (!p.SDP) p.SDP.emplace();
        level = Level::Sdp;
        break;
      default:
        return Fail(ec, "an object is not allowed here");
    }
    // There is no bounds check here, so the key tables must not let known objects nest deeper than
    // levels_ has room for.
    levels_[depth_++] = level;
    pending_ = Field::None;
    return true;
  }

  // Mirrors Begin: it leaves the skipped subtree, the metadata container or the known object,
  // tested in the same order.
  bool End(json::error_code&) {
    if (skipDepth_ > 0) {
      if (--skipDepth_ == 0) pending_ = Field::None;
      return true;
    }
    if (meta_.Building()) {
      meta_.Close();
      // Only the outermost Close completes the value; it is then written out and the tree released
      // for reuse.
      if (!meta_.Building()) {
        message.payload.Metadata = meta_.Write();
        meta_.Reset();
        pending_ = Field::None;
      }
      return true;
    }
    --depth_;
    pending_ = Field::None;
    return true;
  }

  std::array<Level, 4> levels_{};
  std::size_t depth_ = 0;
  // The field the next value belongs to: None between values, Unknown when the value is to be
  // ignored.
  Field pending_ = Field::None;
  std::size_t skipDepth_ = 0;
  std::string key_;
  // Holds strings that need more work before being stored: metadata strings, the SDP type and a
  // string at the top level.
  std::string scratch_;
  std::string number_;
  // Points into message or at scratch_ while a string arrives in pieces, and is null between
  // strings.
  std::string* stringTarget_ = nullptr;
  MetadataBuilder meta_;
};

}  // namespace

// Writes one message as a line of JSON in a fixed field order. Both types, connectionId and src
// are written even when empty; label, serialization, browser, msg and dst are left out when empty,
// and reliable when false. An absent member of a candidate is written as null instead.
std::string Encode(const Message& message) {
  const Payload& p = message.payload;
  // Only a reservation to avoid regrowth; a low estimate, as when many characters need escaping,
  // costs another allocation and nothing more.
  std::size_t estimate = 96 + message.Type.size() + message.Src.size() + message.Dst.size() +
                         p.Type.size() + p.ConnectionID.size() + p.Label.size() +
                         p.Serialization.size() + p.Browser.size() + p.Msg.size();
  // The 12 is the length of the text ,"metadata": written before the value.
  if (p.Metadata) estimate += p.Metadata->size() + 12;
  if (p.SDP) estimate += p.SDP->sdp.size() + p.SDP->sdp.size() / 16 + 32;
  if (p.Candidate) estimate += p.Candidate->candidate.size() + 96;

  std::string out;
  out.reserve(estimate);
  out += R"({"type":)";
  AppendJsonString(out, message.Type);
  out += R"(,"payload":{"type":)";
  AppendJsonString(out, p.Type);
  out += R"(,"connectionId":)";
  AppendJsonString(out, p.ConnectionID);
  if (p.Metadata) {
    out += R"(,"metadata":)";
    // Copied without escaping, so Metadata must already be valid JSON text; a string value in it
    // carries its own quotes.
    out += *p.Metadata;
  }
  if (!p.Label.empty()) {
    out += R"(,"label":)";
    AppendJsonString(out, p.Label);
  }
  if (!p.Serialization.empty()) {
    out += R"(,"serialization":)";
    AppendJsonString(out, p.Serialization);
  }
  if (p.Reliable) out += R"(,"reliable":true)";
  if (p.Candidate) {
    const IceCandidate& c = *p.Candidate;
    out += R"(,"candidate":{"candidate":)";
    AppendJsonString(out, c.candidate);
    out += R"(,"sdpMid":)";
    AppendOptionalString(out, c.sdpMid);
    out += R"(,"sdpMLineIndex":)";
    if (c.sdpMLineIndex) {
      out += std::to_string(*c.sdpMLineIndex);
    } else {
      out += "null";
    }
    out += R"(,"usernameFragment":)";
    AppendOptionalString(out, c.usernameFragment);
    out += '}';
  }
  if (p.SDP) {
    out += R"(,"sdp":{"type":)";
    AppendJsonString(out, SdpKindName(p.SDP->type));
    out += R"(,"sdp":)";
    AppendJsonString(out, p.SDP->sdp);
    out += '}';
  }
  if (!p.Browser.empty()) {
    out += R"(,"browser":)";
    AppendJsonString(out, p.Browser);
  }
  if (!p.Msg.empty()) {
    out += R"(,"msg":)";
    AppendJsonString(out, p.Msg);
  }
  out += R"(},"src":)";
  AppendJsonString(out, message.Src);
  if (!message.Dst.empty()) {
    out += R"(,"dst":)";
    AppendJsonString(out, message.Dst);
  }
  out += "}\n";
  return out;
}

namespace {

Result<Message> DecodeText(std::string_view text) {
  json::parse_options options;
  // Bytes that are not valid UTF-8 then reach the handler instead of failing the parse.
  options.allow_invalid_utf8 = true;
  // Boost.JSON's default of 32 levels would refuse deeply nested metadata.
  options.max_depth = 10000;
  json::basic_parser<DecodeHandler> parser(options);
  json::error_code ec;
  // The false says that no more input follows, so a text that breaks off is reported as an error.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  DecodeHandler& handler = parser.handler();
  if (ec) {
    // Fail sets only a generic syntax code, so the handler's own wording goes first.
    if (!handler.error.empty()) return Error{std::move(handler.error)};
    return Error{"invalid JSON: " + ec.message()};
  }
  // write_some may stop after the first complete value without an error, so leftover input has to
  // be checked for separately.
  if (used != text.size()) return Error{"invalid JSON: unexpected data after the value"};
  return std::move(handler.message);
}

}  // namespace

// An empty result from DecodeCommon is not an error; it only passes the text on to the full
// parser.
Result<Message> Decode(std::string_view text) {
  if (auto common = detail::DecodeCommon(text)) return std::move(*common);
  return detail::DecodeWithoutFastPath(text);
}

Result<Message> detail::DecodeWithoutFastPath(std::string_view text) {
  Result<Message> decoded = DecodeText(text);
  if (decoded) return decoded;
  // The parser refuses a lone surrogate escape; read it as U+FFFD, as
  // invalid UTF-8 is. Only texts that failed pay for the scan.
  if (auto repaired = detail::ReplaceLoneSurrogateEscapes(text)) return DecodeText(*repaired);
  // With nothing to replace, the first error stands.
  return decoded;
}

// Matching is exact and case-sensitive, and other types such as "OPEN" give Other. A new name must
// go under the case for its own length or it will never be compared.
MessageType TypeOf(std::string_view type) {
  // Told apart by length first: a relayed message pays for one comparison
  // or two.
  switch (type.size()) {
    case 5:
      if (type == "OFFER") return MessageType::Offer;
      if (type == "LEAVE") return MessageType::Leave;
      break;
    case 6:
      if (type == "ANSWER") return MessageType::Answer;
      if (type == "EXPIRE") return MessageType::Expire;
      break;
    case 9:
      if (type == "CANDIDATE") return MessageType::Candidate;
      if (type == "HEARTBEAT") return MessageType::Heartbeat;
      break;
    default:
      break;
  }
  return MessageType::Other;
}

// Ignores ASCII case, so "Offer" gives Offer. Unset is not among the candidates, so "unknown"
// gives none.
std::optional<SdpKind> SdpKindFromName(std::string_view name) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (const SdpKind kind :
       {SdpKind::Offer, SdpKind::Pranswer, SdpKind::Answer, SdpKind::Rollback}) {
    const std::string_view known = SdpKindName(kind);
    // The size test must come first, because this form of std::equal reads as many characters of
    // the known name as the input has.
    if (name.size() == known.size() && std::equal(name.begin(), name.end(), known.begin(),
                                                  [&](char a, char b) { return lower(a) == b; })) {
      return kind;
    }
  }
  return std::nullopt;
}

// Approximate bytes held by a message: the object itself plus the length of each string. Spare
// capacity and allocator overhead are not counted, and text short enough to sit inside the string
// object is counted twice.
std::size_t Footprint(const Message& message) {
  const Payload& p = message.payload;
  std::size_t bytes = sizeof(Message) + message.Type.size() + message.Src.size() +
                      message.Dst.size() + p.Type.size() + p.ConnectionID.size() + p.Label.size() +
                      p.Serialization.size() + p.Browser.size() + p.Msg.size();
  if (p.Metadata) bytes += p.Metadata->size();
  if (p.Candidate) {
    bytes += p.Candidate->candidate.size();
    if (p.Candidate->sdpMid) bytes += p.Candidate->sdpMid->size();
    if (p.Candidate->usernameFragment) bytes += p.Candidate->usernameFragment->size();
  }
  if (p.SDP) bytes += p.SDP->sdp.size();
  return bytes;
}

Message MakeOpen() {
  Message m;
  m.Type = "OPEN";
  return m;
}

Message MakeError(std::string_view reason) {
  Message m;
  m.Type = "ERROR";
  m.payload.Msg = reason;
  return m;
}

// Empty text is valid. The loop has no step of its own: each pass moves past one ASCII byte or one
// whole sequence, and a zero length returns before it could stall.
bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = detail::Utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

Message MakeIdTaken() {
  Message m;
  m.Type = "ID-TAKEN";
  m.payload.Msg = kIdTaken;
  return m;
}

// Both ids are copied into the message, so the views need not outlive the call. An empty dst is
// left out by Encode, while an empty src is still written.
Message MakeLeave(std::string_view src, std::string_view dst) {
  Message m;
  m.Type = "LEAVE";
  m.Src = src;
  m.Dst = dst;
  return m;
}

Message MakeExpire(std::string_view src, std::string_view dst) {
  Message m;
  m.Type = "EXPIRE";
  m.Src = src;
  m.Dst = dst;
  return m;
}

}  // namespace vantri::models
