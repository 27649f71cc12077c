// The command of the installed udev rule, run as udev runs it on a card's
// directory: on a fake device directory whose BAR files are there, and on
// one whose BAR files the kernel creates only after the card's add event.
// The group gets read and write access to the BAR files and to nothing else
// unless the lab asks for configuration writes.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/kit/fake_pci_tree.h"

namespace {

using kittest::FakeBar;
using kittest::FakeDevice;

// The program line of the rule for the card's PCI device, with udev's
// substitutions made: /sys%p the device's directory, $$ and %% single.
struct RuleCommand {
  std::string script;
  std::vector<std::string> args;  // $0 and on
};

bool rule_command(const std::string& device_dir, RuleCommand* command) {
  std::ifstream in(MRZ_UDEV_RULE);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line.find("SUBSYSTEM==\"pci\"") == std::string::npos) continue;
    const size_t run = line.find("RUN+=\"");
    if (run == std::string::npos) return false;
    std::string program = line.substr(run + 6, line.rfind('"') - run - 6);
    for (size_t at; (at = program.find("/sys%p")) != std::string::npos;) program.replace(at, 6, device_dir);
    std::string unescaped;
    for (size_t i = 0; i < program.size(); ++i) {
      unescaped += program[i];
      if ((program[i] == '$' || program[i] == '%') && i + 1 < program.size() && program[i + 1] == program[i]) ++i;
    }
    const std::string shell = "/bin/sh -c '";
    if (unescaped.rfind(shell, 0) != 0) return false;
    const size_t close = unescaped.find('\'', shell.size());
    if (close == std::string::npos) return false;
    command->script = unescaped.substr(shell.size(), close - shell.size());
    std::istringstream rest(unescaped.substr(close + 1));
    command->args.assign(std::istream_iterator<std::string>(rest), {});
    return true;
  }
  return false;
}

// Starts the command as udev does (as root, the device's properties in the
// environment), with `group` for the rule's group.
pid_t start(const RuleCommand& c, const std::string& group, bool config_write) {
  std::vector<std::string> argv = {"/bin/sh", "-c", c.script};
  for (size_t i = 0; i < c.args.size(); ++i) argv.push_back(i == 2 ? group : c.args[i]);
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "SUBSYSTEM=pci", "ACTION=add"};
  if (config_write) env.push_back("MRZ400_CONFIG_WRITE=1");
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a, e;
    for (std::string& s : argv) a.push_back(s.data());
    for (std::string& s : env) e.push_back(s.data());
    a.push_back(nullptr);
    e.push_back(nullptr);
    execve("/bin/sh", a.data(), e.data());
    _exit(127);
  }
  return pid;
}

struct RuleCase {
  const char* name;
  bool files_later;   // the BAR files appear after the command started
  bool config_write;  // the lab asked for configuration writes
};
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class UdevRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(UdevRule, GivesTheGroupTheBarFilesOnly) {
  const RuleCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's group to another group needs root";
  const group* other = getgrnam("nogroup");
  if (other == nullptr) GTEST_SKIP() << "no group nogroup";
  kittest::FakePciTree tree;
  FakeDevice d;
  // An I/O and a memory BAR, an empty one, and a 64-bit BAR (its upper half
  // has no file).
  d.bars = {kittest::io_bar(0xD000, 0x20), kittest::mem_bar(0xF0000000, 0x400000), FakeBar{},
            FakeBar{0x4000000000ull, 0x1000, kittest::kMem64Flags, true}};
  for (FakeBar& b : d.bars) b.file = b.file && !c.files_later;
  tree.add(d);
  const std::string dir = tree.dir(d.name);
  chmod((dir + "/config").c_str(), 0644);
  RuleCommand command;
  ASSERT_TRUE(rule_command(dir, &command));
  ASSERT_EQ(command.args.size(), 3u);
  EXPECT_EQ(command.args[2], "mrz");

  const pid_t pid = start(command, other->gr_name, c.config_write);
  ASSERT_GT(pid, 0);
  if (c.files_later) {
    // The kernel creates them a moment after the add event.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& [bar, size] : {std::pair{0, 0x20}, std::pair{1, 0x400000}, std::pair{3, 0x1000}}) {
      const std::string file = dir + "/resource" + std::to_string(bar);
      kittest::FakePciTree::write(file, "");
      ASSERT_EQ(truncate(file.c_str(), size), 0);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const auto check = [&](const std::string& name, bool granted) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(stat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_gid == other->gr_gid, granted);
    EXPECT_EQ((st.st_mode & 060) == 060, granted);
    EXPECT_EQ(st.st_mode & 07, 04);  // others: as they were
  };
  check("resource0", true);
  check("resource1", true);
  check("resource3", true);
  check("config", c.config_write);
}

INSTANTIATE_TEST_SUITE_P(Linux, UdevRule,
                         ::testing::Values(RuleCase{"FilesThere", false, false},
                                           RuleCase{"FilesCreatedAfterTheAddEvent", true, false},
                                           RuleCase{"ConfigurationWritesAskedFor", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
