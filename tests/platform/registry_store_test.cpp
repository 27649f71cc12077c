/*
 * Tests for the file-backed registry store in platform::registry. Each test runs in a
 * RegistrySandbox, which points the store files at a directory of its own (user.reg under its
 * "registry" folder). Values go in through write_value and come back through the fixture's read
 * helper, and the store's text is also checked directly with read_file. The tests cover case-blind
 * matching of keys and names, views, refusal of stores that do not parse or are not regular files,
 * the size bound, replacement of a link, the read-only switch, how the location is chosen, and
 * concurrent writers.
 */
#include "platform/registry/store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/hang_guard.h"
#include "tests/support/registry_sandbox.h"

namespace {

namespace reg = platform::registry;
using reg::Root;
using reg::Status;
using reg::View;
using testing_support::read_file;
using testing_support::write_file;

class RegistryStore : public ::testing::Test {
 protected:
  testing_support::RegistrySandbox sandbox;

  // Wraps read_value and checks its Status against expect (kOk by default), naming the key and
  // value when they differ. The value is returned whatever the status, so callers can pass an
  // expected failure and ignore the result.
  reg::Value read(Root root, View view, const std::string& key, const std::string& name, Status expect = Status::kOk) {
    reg::Value v;
    EXPECT_EQ(reg::read_value(root, view, key, name, v), expect) << key << " " << name;
    return v;
  }
};

TEST_F(RegistryStore, ValuesOfEveryKindSurviveTheTextForm) {
  // These four values cannot come from string_value: a string with no terminating NUL, a string
  // with a NUL inside it, type 11 (which no constant here names), and an empty binary. They test
  // that the text form keeps the raw type and bytes.
  reg::Value unterminated;
  unterminated.type = reg::kTypeString;
  unterminated.data = {'a', 'b'};
  reg::Value inner_nul;
  inner_nul.type = reg::kTypeString;
  inner_nul.data = {'a', 0, 'b', 0};
  reg::Value odd_type;
  odd_type.type = 11;
  odd_type.data = {1, 2, 3, 4, 5, 6, 7, 8};
  reg::Value empty_binary;
  empty_binary.type = reg::kTypeBinary;
  // The empty name stands for the key's default value, which the text form writes as "@" (checked
  // below).
  const std::pair<const char*, reg::Value> values[] = {
      {"Plain", reg::string_value("C:\\Data\\ \"quoted\" ; [x] =")},
      {"Lines", reg::string_value("one\ntwo\r\x01\x7f\xc3\xa4")},
      {"Expand", reg::string_value("%HOME%/qw", reg::kTypeExpandString)},
      {"Count", reg::dword_value(0xDEADBEEF)},
      {"Blob", reg::Value{reg::kTypeBinary, {0, 255, 16}}},
      {"Empty", empty_binary},
      {"NoNul", unterminated},
      {"InnerNul", inner_nul},
      {"Odd", odd_type},
      {"", reg::string_value("default")},
  };
  // Every value is written before any is read, so each read parses a file that holds all ten
  // values.
  for (const auto& [name, value] : values) {
    ASSERT_EQ(reg::write_value(Root::kCurrentUser, View::kDefault, "Software\\QW\\T", name, value), Status::kOk);
  }
  for (const auto& [name, value] : values) {
    const reg::Value back = read(Root::kCurrentUser, View::kDefault, "Software\\QW\\T", name);
    EXPECT_EQ(back.type, value.type) << name;
    EXPECT_EQ(back.data, value.data) << name;
  }
  const std::string text = read_file(reg::store_file(Root::kCurrentUser, View::kDefault));
  EXPECT_NE(text.find("[Software\\QW\\T]"), std::string::npos);
  // A dword is written as eight lowercase hex digits after "dword:".
  EXPECT_NE(text.find("\"Count\"=dword:deadbeef"), std::string::npos);
  EXPECT_NE(text.find("@=sz:\"default\""), std::string::npos);
}

TEST_F(RegistryStore, NamesMatchWithoutCaseAndKeepTheirFirstSpelling) {
  ASSERT_EQ(
      reg::write_value(Root::kCurrentUser, View::kDefault, "Software\\QW\\MRZ", "DataDir", reg::string_value("/a/")),
      Status::kOk);
  // The second write spells the key and name in other cases and adds a trailing backslash, yet it
  // reaches the same key and the same value.
  ASSERT_EQ(
      reg::write_value(Root::kCurrentUser, View::kDefault, "SOFTWARE\\qw\\mrz\\", "DATADIR", reg::string_value("/b/")),
      Status::kOk);
  EXPECT_EQ(read(Root::kCurrentUser, View::kDefault, "software\\QW\\Mrz", "datadir").data,
            reg::string_value("/b/").data);
  const std::string text = read_file(reg::store_file(Root::kCurrentUser, View::kDefault));
  // The file keeps the spelling of the first write for both key and name, with the data of the
  // second write.
  EXPECT_NE(text.find("[Software\\QW\\MRZ]\n\"DataDir\"=sz:\"/b/\""), std::string::npos) << text;
}

TEST_F(RegistryStore, KeysExistThroughTheirSubkeysAndMissingOnesAreTold) {
  ASSERT_EQ(reg::write_value(Root::kCurrentUser, View::kDefault, "Software\\QW\\A\\FileDialog", "FileDir1",
                             reg::string_value("/x")),
            Status::kOk);
  // Key A exists only because its subkey FileDialog was written. AB shares A's characters but is
  // not a path under it, so it is not found.
  EXPECT_EQ(reg::open_key(Root::kCurrentUser, View::kDefault, "Software\\QW\\A"), Status::kOk);
  EXPECT_EQ(reg::open_key(Root::kCurrentUser, View::kDefault, "Software\\QW\\AB"), Status::kKeyNotFound);
  // A key that exists with the value missing gives kValueNotFound, while a missing key gives
  // kKeyNotFound.
  read(Root::kCurrentUser, View::kDefault, "Software\\QW\\A", "DataDir", Status::kValueNotFound);
  read(Root::kCurrentUser, View::kDefault, "Software\\QW\\A\\FileDialog", "FileDir2", Status::kValueNotFound);
  read(Root::kCurrentUser, View::kDefault, "Software\\QW\\B", "DataDir", Status::kKeyNotFound);
  // Deleting matches the name without case: "FILEDIR1" removes FileDir1.
  EXPECT_EQ(reg::delete_value(Root::kCurrentUser, View::kDefault, "Software\\QW\\A\\FileDialog", "FILEDIR1"),
            Status::kOk);
  read(Root::kCurrentUser, View::kDefault, "Software\\QW\\A\\FileDialog", "FileDir1", Status::kValueNotFound);
}

TEST_F(RegistryStore, MachineViewsAreApartAndTheUsersAreOne) {
  // For the local machine, kOther is a file of its own, so a value written there is absent from
  // kDefault. For the current user, both views reach one file.
  ASSERT_EQ(reg::write_value(Root::kLocalMachine, View::kOther, "K", "V", reg::dword_value(2)), Status::kOk);
  read(Root::kLocalMachine, View::kDefault, "K", "V", Status::kKeyNotFound);
  EXPECT_NE(reg::store_file(Root::kLocalMachine, View::kDefault), reg::store_file(Root::kLocalMachine, View::kOther));
  ASSERT_EQ(reg::write_value(Root::kCurrentUser, View::kOther, "K", "V", reg::dword_value(3)), Status::kOk);
  EXPECT_EQ(read(Root::kCurrentUser, View::kDefault, "K", "V").data, reg::dword_value(3).data);
  read(Root::kLocalMachine, View::kDefault, "K", "V", Status::kKeyNotFound);
}

TEST_F(RegistryStore, AStoreThatDoesNotParseIsNeverRewritten) {
  const std::string file = reg::store_file(Root::kCurrentUser, View::kDefault);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  const std::string broken = "[Software\\QW\\MRZ]\n\"DataDir\"=sz:\"unterminated\n";
  write_file(file, broken);
  // Once the store does not parse, every operation (read, open, write) reports kStoreUnreadable,
  // and the file keeps its bytes exactly.
  read(Root::kCurrentUser, View::kDefault, "Software\\QW\\MRZ", "DataDir", Status::kStoreUnreadable);
  EXPECT_EQ(reg::open_key(Root::kCurrentUser, View::kDefault, "Software"), Status::kStoreUnreadable);
  EXPECT_EQ(
      reg::write_value(Root::kCurrentUser, View::kDefault, "Software\\QW\\MRZ", "DataDir", reg::string_value("/x/")),
      Status::kStoreUnreadable);
  EXPECT_EQ(read_file(file), broken);
  // Each string is a store the parser must reject as a whole. It reports kStoreUnreadable rather
  // than reading up to the broken line.
  for (const char* bad : {"\"v\"=sz:\"before any key\"\n", "[K]\nnot a value\n", "[K]\n\"v\"=dword:12\n",
                          "[K]\n\"v\"=hex:1,2\n", "[K]\n\"v\"=sz:\"\\q\"\n", "[K\n"}) {
    write_file(file, bad);
    read(Root::kCurrentUser, View::kDefault, "K", "v", Status::kStoreUnreadable);
  }
}

// A store that is no regular file (a FIFO, a link to a device that never
// ends) is unreadable at once, and a write does not replace it.
TEST_F(RegistryStore, AStoreThatIsNoRegularFileIsUnreadableAtOnce) {
  // The guard is held for the whole loop, because opening a FIFO or reading /dev/zero as a file
  // would block or never end.
  testing_support::HangGuard guard;
  const std::string file = reg::store_file(Root::kCurrentUser, View::kDefault);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  for (const bool fifo : {true, false}) {
    std::filesystem::remove(file);
    if (fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", file);
    }
    read(Root::kCurrentUser, View::kDefault, "K", "v", Status::kStoreUnreadable);
    EXPECT_EQ(reg::open_key(Root::kCurrentUser, View::kDefault, "K"), Status::kStoreUnreadable);
    EXPECT_EQ(reg::write_value(Root::kCurrentUser, View::kDefault, "K", "v", reg::dword_value(1)),
              Status::kStoreUnreadable);
    // Every refused call leaves the FIFO or the link in place, so the write did not swap a file
    // in.
    EXPECT_EQ(std::filesystem::is_fifo(file), fifo);
    EXPECT_EQ(std::filesystem::is_symlink(file), !fifo);
  }
  std::filesystem::remove(file);
}

// The bytes of a file of megabytes, read in one piece.
std::string large_file(const std::string& path) {
  // The size comes from the file first. The string is then cut to what fread returned, so a short
  // read leaves no trailing NULs.
  std::string bytes(std::filesystem::file_size(path), '\0');
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return std::string();
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), in));
  std::fclose(in);
  return bytes;
}

