// Start-up of the hardware test program: options, the choice of the
// initialisation file (with a registry and a program directory of the test's
// own), the start of the library and the module and version texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "fake_scanner.h"
#include "platform/fs/fs.h"
#include "platform/registry/store.h"
#include "platform/runtime/clock.h"
#include "support/registry.h"
#include "testpanel/test_program.h"
#include "tests/support/case_names.h"

namespace testpanel_test {
namespace {

namespace fs = std::filesystem;
using testpanel::choose_config_path;
using testpanel::read_options;

// Registry key under which the tests write and read the DataDir value, for both the current-user
// and the local-machine root.
constexpr const char* kAppKey = "Software\\QW\\MRZ";

// Builds a null-terminated argv whose entries point into the strings of args, so args must outlive
// the result and must not be changed while it is used.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (std::string& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// ---- Options -------------------------------------------------------------------

struct OptionCase {
  // The program name is added by the test itself, so these are only the options.
  std::vector<std::string> args;  // after the program name
  std::string ini_file;           // "" none; a leading '@' stands for the program directory
  // Expected value of testpanel::test_speed after reading the options.
  int test_speed;
  // Expected value of testpanel::speed_test_only after reading the options.
  int speed_test_only;
};
// Lets gtest print a case as its arguments separated by spaces, or "none" for an empty list.
void PrintTo(const OptionCase& c, std::ostream* os) {
  if (c.args.empty()) *os << "none";
  for (const std::string& a : c.args) *os << a << ' ';
}

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, SetTheFlagsAndTheFileName) {
  const OptionCase& c = GetParam();
  std::vector<std::string> args{"-qw"};  // the program name itself is never an option
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto argv = argv_of(args);
  // The globals start from set_start_values on every case, so flags set by an earlier case do not
  // leak into this one.
  testpanel::set_start_values();
  std::string ini;
  // The program directory is passed with its trailing slash, so a file placed there is the
  // directory text followed directly by the name.
  read_options(static_cast<int>(args.size()), argv.data(), "/opt/mrz/", ini);
  std::string expected = c.ini_file;
  // For example "@my.ini" becomes "/opt/mrz/my.ini".
  if (!expected.empty() && expected[0] == '@') expected = "/opt/mrz/" + expected.substr(1);
  EXPECT_EQ(ini, expected);
  EXPECT_EQ(testpanel::test_speed, c.test_speed);
  EXPECT_EQ(testpanel::speed_test_only, c.speed_test_only);
}

// The rows pin these rules: -f or -F takes the rest of the argument as a file name and ".ini" is
// added when no extension is given. A bare name goes into the program directory, while absolute
// paths (slash or drive form) and "conf/lab" are kept as given, the latter only gaining ".ini". A
// space ends the name. A bare "-f" sets nothing, and a later -f with a name replaces an earlier
// one. -qw matches in any case and may be followed by more text, but "-q" does not. -sp matches
// only in lower case, and arguments without a leading dash are ignored.
INSTANTIATE_TEST_SUITE_P(StartUp, Options,
                         ::testing::Values(OptionCase{{}, "", 0, 0}, OptionCase{{"-fmy"}, "@my.ini", 0, 0},
                                           OptionCase{{"-Fmy.cfg"}, "@my.cfg", 0, 0},
                                           OptionCase{{"-f/etc/mrz/lab.ini"}, "/etc/mrz/lab.ini", 0, 0},
                                           OptionCase{{"-fC:\\lab\\x.ini"}, "C:\\lab\\x.ini", 0, 0},
                                           OptionCase{{"-fconf/lab"}, "conf/lab.ini", 0, 0},
                                           OptionCase{{"-fmy second"}, "@my.ini", 0, 0}, OptionCase{{"-f"}, "", 0, 0},
                                           OptionCase{{"-fa", "-fb", "-f"}, "@b.ini", 0, 0},
                                           OptionCase{{"-qw"}, "", 1, 0}, OptionCase{{"-QW"}, "", 1, 0},
                                           OptionCase{{"-qWx"}, "", 1, 0}, OptionCase{{"-q"}, "", 0, 0},
                                           OptionCase{{"qw", "sp", "fmy"}, "", 0, 0}, OptionCase{{"-sp"}, "", 0, 1},
                                           OptionCase{{"-SP"}, "", 0, 0}, OptionCase{{"-Sp"}, "", 0, 0},
                                           OptionCase{{"-qw", "-sp", "-fmy"}, "@my.ini", 1, 1}),
                         testing_support::ByRow());

// ---- The initialisation file ---------------------------------------------------

// A registry and a program directory of the test's own; time is virtual, so
// the wait after a failure costs nothing.
class ConfigPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own directory named after the test, so tests cannot see each other's
    // files or registry values.
    root_ = fs::path(::testing::TempDir()) /
            ("testpanel_cfg_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears whatever an earlier, interrupted run left behind.
    fs::remove_all(root_);
    fs::create_directories(root_ / "registry");
    fs::create_directories(root_ / "prog");
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "machine");
    // The registry store is redirected into the test directory, so the util::Reg* calls below read
    // and write only test data.
    platform::registry::set_store_dir((root_ / "registry").string());
    // Kept with a trailing slash, matching how file paths are built from it below.
    program_dir_ = (root_ / "prog").string() + "/";
    // Cleared so a path chosen by an earlier test cannot satisfy this test's checks.
    mrz::config_path[0] = '\0';
  }
  void TearDown() override {
    // Returns the registry to its default store before the files are removed.
    platform::registry::set_store_dir("");
    fs::remove_all(root_);
  }

  // Path of a subdirectory of the test root, with a trailing slash.
  std::string dir(const char* name) const { return (root_ / name).string() + "/"; }
  // Creates or overwrites the file with a single line.
  void touch(const std::string& path) { std::ofstream(path) << "MRZ400\n"; }
  void user_data_dir(const std::string& d) {
    ASSERT_EQ(util::RegWriteString(util::kRegKeyCurrentUser, kAppKey, "DataDir", d.c_str()), 0);
  }
  void machine_data_dir(const std::string& d) {
    ASSERT_EQ(util::RegWriteString(util::kRegKeyLocalMachine, kAppKey, "DataDir", d.c_str()), 0);
  }
  // The buffer starts empty, so if the value cannot be read the result is "".
  std::string user_value() {
    unsigned char buf[260] = "";
    unsigned int size = 0;
    util::RegReadString(util::kRegKeyCurrentUser, kAppKey, "DataDir", buf, sizeof buf, &size);
    return reinterpret_cast<char*>(buf);
  }

  // choose_config_path with the printed text and the virtual time it waited.
  int choose(const std::string& ini_file, std::string* printed = nullptr, double* waited = nullptr) {
    // Time is virtual only while this scope lives, so the wait after a missing file costs no real
    // time.
    platform::clock::VirtualScope clock;
    const double t0 = platform::Timer();
    ::testing::internal::CaptureStdout();
    const int r = choose_config_path(program_dir_, ini_file);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    // The elapsed virtual time, which is the wait choose_config_path made.
    if (waited) *waited = platform::Timer() - t0;
    return r;
  }

  fs::path root_;
  std::string program_dir_;
};

