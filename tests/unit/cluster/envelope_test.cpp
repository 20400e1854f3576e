/*
 * Turns cluster messages into bytes and back, and pins the Redis names derived from a realm key.
 * Envelopes and submissions go through their encoder and then their decoder, and come back field
 * by field. Broken bytes go straight to the decoders, which must answer with an empty result. The
 * two formats are also crossed, since a decoder has to refuse the other kind's bytes.
 */
#include "cluster/envelope.h"

#include <gtest/gtest.h>

#include "cluster/key_space.h"

namespace vantri::cluster {
namespace {

TEST(EnvelopeTest, RoundTripKeepsEveryByte) {
  const std::string frame = "{\"type\":\"OFFER\",\"src\":\"a\"}\n";
  struct Case {
    bool notice;
    std::string dst, src;
  } cases[] = {
      {false, "bob", "alice"},
      {true, "", ""},
      // Ids may hold the separator, digits and any byte.
      {false, "12:34", std::string("n\0l:\n", 5)},
  };
  for (const auto& c : cases) {
    const std::string bytes = EncodeEnvelope(Envelope{c.notice, c.dst, c.src, frame});
    auto decoded = DecodeEnvelope(bytes);
    ASSERT_TRUE(decoded) << bytes;
    EXPECT_EQ(decoded->notice, c.notice);
    EXPECT_EQ(decoded->dst, c.dst);
    EXPECT_EQ(decoded->src, c.src);
    EXPECT_EQ(decoded->frame, frame);
  }
  // The layout is pinned byte for byte: a tag, then each id as length, colon and bytes, then the
  // frame, which has no length and runs to the end.
  EXPECT_EQ(EncodeEnvelope(Envelope{false, "b", "a", "F"}), "M1:b1:aF");
}

TEST(EnvelopeTest, MalformedBytesAreRefused) {
  // Lengths are checked against what is left: M5: claims five bytes where only the four of b1:a
  // follow. The 21-digit length does not fit in 64 bits.
  for (const char* bytes : {"", "X1:b1:a", "M", "Mx:b1:a", "M:b1:a", "M5:b1:a", "M1:b", "M1:b9:a",
                            "M-1:b1:a", "M123456789012345678901:b1:a", "D3:x"}) {
    EXPECT_FALSE(DecodeEnvelope(bytes)) << bytes;
  }
}

TEST(EnvelopeTest, SubmissionsRoundTripAndAreNeverTakenForEnvelopes) {
  const std::string frame = "{\"type\":\"LEAVE\",\"src\":\"x:1\"}\n";
  const std::string bytes = EncodeSubmission(Submission{"x:1", std::string("d\0g", 3), frame});
  // Twelve bytes reach just into the frame: S, then 3:x:1, then 3: with the three digest bytes,
  // then the opening brace. The explicit lengths keep the NUL from ending the strings early.
  EXPECT_EQ(bytes.substr(0, 12), std::string("S3:x:13:d\0g{", 12));
  auto decoded = DecodeSubmission(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->id, "x:1");
  EXPECT_EQ(decoded->tokenDigest, std::string("d\0g", 3));
  EXPECT_EQ(decoded->frame, frame);
  EXPECT_FALSE(DecodeEnvelope(bytes));
  EXPECT_FALSE(DecodeSubmission(EncodeEnvelope(Envelope{false, "b", "a", "F"})));
  for (const char* bad : {"", "S", "S1:x", "S1:x5:d", "Sx:x1:d", "D3:x"}) {
    EXPECT_FALSE(DecodeSubmission(bad)) << bad;
  }
}

TEST(KeySpaceTest, RealmsAndNodesDoNotShareNames) {
  EXPECT_EQ(KeyPrefix("peerjs"), "vantri:peerjs:");
  EXPECT_NE(KeyPrefix("a"), KeyPrefix("b"));
  EXPECT_EQ(InboxChannel(KeyPrefix("peerjs"), "n1"), "vantri:peerjs:inbox:n1");
  EXPECT_EQ(LeaseKey(KeyPrefix("peerjs"), "n1"), "vantri:peerjs:node:n1");
  EXPECT_NE(InboxChannel(KeyPrefix("k"), "n1"), InboxChannel(KeyPrefix("k"), "n2"));
}

}  // namespace
}  // namespace vantri::cluster