// The store reader takes files of up to kMaxStoreBytes. A change that would
// make the store longer is refused and changes nothing, so the other settings
// stay readable; a change that makes it exactly that long is taken.
TEST_F(RegistryStore, AChangePastTheReadersBoundIsRefusedAndChangesNothing) {
  const std::string file = reg::store_file(Root::kCurrentUser, View::kDefault);
  const std::string key = "Software\\QW\\MRZ";
  ASSERT_EQ(reg::write_value(Root::kCurrentUser, View::kDefault, key, "DataDir", reg::string_value("/data/")),
            Status::kOk);
  ASSERT_EQ(reg::write_value(Root::kCurrentUser, View::kDefault, key, "Big", reg::string_value("b")), Status::kOk);
  // Every further character of "Big" makes the store one byte longer.
  const std::size_t room = reg::kMaxStoreBytes - std::filesystem::file_size(file);
  const std::string fits(1 + room, 'b');
  ASSERT_EQ(reg::write_value(Root::kCurrentUser, View::kDefault, key, "Big", reg::string_value(fits)), Status::kOk);
  ASSERT_EQ(std::filesystem::file_size(file), reg::kMaxStoreBytes);
  // The stored data is one byte longer than the characters, so string_value adds a terminator.
  EXPECT_EQ(read(Root::kCurrentUser, View::kDefault, key, "Big").data.size(), fits.size() + 1);
  const std::string before = large_file(file);

  const std::pair<const char*, reg::Value> refused[] = {
      {"Big", reg::string_value(fits + "b")},  // one byte over
      {"Other", reg::dword_value(1)},          // a new value on a full store
  };
  for (const auto& [name, value] : refused) {
    // Each refusal is kWriteFailed and leaves the file identical, byte for byte, to the full
    // store.
    EXPECT_EQ(reg::write_value(Root::kCurrentUser, View::kDefault, key, name, value), Status::kWriteFailed) << name;
    EXPECT_TRUE(large_file(file) == before) << name;
  }
  // A change that shortens the store is still taken.
  EXPECT_EQ(reg::delete_value(Root::kCurrentUser, View::kDefault, key, "Big"), Status::kOk);
  EXPECT_EQ(read(Root::kCurrentUser, View::kDefault, key, "DataDir").data, reg::string_value("/data/").data);

  // On a fresh store one large value alone is refused and no file appears.
  reg::Value six_mib;
  six_mib.type = reg::kTypeBinary;
  six_mib.data.assign(std::size_t{6} << 20, 0x5A);  // 18 MiB in the text form
  // The local machine store has no file yet, so the value alone is over the bound, and the refusal
  // must not create the file.
  EXPECT_EQ(reg::write_value(Root::kLocalMachine, View::kDefault, key, "Blob", six_mib), Status::kWriteFailed);
  EXPECT_FALSE(std::filesystem::exists(reg::store_file(Root::kLocalMachine, View::kDefault)));
}