TEST_F(ConfigPath, NoDataDirectoryTakesTheProgramDirectory) {
  touch(program_dir_ + "mrz400.ini");
  EXPECT_EQ(choose(""), 0);
  EXPECT_EQ(std::string(mrz::config_path), program_dir_ + "mrz400.ini");
}

// With neither a data directory nor the file, the call returns -1 after a virtual wait of 5
// seconds and leaves config_path empty.
TEST_F(ConfigPath, AMissingFileIsReportedAfterAWaitAndEndsTheStart) {
  std::string printed;
  double waited = 0;
  EXPECT_EQ(choose("", &printed, &waited), -1);
  EXPECT_EQ(printed, "File " + program_dir_ + "mrz400.ini does not exist\n");
  EXPECT_DOUBLE_EQ(waited, 5.0);
  EXPECT_STREQ(mrz::config_path, "");
}

// A DataDir value only under the current user is ignored even though that directory holds the
// file; the program directory is used instead.
TEST_F(ConfigPath, OnlyAUserDataDirectoryIsPassedOver) {
  user_data_dir(dir("data"));
  touch(dir("data") + "mrz400.ini");
  touch(program_dir_ + "mrz400.ini");
  EXPECT_EQ(choose(""), 0);
  EXPECT_EQ(std::string(mrz::config_path), program_dir_ + "mrz400.ini");
}

