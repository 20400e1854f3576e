/*
 * Checks Md5sum as lowercase hex against published vectors and against text with an embedded NUL.
 */
#include <gtest/gtest.h>

#include <string>

#include "notice/md5.h"

namespace vantri::notice {
namespace {

TEST(Md5sum, MatchesTheRfc1321TestSuite) {
  const struct {
    std::string text;
    const char* digest;
  } kVectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The lengths matter too: 62 characters leave no room for padding in one 64-byte block, and 80
  // characters exceed a block before padding.
  for (const auto& v : kVectors) EXPECT_EQ(Md5sum(v.text), v.digest) << '"' << v.text << '"';
}

TEST(Md5sum, HashesEveryByteIncludingNul) {
  // A URL is hashed as received; an embedded NUL must not end the text.
  EXPECT_NE(Md5sum(std::string("a\0b", 3)), Md5sum("a"));
}

}  // namespace
}  // namespace vantri::notice