// The store file is replaced at every write: a symbolic link in its place
// becomes a regular file, and the link's target keeps what it held.
TEST_F(RegistryStore, ALinkInPlaceOfTheStoreIsReplacedByAFileAtTheFirstWrite) {
  const std::string file = reg::store_file(Root::kCurrentUser, View::kDefault);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  // The target lies outside the registry directory, so replacing the link cannot touch it.
  const std::string target = sandbox.dir.path() + "/dotfiles-user.reg";
  const std::string kept = "[K]\n\"V\"=dword:00000001\n";
  write_file(target, kept);
  std::filesystem::create_symlink(target, file);
  EXPECT_EQ(read(Root::kCurrentUser, View::kDefault, "K", "V").data, reg::dword_value(1).data);
  // The write replaces the link with a regular file that carries over V, read through the link,
  // alongside the new W.
  ASSERT_EQ(reg::write_value(Root::kCurrentUser, View::kDefault, "K", "W", reg::dword_value(2)), Status::kOk);
  EXPECT_FALSE(std::filesystem::is_symlink(file));
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(read_file(target), kept);
  EXPECT_EQ(read(Root::kCurrentUser, View::kDefault, "K", "V").data, reg::dword_value(1).data);
  EXPECT_EQ(read(Root::kCurrentUser, View::kDefault, "K", "W").data, reg::dword_value(2).data);
}

