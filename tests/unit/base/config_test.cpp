/*
 * Checks how LoadOptions combines defaults, a configuration file and environment values, and how
 * ParseIntegerText reads numbers. The fixture gives each test a fresh directory for its files and
 * a map, env_, that stands in for the process environment; Load passes both to LoadOptions. The
 * expected precedence is a non-empty environment value, then the first candidate file found, then
 * the default. Failures come back as a Result whose error text tells a parse error from a read
 * error.
 */
#include "base/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>

namespace vantri {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The process id and a random number keep test processes that run at the same time out of each
    // other's directories.
    dir_ = fs::temp_directory_path() /
           ("vantri-config-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces a file of the same name, which lets loops rewrite it each round. The temporary stream
  // is closed at the end of the statement, so the content is in place before Load reads it.
  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  // The lookup returns nullopt for a name missing from env_ but an empty string for one set to "",
  // so tests can cover both.
  Result<Options> Load() {
    return LoadOptions(dir_, [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }

  // A failed load is recorded as a test failure, and default Options are returned so that the test
  // can go on without touching a missing value.
  Options LoadOk() {
    auto options = Load();
    EXPECT_TRUE(options) << options.error();
    return options ? options.value() : Options{};
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(ConfigTest, NothingConfiguredGivesTheDefaults) {
  const Options o = LoadOk();
  EXPECT_EQ(o.Host, "0.0.0.0");
  EXPECT_EQ(o.Port, 9000);
  EXPECT_EQ(o.LogLevel, "info");
  EXPECT_EQ(o.ExpireTimeout, 5000);
  EXPECT_EQ(o.AliveTimeout, 60000);
  EXPECT_EQ(o.LaneTimeout, 30000);
  EXPECT_EQ(o.Key, "peerjs");
  EXPECT_EQ(o.Path, "/");
  EXPECT_EQ(o.ConcurrentLimit, 5000);
  EXPECT_TRUE(o.AllowDiscovery);
  EXPECT_EQ(o.CleanupOutMsgs, 1000);
  EXPECT_EQ(o.TLSCert, "");
  EXPECT_EQ(o.TLSKey, "");
  EXPECT_EQ(o.Cluster, "");
}

// The prefix picks the base, after an optional single sign: "0x1F90" is 8080 and "017" is octal,
// 1*8+7 = 15. Text that is not an integer as a whole gives 0 and no partial value, so "12abc" is 0
// and so is "08", as 8 is no octal digit. Overflow gives 0 too: 9223372036854775808 is one above
// the largest int64_t.
TEST(ParseIntegerText, Conversions) {
  const std::vector<std::pair<const char*, int64_t>> cases = {
      {"8080", 8080},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"0b101", 5},
      {"0B11", 3},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0", 0},
      {"-5", -5},
      {"+5", 5},
      {"-0x10", -16},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"abc", 0},
      {"", 0},
      {"12abc", 0},
      {" 12", 0},
      {"12 ", 0},
      {"1.9", 0},
      {"0x", 0},
      {"0b2", 0},
      {"08", 0},
      {"--5", 0},
      {"+-5", 0},
      {"0x-5", 0},
      {"-", 0},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(ParseIntegerText(text), value) << text;
  }
}

// The same YAML value goes to an integer option and a text option, showing both conversions at
// once. A plain 0x1F90 is resolved as a number first, so the key becomes "8080", while quoted text
// keeps its spelling. Fractions are cut toward zero (-1.9 gives -1), and numbers outside int64_t,
// such as 1e30, give 0. Lists and maps give 0 and empty text.
TEST_F(ConfigTest, FileValuesConvertByTheirYamlKind) {
  struct Case {
    const char* yaml;  // the value of both "port" and "key"
    int64_t port;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"7000", 7000, "7000"},
      {"0x1F90", 8080, "8080"},
      {"0o17", 15, "15"},
      {"017", 17, "17"},     // a plain YAML integer is decimal
      {"'017'", 15, "017"},  // quoted text is parsed like an environment value
      {"\"0b101\"", 5, "0b101"},
      {"-5", -5, "-5"},
      {"1.9", 1, "1.9"},
      {"-1.9", -1, "-1.9"},
      {"1e3", 1000, "1000"},
      {"1e30", 0, "1000000000000000000000000000000"},
      {".inf", 0, "+Inf"},
      {".nan", 0, "NaN"},
      {"true", 1, "true"},
      {"FALSE", 0, "false"},
      {"9223372036854775808", 0, "9223372036854775808"},
      {"abc", 0, "abc"},
      {"yes", 0, "yes"},  // not a boolean in YAML 1.2
      {"\"\"", 0, ""},
      {"[1, 2]", 0, ""},
      {"{a: 1}", 0, ""},
  };
  for (const auto& c : cases) {
    WriteFile("peer.yaml", std::string("port: ") + c.yaml + "\nkey: " + c.yaml + "\n");
    auto o = Load();
    // Stops here on a failed load, before value() is used below.
    ASSERT_TRUE(o) << c.yaml << ": " << o.error();
    EXPECT_EQ(o.value().Port, c.port) << c.yaml;
    EXPECT_EQ(o.value().Key, c.key) << c.yaml;
  }
}

// An empty value, ~ and null are all YAML nulls and leave the defaults standing, but the quoted
// 'null' is ordinary text and becomes the host.
TEST_F(ConfigTest, NullValuesCountAsAbsent) {
  WriteFile("peer", "port:\nkey: ~\npath: null\nhost: 'null'\n");
  const Options o = LoadOk();
  EXPECT_EQ(o.Port, 9000);
  EXPECT_EQ(o.Key, "peerjs");
  EXPECT_EQ(o.Path, "/");
  EXPECT_EQ(o.Host, "null");
}

TEST_F(ConfigTest, KeysIgnoreLetterCaseAndUnknownKeysAreIgnored) {
  for (const char* key : {"Port", "port", "PORT", "pOrT"}) {
    // The nested Port must not reach the top-level option: 7000 is expected, not 1.
    WriteFile("peer.yaml", std::string(key) + ": 7000\nunknown: 5\nnested: {Port: 1}\n");
    EXPECT_EQ(LoadOk().Port, 7000) << key;
  }
  WriteFile(
      "peer.yaml",
      "HOST: 127.0.0.1\nLogLevel: debug\nExpireTimeout: 10\nAliveTimeout: 20\nLaneTimeout: 30\n"
      "KEY: k\n"
      "Path: /p/\nConcurrentLimit: 3\nCleanupOutMsgs: 4\nCluster: redis://r:1/2\n");
  const Options o = LoadOk();
  EXPECT_EQ(o.Host, "127.0.0.1");
  EXPECT_EQ(o.LogLevel, "debug");
  EXPECT_EQ(o.ExpireTimeout, 10);
  EXPECT_EQ(o.AliveTimeout, 20);
  EXPECT_EQ(o.LaneTimeout, 30);
  EXPECT_EQ(o.Key, "k");
  EXPECT_EQ(o.Path, "/p/");
  EXPECT_EQ(o.ConcurrentLimit, 3);
  EXPECT_EQ(o.CleanupOutMsgs, 4);
  EXPECT_EQ(o.Cluster, "redis://r:1/2");
}

TEST_F(ConfigTest, EnvironmentOverridesTheFileWhenNotEmpty) {
  WriteFile("peer.yaml", "port: 7000\nkey: fromfile\n");
  // An empty variable counts as not set: PEER_KEY falls back to the file's value and PEER_PATH to
  // the default, while PEER_PORT beats the file's 7000.
  env_ = {{"PEER_PORT", "8080"}, {"PEER_KEY", ""}, {"PEER_HOST", "::1"}, {"PEER_PATH", ""}};
  Options o = LoadOk();
  EXPECT_EQ(o.Port, 8080);
  EXPECT_EQ(o.Key, "fromfile");
  EXPECT_EQ(o.Host, "::1");
  EXPECT_EQ(o.Path, "/");

  // Assigning replaces the whole map, so the variables above are gone, but peer.yaml is still in
  // place.
  env_ = {{"PEER_CLUSTER", "redis://:pw@h:6379"}};
  EXPECT_EQ(LoadOk().Cluster, "redis://:pw@h:6379");

  // Unparsable text still overrides: "abc" gives 0, not the default 60000. The log level is passed
  // on as written, since its name is not interpreted at this stage.
  env_ = {{"PEER_PORT", "0x1F90"}, {"PEER_ALIVETIMEOUT", "abc"}, {"PEER_LOGLEVEL", "WARN"}};
  o = LoadOk();
  EXPECT_EQ(o.Port, 8080);
  EXPECT_EQ(o.AliveTimeout, 0);
  EXPECT_EQ(o.LogLevel, "WARN");
}

TEST_F(ConfigTest, TlsPathsComeFromTheFileOrTheEnvironment) {
  struct Case {
    std::string file;
    std::map<std::string, std::string> env;
    std::string cert;
    std::string key;
  };
  const Case cases[] = {
      {"TLSCert: /etc/vantri/cert.pem\nTLSKey: /etc/vantri/key.pem\n",
       {},
       "/etc/vantri/cert.pem",
       "/etc/vantri/key.pem"},
      {"tlscert: cert.pem\ntlskey: 'key.pem'\n", {}, "cert.pem", "key.pem"},
      {"", {{"PEER_TLSCERT", "/a.crt"}, {"PEER_TLSKEY", "/a.key"}}, "/a.crt", "/a.key"},
      // The environment wins when not empty; an empty variable leaves the file's value.
      {"tlscert: file.crt\ntlskey: file.key\n",
       {{"PEER_TLSCERT", "env.crt"}, {"PEER_TLSKEY", ""}},
       "env.crt",
       "file.key"},
      // A path made only of digits is still a path; null is absent.
      {"tlscert: 2024\ntlskey: ~\n", {}, "2024", ""},
  };
  for (const Case& c : cases) {
    WriteFile("peer.yaml", c.file);
    env_ = c.env;
    const Options o = LoadOk();
    EXPECT_EQ(o.TLSCert, c.cert) << c.file;
    EXPECT_EQ(o.TLSKey, c.key) << c.file;
  }
}

// Neither source can turn the option off, even when both say false.
TEST_F(ConfigTest, AllowDiscoveryIsAlwaysOn) {
  WriteFile("peer.yaml", "allowdiscovery: false\n");
  env_ = {{"PEER_ALLOWDISCOVERY", "false"}};
  EXPECT_TRUE(LoadOk().AllowDiscovery);
}

// Each file holds a different port, so the result tells which one was read. The step-by-step
// removals show the order peer.json, peer.yaml, peer, whatever order they were written in.
TEST_F(ConfigTest, FirstExistingCandidateWinsAndIsReadAsYaml) {
  WriteFile("peer.yaml", "port: 2\n");
  WriteFile("peer.json", "port: 1\n");
  WriteFile("peer", "port: 3\n");
  EXPECT_EQ(LoadOk().Port, 1);

  fs::remove(dir_ / "peer.json");
  EXPECT_EQ(LoadOk().Port, 2);

  // A directory named like a candidate is passed over.
  fs::remove(dir_ / "peer.yaml");
  fs::create_directory(dir_ / "peer.yaml");
  EXPECT_EQ(LoadOk().Port, 3);

  fs::remove(dir_ / "peer");
  // Only the directory peer.yaml is left, which counts as no file at all, so the default returns.
  EXPECT_EQ(LoadOk().Port, 9000);

  WriteFile("peer.ini", "{\"port\": 4}");  // JSON is YAML too
  EXPECT_EQ(LoadOk().Port, 4);
}

// A file without any YAML content is accepted as having no settings, unlike one whose content is a
// bare scalar, which is an error.
TEST_F(ConfigTest, EmptyFileIsFine) {
  WriteFile("peer.yml", "");
  EXPECT_EQ(LoadOk().Port, 9000);
  WriteFile("peer.yml", "# only a comment\n");
  EXPECT_EQ(LoadOk().Port, 9000);
}

// The first four texts are broken YAML. The last two parse well, as a list and a scalar, but the
// top level has to be a mapping; they are reported with the same prefix.
TEST_F(ConfigTest, MalformedOrNonMappingFilesFail) {
  for (const char* content : {"port: [1, 2\n", "a: b: c\n", "{a: 1\n", "port: 1\n port2: 2\n",
                              "- 1\n- 2\n", "just text\n"}) {
    WriteFile("peer.yaml", content);
    auto o = Load();
    ASSERT_FALSE(o) << content;
    EXPECT_THAT(o.error(), testing::StartsWith("While parsing config: ")) << content;
  }
}

TEST_F(ConfigTest, UnreadableFileFails) {
  // A regular file whose read fails even for root: this process's memory at offset 0.
  fs::create_symlink("/proc/self/mem", dir_ / "peer.json");
  auto o = Load();
  ASSERT_FALSE(o);
  EXPECT_THAT(o.error(), testing::HasSubstr("peer.json"));
  // A read failure must not look like a parse error, and it does not fall back to the defaults
  // either.
  EXPECT_THAT(o.error(), testing::Not(testing::StartsWith("While parsing config")));
}

}  // namespace
}  // namespace vantri
