// The installed udev rules: which devices their match keys take, as udev
// matches them (the MRZ-400 and its UIO node, and no card of another kind
// with the same vendor and device id); and the command of the rule for the
// card, run as udev runs it on a card's directory: on fake device
// directories whose BAR files are there, or created by the kernel only after
// the card's add event, with BARs the kernel could not place, under a path
// with a space, and with a resource table whose text would be code if it
// were evaluated. The group gets read and write access to the files of the
// placed BARs and to nothing else unless the lab asks for configuration
// writes. Each case runs under dash and under bash as sh, the two shells
// /bin/sh is on Debian-like systems.
#include <fnmatch.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/kit/fake_pci_tree.h"
#include "tests/start_program.h"

namespace {

using kittest::FakeBar;
using kittest::FakeDevice;

constexpr uint64_t kUnset = 0x20000000, kDisabled = 0x10000000;

// ---- The rules' match keys ------------------------------------------------------

// One key of a rule line: KEY{attribute} op "value".
struct RuleKey {
  std::string key;
  std::string attribute;
  std::string op;
  std::string value;
};

// The keys of a rule line; false when the line is not made of such keys.
bool parse_rule(const std::string& line, std::vector<RuleKey>* keys) {
  size_t at = 0;
  while (at < line.size()) {
    RuleKey k;
    while (at < line.size() && (std::isupper(static_cast<unsigned char>(line[at])) || line[at] == '_')) {
      k.key += line[at++];
    }
    if (k.key.empty()) return false;
    if (at < line.size() && line[at] == '{') {
      const size_t close = line.find('}', at);
      if (close == std::string::npos) return false;
      k.attribute = line.substr(at + 1, close - at - 1);
      at = close + 1;
    }
    while (at < line.size() && std::strchr("=!+:", line[at]) != nullptr) k.op += line[at++];
    if (at == line.size() || line[at] != '"') return false;
    for (++at; at < line.size() && line[at] != '"'; ++at) {
      if (line[at] == '\\' && at + 1 < line.size() && line[at + 1] == '"') ++at;
      k.value += line[at];
    }
    if (at == line.size()) return false;
    keys->push_back(k);
    ++at;
    if (at == line.size()) break;
    if (line.compare(at, 2, ", ") != 0) return false;
    at += 2;
  }
  return !keys->empty();
}

// A device as udev sees it: its subsystem and sysfs attributes, its parent.
struct UdevDevice {
  std::string subsystem;
  std::map<std::string, std::string> attributes;
  const UdevDevice* parent = nullptr;
};

bool value_matches(const std::string& pattern, const std::string& value) {
  return fnmatch(pattern.c_str(), value.c_str(), 0) == 0;
}

// Whether the rule's match keys take the device at an add event, as udev
// matches them: ACTION, SUBSYSTEM and ATTR on the device itself; the keys
// that search upwards (ATTRS, SUBSYSTEMS) all on one device of the chain
// from it to the root. A match key this test does not know fails the test.
bool rule_matches(const std::vector<RuleKey>& keys, const UdevDevice& device) {
  std::vector<const RuleKey*> upwards;
  for (const RuleKey& k : keys) {
    if (k.op != "==" && k.op != "!=") continue;  // an assignment
    bool hit = false;
    if (k.key == "ACTION") {
      hit = value_matches(k.value, "add");
    } else if (k.key == "SUBSYSTEM") {
      hit = value_matches(k.value, device.subsystem);
    } else if (k.key == "ATTR") {
      const auto a = device.attributes.find(k.attribute);
      hit = a != device.attributes.end() && value_matches(k.value, a->second);
    } else if (k.key == "ATTRS" || k.key == "SUBSYSTEMS") {
      if (k.op != "==") ADD_FAILURE() << k.key << k.op << " is not known to this test";
      upwards.push_back(&k);
      continue;
    } else {
      ADD_FAILURE() << "the match key " << k.key << " is not known to this test";
      return false;
    }
    if (hit != (k.op == "==")) return false;
  }
  if (upwards.empty()) return true;
  for (const UdevDevice* d = &device; d != nullptr; d = d->parent) {
    const bool all = std::all_of(upwards.begin(), upwards.end(), [&](const RuleKey* k) {
      if (k->key == "SUBSYSTEMS") return value_matches(k->value, d->subsystem);
      const auto a = d->attributes.find(k->attribute);
      return a != d->attributes.end() && value_matches(k->value, a->second);
    });
    if (all) return true;
  }
  return false;
}

UdevDevice pci_device(const char* vendor, const char* device, const char* subsystem_vendor,
                      const char* subsystem_device) {
  return UdevDevice{"pci",
                    {{"vendor", vendor},
                     {"device", device},
                     {"subsystem_vendor", subsystem_vendor},
                     {"subsystem_device", subsystem_device}},
                    nullptr};
}

// Every rule of the file takes the MRZ-400 (its PCI device, or the UIO node
// of the card bound to uio_pci_generic) and nothing else: not a card of
// another kind that shares the vendor and device id (11e3:001b) but not the
// subsystem ids, nor its UIO node, nor another vendor's device.
TEST(UdevRules, EachRuleTakesTheMrz400AndNoOtherCard) {
  std::ifstream in(MRZ_UDEV_RULE);
  std::vector<std::vector<RuleKey>> rules;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<RuleKey> keys;
    ASSERT_TRUE(parse_rule(line, &keys)) << line;
    rules.push_back(keys);
  }
  ASSERT_EQ(rules.size(), 2u);
  const UdevDevice mrz400 = pci_device("0x11e3", "0x001b", "0x11e3", "0x1211");
  const UdevDevice other_kind = pci_device("0x11e3", "0x001b", "0x11e3", "0x1212");
  const UdevDevice other_vendor = pci_device("0x11e3", "0x001b", "0x10b5", "0x1211");
  const UdevDevice foreign = pci_device("0x10b5", "0x9050", "0x11e3", "0x1211");
  const auto uio_of = [](const UdevDevice& card) { return UdevDevice{"uio", {{"name", "uio_pci_generic"}}, &card}; };
  struct Case {
    const char* name;
    UdevDevice device;
    std::vector<size_t> rules;  // the rules that take it
  };
  const Case cases[] = {
      {"the MRZ-400", mrz400, {0}},
      {"the MRZ-400's UIO node", uio_of(mrz400), {1}},
      {"a card of another kind (subsystem 11e3:1212)", other_kind, {}},
      {"the UIO node of a card of another kind", uio_of(other_kind), {}},
      {"a card with another subsystem vendor (10b5:1211)", other_vendor, {}},
      {"the UIO node of a card with another subsystem vendor", uio_of(other_vendor), {}},
      {"another vendor's device with the MRZ-400's subsystem ids", foreign, {}},
      {"the UIO node of another vendor's device", uio_of(foreign), {}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> taken;
    for (size_t r = 0; r < rules.size(); ++r) {
      if (rule_matches(rules[r], c.device)) taken.push_back(r);
    }
    EXPECT_EQ(taken, c.rules) << c.name;
  }
}

// ---- The rule's command ------------------------------------------------------------

// The program line of the rule for the card's PCI device, as udev reads it:
// \" in the quoted value a double quote, then the substitutions: /sys%p the
// device's directory, $$ and %% single.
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
    std::string value;
    size_t at = run + 6;
    for (; at < line.size() && line[at] != '"'; ++at) {
      if (line[at] == '\\' && at + 1 < line.size() && line[at + 1] == '"') ++at;
      value += line[at];
    }
    if (at == line.size()) return false;  // the value is not closed
    for (size_t p; (p = value.find("/sys%p")) != std::string::npos;) value.replace(p, 6, device_dir);
    std::string program;
    for (size_t i = 0; i < value.size(); ++i) {
      program += value[i];
      if ((value[i] == '$' || value[i] == '%') && i + 1 < value.size() && value[i + 1] == value[i]) ++i;
    }
    const std::string shell = "/bin/sh -c '";
    if (program.rfind(shell, 0) != 0) return false;
    const size_t close = program.find('\'', shell.size());
    if (close == std::string::npos) return false;
    command->script = program.substr(shell.size(), close - shell.size());
    // udev splits the rest at spaces; a path with a space stays one argument
    // here, as the device's path is one word for udev.
    const std::string rest = program.substr(close + 1);
    const size_t dir_at = rest.find(device_dir);
    if (dir_at == std::string::npos) return false;
    std::istringstream before(rest.substr(0, dir_at)), after(rest.substr(dir_at + device_dir.size()));
    command->args.assign(std::istream_iterator<std::string>(before), {});
    command->args.push_back(device_dir);
    command->args.insert(command->args.end(), std::istream_iterator<std::string>(after), {});
    return true;
  }
  return false;
}