TEST_F(RegistryStore, ReadOnlySwitchRefusesWritesPerRoot) {
  // The switch is per root: the local machine's writes are refused and create no file, while the
  // current user's still succeed.
  reg::set_read_only(Root::kLocalMachine, true);
  EXPECT_EQ(reg::write_value(Root::kLocalMachine, View::kDefault, "K", "V", reg::dword_value(1)), Status::kWriteFailed);
  EXPECT_EQ(reg::write_value(Root::kCurrentUser, View::kDefault, "K", "V", reg::dword_value(1)), Status::kOk);
  EXPECT_FALSE(std::filesystem::exists(reg::store_file(Root::kLocalMachine, View::kDefault)));
}

TEST_F(RegistryStore, LocationFollowsTheSetterTheEnvironmentAndTheDefaults) {
  const std::string sandbox_dir = sandbox.dir.path() + "/registry";
  EXPECT_EQ(reg::store_file(Root::kCurrentUser, View::kDefault), sandbox_dir + "/user.reg");
  // Clearing the set directory makes the environment decide. QW_REGISTRY_DIR is used first;
  // without it, XDG_CONFIG_HOME + "/qw/registry" holds the user store and /etc/qw/registry the
  // machine ones. A 64-bit process maps kDefault to machine64.reg and kOther to machine32.reg, and
  // a 32-bit process does the reverse.
  reg::set_store_dir("");
  const char* old_env = std::getenv("QW_REGISTRY_DIR");
  const std::string saved_env = old_env != nullptr ? old_env : "";
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_xdg = old_xdg != nullptr ? old_xdg : "";
  ::setenv("QW_REGISTRY_DIR", "/sandbox/reg", 1);
  EXPECT_EQ(reg::store_file(Root::kLocalMachine, View::kDefault),
            std::string("/sandbox/reg/") + (sizeof(void*) == 8 ? "machine64.reg" : "machine32.reg"));
  ::unsetenv("QW_REGISTRY_DIR");
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(reg::store_file(Root::kCurrentUser, View::kDefault), "/cfg/qw/registry/user.reg");
  EXPECT_EQ(reg::store_file(Root::kLocalMachine, View::kOther),
            std::string("/etc/qw/registry/") + (sizeof(void*) == 8 ? "machine32.reg" : "machine64.reg"));
  // QW_REGISTRY_DIR was already unset at 647, so it only needs restoring if it had been set.
  if (old_env != nullptr) ::setenv("QW_REGISTRY_DIR", saved_env.c_str(), 1);
  if (old_xdg != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  // This restores the sandbox directory so later tests do not write to the real locations.
  reg::set_store_dir(sandbox_dir);
}

// Name of value i of writer process p ("P2V17"), appended piece by piece:
// GCC 12 at -O3 takes "literal" + std::string for an overlapping copy
// (a false -Wrestrict).
std::string value_name(int p, int i) {
  std::string name = "P";
  name += std::to_string(p);
  name += 'V';
  name += std::to_string(i);
  return name;
}

TEST_F(RegistryStore, ProcessesWritingAtOnceLoseNoValue) {
  constexpr int kProcesses = 4;
  constexpr int kValues = 40;
  pid_t children[kProcesses];
  for (int p = 0; p < kProcesses; ++p) {
    // Each child writes its 40 values into one shared key. It exits 0 only if every write returned
    // kOk, and uses _exit so the child skips the test framework's exit handlers.
    children[p] = ::fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      bool ok = true;
      for (int i = 0; i < kValues; ++i) {
        const std::string name = value_name(p, i);
        // Each name gets a value unique to it: P2V17 gets 2017.
        ok = ok && reg::write_value(Root::kCurrentUser, View::kDefault, "Software\\QW\\Race", name,
                                    reg::dword_value(static_cast<uint32_t>(p * 1000 + i))) == Status::kOk;
      }
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // All 160 values must be present, so no process's write overwrote a value that another process
  // had already written.
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kValues; ++i) {
      const std::string name = value_name(p, i);
      EXPECT_EQ(read(Root::kCurrentUser, View::kDefault, "Software\\QW\\Race", name).data,
                reg::dword_value(static_cast<uint32_t>(p * 1000 + i)).data);
    }
  }
  // No temporary file is left beside the store.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(sandbox.dir.path() + "/registry")) {
    (void)e;
    ++files;
  }
  // Only the store and its lock file remain, so no temporary file from a replace is left behind.
  EXPECT_EQ(files, 2u);  // the store and its lock file
}

}  // namespace

