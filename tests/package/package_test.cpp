// The Debian package as a user gets it: built with cpack from this tree,
// checked with dpkg-deb, unpacked, and its server started from the unpacked
// tree.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/server_process.h"
#include "support/ws_client.h"

// Builds the Debian package once for the whole suite and then examines it with the system's own
// tools. RunCommand runs each tool and returns its exit status with its combined output, which the
// tests parse. The suite set-up leaves the package path and cpack's output in static members, and
// SetUp stops each test if the package is not there. Tests that need the contents call Unpack,
// which gives each its own tree below the shared work directory. They cover the file list,
// dependencies, maintainer scripts, a running server and the systemd unit.
extern char** environ;

namespace vantri::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct CommandResult {
  int status = -1;     // exit status; -1 when it could not run or was killed
  std::string output;  // standard output and standard error together
};

// Runs a program (found on PATH) and waits for it.
CommandResult RunCommand(const std::vector<std::string>& args) {
  CommandResult result;
  int out[2];
  // With O_CLOEXEC the child loses both original pipe ends at exec. Its copies on descriptors 1
  // and 2 stay open, because dup2 does not carry the flag over.
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which stay alive during the call. The cast is
  // needed because posix_spawnp takes char* without const.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading, or read would never report end of file.
  close(out[1]);
  char buf[4096];
  // Reads to the end before waiting for the child: one that fills the pipe blocks until somebody
  // reads, so waiting first could hang both sides.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // Checked only after both descriptors are closed, so a failed spawn leaks neither. There is no
  // child to wait for in that case, and status stays -1.
  if (rc != 0) return result;
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal did not exit normally, so status keeps its -1.
  if (WIFEXITED(raw)) result.status = WEXITSTATUS(raw);
  return result;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

class PackageTest : public ::testing::Test {
 protected:
  // Built once for every test here: cpack takes a while.
  static void SetUpTestSuite() {
    // Static pointers, because GoogleTest makes a new fixture object for each test while the
    // package has to outlast them all.
    workDir_ = new std::string(MakeTempDir());
    const CommandResult cpack =
        RunCommand({VANTRI_CPACK, "--config", VANTRI_CPACK_CONFIG, "-B", *workDir_ + "/out"});
    cpackOutput_ = new std::string(cpack.output);
    const std::string arch = Trim(RunCommand({"dpkg", "--print-architecture"}).output);
    // Must equal the name cpack gives the file, or SetUp fails. With version 1.2.3 on amd64 it is
    // out/vantri_1.2.3_amd64.deb.
    deb_ = new std::string(*workDir_ + "/out/vantri_" VANTRI_VERSION "_" + arch + ".deb");
  }
  static void TearDownTestSuite() {
    // The tree goes first, since its path is held by the string deleted next.
    RemoveTree(*workDir_);
    delete workDir_;
    delete cpackOutput_;
    delete deb_;
  }
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can rely on the
    // package being there.
    ASSERT_TRUE(fs::exists(*deb_)) << "no " << *deb_ << "; cpack said:\n" << *cpackOutput_;
  }

  static std::string Field(const std::string& name) {
    return Trim(RunCommand({"dpkg-deb", "-f", *deb_, name}).output);
  }

  // The package unpacked into a fresh tree.
  std::string Unpack() {
    // The test's name is part of the path, so tests that unpack do not write into each other's
    // trees.
    const std::string root =
        *workDir_ + "/root-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const CommandResult x = RunCommand({"dpkg-deb", "-x", *deb_, root});
    EXPECT_EQ(x.status, 0) << x.output;
    return root;
  }

  static std::string* workDir_;
  static std::string* cpackOutput_;
  static std::string* deb_;
};

std::string* PackageTest::workDir_ = nullptr;
std::string* PackageTest::cpackOutput_ = nullptr;
std::string* PackageTest::deb_ = nullptr;

TEST_F(PackageTest, HoldsTheServerItsUnitAndTheReadme) {
  const CommandResult list = RunCommand({"dpkg-deb", "-c", *deb_});
  ASSERT_EQ(list.status, 0) << list.output;
  // "-rwxr-xr-x root/root  13492192 2026-12-15 10:54 ./usr/bin/vantri"
  static const std::regex kFile(R"(^(-\S+) (\S+)\s+\d+ \S+ \S+ \./(\S+)$)");
  std::map<std::string, std::string> files;  // path → "mode owner"
  std::istringstream lines(list.output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // Directory lines start with "d" and do not match, so only regular files are kept. The sample
    // line above becomes "usr/bin/vantri" with the value "-rwxr-xr-x root/root".
    if (std::regex_match(line, m, kFile)) files[m[3]] = m[1].str() + " " + m[2].str();
  }
  // Comparing whole maps makes an unexpected extra file fail as well as a missing one or a wrong
  // mode.
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"usr/bin/vantri", "-rwxr-xr-x root/root"},
                       {"lib/systemd/system/vantri.service", "-rw-r--r-- root/root"},
                       {"usr/share/doc/vantri/README.md", "-rw-r--r-- root/root"},
                   }))
      << list.output;
}

