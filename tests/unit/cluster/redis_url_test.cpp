/*
 * Feeds Redis URLs to ParseRedisUrl and checks both outcomes of its result. Accepted URLs are
 * compared part by part and in their redacted form, which is what may be printed. Refused URLs
 * must give the expected reason without repeating the password.
 */
#include "cluster/redis_url.h"

#include <gtest/gtest.h>

namespace vantri::cluster {
namespace {

TEST(RedisUrlTest, AcceptedForms) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    const char* password;
    int64_t db;
    // Redacted() writes a canonical form, not the input: a password becomes three asterisks, and
    // database 0 is left out, so both /0 and a bare trailing slash disappear while /3 stays.
    const char* redacted;
  } cases[] = {
      {"redis://127.0.0.1:6379", "127.0.0.1", 6379, "", 0, "redis://127.0.0.1:6379"},
      {"redis://cache.lan:7000/3", "cache.lan", 7000, "", 3, "redis://cache.lan:7000/3"},
      {"redis://:pa%40ss@10.0.0.2:6380/0", "10.0.0.2", 6380, "pa@ss", 0,
       "redis://:***@10.0.0.2:6380"},
      {"redis://[::1]:6379/", "::1", 6379, "", 0, "redis://[::1]:6379"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseRedisUrl(c.url);
    // Stops the test on a failed parse, because the lines below read value().
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
    EXPECT_EQ(parsed.value().host, c.host) << c.url;
    EXPECT_EQ(parsed.value().port, c.port) << c.url;
    EXPECT_EQ(parsed.value().password, c.password) << c.url;
    EXPECT_EQ(parsed.value().db, c.db) << c.url;
    EXPECT_EQ(parsed.value().Redacted(), c.redacted) << c.url;
  }
}

TEST(RedisUrlTest, RefusedFormsSayWhyAndNeverEchoThePassword) {
  struct Case {
    const char* url;
    const char* reason;
  } cases[] = {
      {"", "not a URL"},
      {"127.0.0.1:6379", "not a URL"},
      {"rediss://h:6379", "the scheme must be redis"},
      {"redis://h", "no port"},
      {"redis://h:", "no port"},
      {"redis://h:0", "port out of range"},
      {"redis://h:70000", "port out of range"},
      {"redis://:6379", "no host"},
      {"redis://user:secret@h:6379", "a user name is not taken"},
      {"redis://:@h:6379", "empty password"},
      {"redis://h:6379/x", "the database must be a non-negative integer"},
      {"redis://h:6379/-1", "the database must be a non-negative integer"},
      {"redis://h:6379/1/2", "the database must be a non-negative integer"},
      {"redis://:secret@h:6379?db=1", "no query or fragment"},
  };
  for (const auto& c : cases) {
    auto parsed = ParseRedisUrl(c.url);
    ASSERT_FALSE(parsed) << c.url;
    // The reason is searched for as a substring, so a message may hold more text around it.
    EXPECT_NE(parsed.error().find(c.reason), std::string::npos) << c.url << ": " << parsed.error();
    // Runs for all rows, but has force for the two whose URL contains the word: one refused for
    // its user name, one for its query.
    EXPECT_EQ(parsed.error().find("secret"), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace vantri::cluster