namespace {

TEST_F(RegistryStore, AHandEditedStoreReads) {
  const std::string file = reg::store_file(Root::kCurrentUser, View::kDefault);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  // The file mixes a byte-order mark, a ";" comment, CRLF line ends, blanks around the header, a
  // tab before a value and a blank line. It also repeats the key in other cases, where the later
  // "/second/" wins and "0000000A" in upper case reads as 10.
  write_file(file,
             "\xEF\xBB\xBF; edited by hand\r\n"
             "  [Software\\QW\\MRZ]  \r\n"
             "\t\"DataDir\"=sz:\"/first/\"\r\n"
             "\n"
             "[software\\qw\\mrz]\n"
             "\"DATADIR\"=sz:\"/second/\"   \n"
             "\"Count\"=dword:0000000A\n");
  EXPECT_EQ(read(Root::kCurrentUser, View::kDefault, "Software\\QW\\MRZ", "DataDir").data,
            reg::string_value("/second/").data);
  EXPECT_EQ(read(Root::kCurrentUser, View::kDefault, "Software\\QW\\MRZ", "Count").data, reg::dword_value(10).data);
  // A write rewrites the whole file in its own form, which drops the overridden "/first/" and the
  // second spelling of the header.
  ASSERT_EQ(reg::write_value(Root::kCurrentUser, View::kDefault, "Software\\QW\\MRZ", "New", reg::dword_value(1)),
            Status::kOk);
  const std::string text = read_file(file);
  EXPECT_EQ(text.find("/first/"), std::string::npos) << text;
  EXPECT_EQ(text.find("[software"), std::string::npos) << text;
}

}  // namespace