TEST_F(PackageTest, ControlFieldsNameTheVersionArchitectureAndEveryLibrary) {
  EXPECT_EQ(Field("Package"), "vantri");
  EXPECT_EQ(Field("Version"), VANTRI_VERSION);
  EXPECT_EQ(Field("Architecture"), Trim(RunCommand({"dpkg", "--print-architecture"}).output));
  EXPECT_THAT(Field("Maintainer"), Not(::testing::IsEmpty()));
  EXPECT_THAT(Field("Description"), HasSubstr("WebRTC"));

  // Every shared library the server needs belongs to a package it depends on.
  const std::string depends = Field("Depends");
  const std::string root = Unpack();
  const CommandResult dynamic = RunCommand({"objdump", "-p", root + "/usr/bin/vantri"});
  ASSERT_EQ(dynamic.status, 0) << dynamic.output;
  static const std::regex kNeeded(R"(^\s+NEEDED\s+(\S+)$)");
  std::vector<std::string> owners = {"dpkg", "-S"};
  std::istringstream lines(dynamic.output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kNeeded)) owners.push_back("*/" + m[1].str());
  }
  // Leaves out the two leading words, "dpkg" and "-S".
  const std::size_t needed = owners.size() - 2;
  // One look-up for all: "libqrencode4:amd64: /usr/lib/x86_64-linux-gnu/libqrencode.so.4"
  const CommandResult owner = RunCommand(owners);
  ASSERT_EQ(owner.status, 0) << owner.output;
  // Only this architecture's libraries: "libc6-i386: /lib32/libc.so.6" matches too.
  const std::string arch = Field("Architecture");
  std::set<std::string> packages;
  std::istringstream found(owner.output);
  const std::string suffix = ":" + arch;
  for (std::string line; std::getline(found, line);) {
    // Several packages may share a path: "a:amd64, b:amd64: /path".
    std::istringstream owners(line.substr(0, line.find(": /")));
    // The path has been cut off at ": /", so the example above leaves "a:amd64, b:amd64", which
    // splits into two owners. This stream hides the outer vector of the same name.
    for (std::string item; std::getline(owners, item, ',');) {
      item.erase(0, item.find_first_not_of(' '));
      // Names without the suffix are skipped. The strict size comparison also rules out an empty
      // package name.
      if (item.size() > suffix.size() && item.ends_with(suffix)) {
        packages.insert(item.substr(0, item.size() - suffix.size()));
      }
    }
  }
  // The loop below would pass on an empty set, so this makes sure that the parsing found
  // something.
  EXPECT_GE(packages.size(), 5u) << owner.output;
  std::set<std::string> depended;
  std::istringstream fields(depends);
  for (std::string item; std::getline(fields, item, ',');) {
    item.erase(0, item.find_first_not_of(' '));
    // Drops the version condition: "libc6 (>= 2.38)" becomes "libc6". An item without a space is
    // kept whole.
    depended.insert(item.substr(0, item.find(' ')));
  }
  for (const std::string& package : packages) {
    EXPECT_TRUE(depended.count(package)) << package << " is missing from Depends: " << depends;
  }
  EXPECT_GT(needed, 3u);
}

TEST_F(PackageTest, MaintainerScriptsAreValidShell) {
  const std::string control = *workDir_ + "/control";
  ASSERT_EQ(RunCommand({"dpkg-deb", "-e", *deb_, control}).status, 0);
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    SCOPED_TRACE(script);
    const fs::path path = fs::path(control) / script;
    ASSERT_TRUE(fs::exists(path));
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none);
    // With -n the shell only parses the script, so nothing on the machine running the test is
    // changed.
    const CommandResult check = RunCommand({"sh", "-n", path.string()});
    EXPECT_EQ(check.status, 0) << check.output;
  }
}

TEST_F(PackageTest, TheUnpackedServerServesThePage) {
  const std::string root = Unpack();
  const std::string workdir = *workDir_ + "/state";
  // Has to exist before the start, because the server is given it as its working directory.
  fs::create_directories(workdir);
  const int port = FindFreePort();
  auto server = ServerProcess::Start(root + "/usr/bin/vantri", workdir,
                                     {{"PEER_HOST", "127.0.0.1"},
                                      {"PEER_PORT", std::to_string(port)},
                                      {"VANTRI_NOTICE_ADDR", "127.0.0.1:1"}});
  ASSERT_TRUE(server);
  // The request must wait for this line, or it could arrive before the port is open.
  ASSERT_TRUE(server->WaitForStderr("Server started listening", 10s)) << server->Stderr();
  const HttpReply page = HttpRequest(port, "GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<html"));
  ASSERT_TRUE(server->Signal(SIGTERM));
  // SIGTERM has to lead to an orderly exit with status 0; death by the signal would not count.
  EXPECT_EQ(server->WaitExit(10s), std::optional<int>(0)) << server->Stderr();
}

TEST_F(PackageTest, TheUnitPassesSystemdVerification) {
  const std::string analyze = VANTRI_SYSTEMD_ANALYZE;
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  const std::string root = Unpack();
  std::string unit = ReadFile(root + "/lib/systemd/system/vantri.service");
  // Compared before the edit below, while the text is still as packaged.
  EXPECT_EQ(unit, ReadFile(fs::path(VANTRI_SOURCE_DIR) / "deploy/vantri.service"));
  // The binary is checked too: point the unit at the unpacked one.
  const std::string exec = "ExecStart=/usr/bin/vantri\n";
  const auto at = unit.find(exec);
  ASSERT_NE(at, std::string::npos);
  unit.replace(at, exec.size(), "ExecStart=" + root + "/usr/bin/vantri\n");
  const std::string dir = *workDir_ + "/unit";
  WriteFile(dir + "/vantri.service", unit);

  // With --man=no the result does not depend on which manual pages are installed here.
  const CommandResult verify = RunCommand({analyze, "verify", "--man=no", dir + "/vantri.service"});
  EXPECT_EQ(verify.status, 0) << verify.output;
  // Unknown keys and bad values are only reported, with the file's name.
  EXPECT_THAT(verify.output, Not(HasSubstr("vantri.service"))) << verify.output;
}

}  // namespace
}  // namespace vantri::testing