// Starts the command as udev does (as root, the device's properties in the
// environment) under `shell` run as sh, with `group` for the rule's group.
pid_t start(const std::string& shell, const RuleCommand& c, const std::string& group, bool config_write) {
  std::vector<std::string> argv = {"sh", "-c", c.script};
  for (size_t i = 0; i < c.args.size(); ++i) argv.push_back(i == 2 ? group : c.args[i]);
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "SUBSYSTEM=pci", "ACTION=add"};
  if (config_write) env.push_back("MRZ400_CONFIG_WRITE=1");
  return testing_support::start_program(shell, argv, &env);
}

struct RuleCase {
  const char* name;
  std::vector<FakeBar> bars;
  std::vector<int> granted;  // the BARs whose files the group gets
  bool files_later = false;  // the BAR files appear after the command started
  bool config_write = false;  // the lab asked for configuration writes
  bool path_with_space = false;  // the command is given the directory through such a path
  bool code_in_table = false;  // BAR 1's end field is text that bash would run if evaluated
};
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

// An I/O and a memory BAR, an empty one, and a 64-bit BAR (its upper half
// has no file).
std::vector<FakeBar> placed_bars() {
  return {kittest::io_bar(0xD000, 0x20), kittest::mem_bar(0xF0000000, 0x400000), FakeBar{},
          FakeBar{0x4000000000ull, 0x1000, kittest::kMem64Flags, true}};
}

class UdevRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(UdevRule, GivesTheGroupTheFilesOfThePlacedBarsOnly) {
  const RuleCase& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's group to another group needs root";
  const group* other = getgrnam("nogroup");
  if (other == nullptr) GTEST_SKIP() << "no group nogroup";
  for (const char* shell : {"/bin/dash", "/bin/bash"}) {
    SCOPED_TRACE(shell);
    if (access(shell, X_OK) != 0) continue;
    kittest::FakePciTree tree;
    FakeDevice d;
    d.bars = c.bars;
    for (FakeBar& b : d.bars) b.file = b.file && !c.files_later;
    tree.add(d);
    const std::string dir = tree.dir(d.name);
    chmod((dir + "/config").c_str(), 0644);
    const std::string marker = tree.devices() + "/evaluated";
    if (c.code_in_table) {
      std::ifstream in(dir + "/resource");
      std::string first;
      std::getline(in, first);
      kittest::FakePciTree::write(
          dir + "/resource", first + "\n0x00000000f0000000 a[$(touch${IFS}" + marker + ")] 0x0000000000040200\n");
    }
    std::string given = dir;
    if (c.path_with_space) {
      given = tree.devices() + "/a card";
      std::filesystem::create_directory_symlink(dir, given);
    }
    RuleCommand command;
    ASSERT_TRUE(rule_command(given, &command));
    ASSERT_EQ(command.args.size(), 3u);
    EXPECT_EQ(command.args[1], given);
    EXPECT_EQ(command.args[2], "mrz");

    const pid_t pid = start(shell, command, other->gr_name, c.config_write);
    ASSERT_GT(pid, 0);
    if (c.files_later) {
      // The kernel creates them a moment after the add event.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      for (int bar : c.granted) {
        const std::string file = dir + "/resource" + std::to_string(bar);
        kittest::FakePciTree::write(file, "");
        ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(c.bars[bar].size)), 0);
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
    for (size_t bar = 0; bar < c.bars.size(); ++bar) {
      if (c.bars[bar].size == 0 || (!c.bars[bar].file && !c.files_later)) continue;
      const bool granted = std::find(c.granted.begin(), c.granted.end(), static_cast<int>(bar)) != c.granted.end();
      if (c.files_later && !granted) continue;  // never made
      check("resource" + std::to_string(bar), granted);
    }
    check("config", c.config_write);
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the resource table was run as code";
  }
}

std::vector<RuleCase> rule_cases() {
  RuleCase there{"FilesThere", placed_bars(), {0, 1, 3}};
  RuleCase later = there;
  later.name = "FilesCreatedAfterTheAddEvent";
  later.files_later = true;
  RuleCase config = there;
  config.name = "ConfigurationWritesAskedFor";
  config.config_write = true;
  // The kernel keeps an unplaced BAR as start 0, end size - 1, flagged
  // unset, and still makes its file; a disabled one keeps its place.
  RuleCase unplaced{"UnplacedBarsKeepTheirFilesToRoot",
                    {kittest::io_bar(0xD000, 0x20), FakeBar{0, 0x20, kittest::kIoFlags | kUnset, true},
                     FakeBar{0xF1000000, 0x1000, kittest::kMemFlags | kDisabled, true},
                     kittest::mem_bar(0xF0000000, 0x400000)},
                    {0, 3}};
  RuleCase space = there;
  space.name = "APathWithASpace";
  space.path_with_space = true;
  RuleCase code{"TheTableIsTextNotCode",
                {kittest::io_bar(0xD000, 0x20), kittest::mem_bar(0xF0000000, 0x400000)},
                {0}};
  code.code_in_table = true;
  return {there, later, config, unplaced, space, code};
}

INSTANTIATE_TEST_SUITE_P(Linux, UdevRule, ::testing::ValuesIn(rule_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