// The machine value is used, and the same directory is then written to the current user's DataDir.
TEST_F(ConfigPath, TheMachineDataDirectoryIsUsedAndCopiedToTheUser) {
  machine_data_dir(dir("data"));
  touch(dir("data") + "mrz400.ini");
  EXPECT_EQ(choose(""), 0);
  EXPECT_EQ(std::string(mrz::config_path), dir("data") + "mrz400.ini");
  EXPECT_EQ(user_value(), dir("data"));
}

// The path is built with "/" added between the directory and the file name.
TEST_F(ConfigPath, ADataDirectoryWithoutTrailingSeparatorGetsOne) {
  const std::string d = (root_ / "data").string();
  user_data_dir(d);
  machine_data_dir(d);
  touch(d + "/mrz400.ini");
  EXPECT_EQ(choose(""), 0);
  EXPECT_EQ(std::string(mrz::config_path), d + "/mrz400.ini");
}

// When the data directory lacks the file, the message names the program directory's file, and
// creating that file makes the next call succeed.
TEST_F(ConfigPath, DataDirectoryWithoutTheFileFallsBackToTheProgramDirectory) {
  user_data_dir(dir("data"));
  machine_data_dir(dir("data"));
  std::string printed;
  EXPECT_EQ(choose("", &printed), -1);
  EXPECT_EQ(printed, "File " + program_dir_ + "mrz400.ini does not exist\n");
  touch(program_dir_ + "mrz400.ini");
  EXPECT_EQ(choose(""), 0);
  EXPECT_EQ(std::string(mrz::config_path), program_dir_ + "mrz400.ini");
}

// A data directory equal to the program directory gives 0 and the program directory's path, even
// though no file exists.
TEST_F(ConfigPath, DataDirectoryEqualToTheProgramDirectoryStartsWithoutTheFile) {
  user_data_dir(program_dir_);
  machine_data_dir(program_dir_);
  EXPECT_EQ(choose(""), 0);
  EXPECT_EQ(std::string(mrz::config_path), program_dir_ + "mrz400.ini");
}

// When user and machine values differ and only the machine directory holds the file, the machine
// directory wins and replaces the user's value.
TEST_F(ConfigPath, DifferingValuesTakeTheMachineOneWhenTheUsersLacksTheFile) {
  user_data_dir(dir("data"));
  machine_data_dir(dir("machine"));
  touch(dir("machine") + "mrz400.ini");
  EXPECT_EQ(choose(""), 0);
  EXPECT_EQ(std::string(mrz::config_path), dir("machine") + "mrz400.ini");
  EXPECT_EQ(user_value(), dir("machine"));
}

// When the user's directory holds the file, it is kept even though the machine directory has one
// too.
TEST_F(ConfigPath, DifferingValuesKeepTheUsersWhenItHoldsTheFile) {
  user_data_dir(dir("data"));
  machine_data_dir(dir("machine"));
  touch(dir("data") + "mrz400.ini");
  touch(dir("machine") + "mrz400.ini");
  EXPECT_EQ(choose(""), 0);
  EXPECT_EQ(std::string(mrz::config_path), dir("data") + "mrz400.ini");
  EXPECT_EQ(user_value(), dir("data"));
}

// A named file is reported as missing like the default one, and once it exists it is taken even
// when a machine data directory with mrz400.ini is set.
TEST_F(ConfigPath, TheNamedFileIsCheckedWithOrWithoutADataDirectory) {
  const std::string named = dir("data") + "lab.ini";
  std::string printed;
  EXPECT_EQ(choose(named, &printed), -1);
  EXPECT_EQ(printed, "File " + named + " does not exist\n");
  touch(named);
  EXPECT_EQ(choose(named), 0);
  EXPECT_EQ(std::string(mrz::config_path), named);
  machine_data_dir(dir("machine"));
  touch(dir("machine") + "mrz400.ini");
  EXPECT_EQ(choose(named), 0);
  EXPECT_EQ(std::string(mrz::config_path), named);
}

TEST_F(ConfigPath, APathLongerThanTheBufferIsRefused) {
  // The slash, the kConfigPathSize letters and ".ini" together are longer than kConfigPathSize
  // characters.
  const std::string named = "/" + std::string(mrz::kConfigPathSize, 'x') + ".ini";
  std::string printed;
  EXPECT_EQ(choose(named, &printed), -1);
  EXPECT_NE(printed.find("too long"), std::string::npos);
  EXPECT_STREQ(mrz::config_path, "");
}

// ---- The program's start -------------------------------------------------------

class ProgramStart : public ConfigPath {
 protected:
  // The base set-up runs first, so the fake and the project directory override rest on its fresh
  // directories; TearDown undoes them in reverse order.
  void SetUp() override {
    ConfigPath::SetUp();
    install_fake();
    platform::fs::set_project_dir_override((root_ / "prog").string());
  }
  void TearDown() override {
    platform::fs::set_project_dir_override("");
    uninstall_fake();
    ConfigPath::TearDown();
  }
};

// The program directory holds no mrz400.ini, so the start ends with -1 before any library call
// reaches the fake.
TEST_F(ProgramStart, WithoutAnInitialisationFileTheLibraryIsNotStarted) {
  std::vector<std::string> args{"mrz_test32x64"};
  auto argv = argv_of(args);
  // The wait after the missing file is made in virtual time, and the captured message is
  // discarded.
  platform::clock::VirtualScope clock;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(testpanel::test_program_main(1, argv.data()), -1);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fake().calls.empty());
}

// ---- Texts ---------------------------------------------------------------------

class Texts : public ::testing::Test {
 protected:
  void SetUp() override { install_fake(); }
  void TearDown() override { uninstall_fake(); }
};

TEST_F(Texts, VersionText) {
  struct Case {
    unsigned short version;
    short result;
    const char* text;
  };
  for (const Case& c : {Case{0x203, 0, "- B3"}, Case{0x1A5, 0, "- Aa5"}, Case{0x310, 0, "- C10"},
                        Case{0x203, MRZ_ERR_MODULE_NUMBER, "- ??"}, Case{0xFFFF, 0, "- ??"}}) {
    fake().version = c.version;
    fake().version_result = c.result;
    // Filled with other text first, so a result that left the buffer untouched would fail the
    // check.
    char text[8] = "junk";
    testpanel::get_version_txt(0, text);
    EXPECT_STREQ(text, c.text) << std::hex << c.version;
  }
}

TEST_F(Texts, ModuleTypeText) {
  // With the module type at index 2 the text starts with "M3" and adds the type's name; an unknown
  // type leaves only the prefix.
  testpanel::mod_info[2].module_type = MRZ_MODULE_TYPE;
  testpanel::get_module_type_txt(2);
  EXPECT_STREQ(testpanel::module_type_txt[2], "M3  MRZ-400");
  testpanel::mod_info[2].module_type = -1;
  testpanel::get_module_type_txt(2);
  EXPECT_STREQ(testpanel::module_type_txt[2], "M3  ");
}

}  // namespace
}  // namespace testpanel_test
