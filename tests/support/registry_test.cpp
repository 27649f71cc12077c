/*
 * Tests the util registry wrappers and find_data_dir against a sandboxed store. Each fixture owns
 * a RegistrySandbox, so every test starts with an empty store and both roots writable. Values are
 * planted directly through platform::registry in the default or the other view, then read back
 * through the util functions. Their integer codes and output buffers are compared with table rows.
 * Parameterised tables cover which views each access type reads and how find_data_dir reconciles a
 * per-user DataDir with a machine-wide one; single tests cover size queries, buffer limits, type
 * checks and refused writes.
 */
#include "support/registry.h"

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/case_names.h"
#include "tests/support/registry_sandbox.h"

namespace {

namespace reg = platform::registry;
using testing_support::ByRow;

// find_data_dir is called with "MRZ" and its per-user writes are read back at this key.
constexpr const char* kKey = "Software\\QW\\MRZ";

// Where the value "V" lives before the read.
enum class Where { kDefaultView, kOtherView, kBothViews, kNoKey, kKeyWithoutValue, kOtherOnlyValue };

struct ReadCase {
  Where where;
  // Passed unchanged as RegReadStringExt's last argument.
  unsigned int access_type;
  // Expected return code; when it is non-zero, text stays "untouched".
  int code;
  const char* text;  // what the buffer holds on success
};

// Lets gtest name a failing row by place and access type instead of dumping raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << "where " << static_cast<int>(c.where) << " access " << c.access_type;
}

class RegReadStringExtTable : public ::testing::TestWithParam<ReadCase> {
 protected:
  testing_support::RegistrySandbox sandbox;
};

// Per the rows: access 1 reads only the default view and access 2 only the other. Access 3 reads
// the default view first and, when the value is not there, takes the other view's result, code
// included. Access 5 behaves like 1 on a default-view value.
TEST_P(RegReadStringExtTable, LooksInTheViewsTheAccessTypeNames) {
  const ReadCase& c = GetParam();
  auto put = [](reg::View view, const char* name, const char* text) {
    ASSERT_EQ(reg::write_value(reg::Root::kLocalMachine, view, kKey, name, reg::string_value(text)), reg::Status::kOk);
  };
  switch (c.where) {
    case Where::kDefaultView:
      put(reg::View::kDefault, "V", "default");
      break;
    case Where::kOtherView:
      put(reg::View::kOther, "V", "other");
      break;
    case Where::kBothViews:
      put(reg::View::kDefault, "V", "default");
      put(reg::View::kOther, "V", "other");
      break;
    case Where::kNoKey:
      break;
    case Where::kKeyWithoutValue:
      put(reg::View::kDefault, "W", "x");
      break;
    case Where::kOtherOnlyValue:
      put(reg::View::kDefault, "W", "x");
      put(reg::View::kOther, "V", "other");
      break;
  }
  unsigned char buf[260];
  // Prefilled so each failing row can prove the buffer was not written.
  std::strcpy(reinterpret_cast<char*>(buf), "untouched");
  unsigned int size = 0;
  EXPECT_EQ(util::RegReadStringExt(util::kRegKeyLocalMachine, kKey, "V", buf, sizeof buf, &size, c.access_type),
            c.code);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), c.text);
  if (c.code == 0) {
    // On success size counts the NUL: "default" gives 8 and "other" gives 6.
    EXPECT_EQ(size, std::strlen(c.text) + 1);
  }
}

// Access types 0 and 4 are refused with the buffer untouched, even though the value exists in the
// default view.
INSTANTIATE_TEST_SUITE_P(
    AccessByPlace, RegReadStringExtTable,
    ::testing::Values(
        ReadCase{Where::kDefaultView, 1, 0, "default"}, ReadCase{Where::kDefaultView, 2, -5070, "untouched"},
        ReadCase{Where::kDefaultView, 3, 0, "default"}, ReadCase{Where::kDefaultView, 5, 0, "default"},
        ReadCase{Where::kDefaultView, 0, -5065, "untouched"}, ReadCase{Where::kDefaultView, 4, -5065, "untouched"},
        ReadCase{Where::kOtherView, 1, -5070, "untouched"}, ReadCase{Where::kOtherView, 2, 0, "other"},
        ReadCase{Where::kOtherView, 3, 0, "other"}, ReadCase{Where::kBothViews, 1, 0, "default"},
        ReadCase{Where::kBothViews, 2, 0, "other"}, ReadCase{Where::kBothViews, 3, 0, "default"},
        ReadCase{Where::kNoKey, 1, -5070, "untouched"}, ReadCase{Where::kNoKey, 3, -5070, "untouched"},
        ReadCase{Where::kKeyWithoutValue, 1, -5068, "untouched"},
        ReadCase{Where::kKeyWithoutValue, 3, -5070, "untouched"},
        ReadCase{Where::kOtherOnlyValue, 1, -5068, "untouched"}, ReadCase{Where::kOtherOnlyValue, 3, 0, "other"}),
    ByRow());

class Registry : public ::testing::Test {
 protected:
  testing_support::RegistrySandbox sandbox;

  // Plants a value in the default view of the given root.
  static void put(reg::Root root, const char* key, const char* name, const reg::Value& v) {
    ASSERT_EQ(reg::write_value(root, reg::View::kDefault, key, name, v), reg::Status::kOk);
  }
  static std::string user_value(const char* name) {
    unsigned char buf[260] = "";
    unsigned int size = 0;
    if (util::RegReadString(util::kRegKeyCurrentUser, kKey, name, buf, sizeof buf, &size) != 0) {
      return "<none>";
    }
    return reinterpret_cast<char*>(buf);
  }
};

// A null buffer with size 0 is a size query: "12345" needs 6 bytes. A 5-byte buffer is refused
// with -57 and left unchanged, and 6 bytes suffice.
TEST_F(Registry, SizeQueriesBufferLimitsAndTypes) {
  put(reg::Root::kCurrentUser, kKey, "S", reg::string_value("12345"));
  put(reg::Root::kCurrentUser, kKey, "E", reg::string_value("%HOME%", reg::kTypeExpandString));
  put(reg::Root::kCurrentUser, kKey, "N", reg::dword_value(7));
  put(reg::Root::kCurrentUser, kKey, "", reg::string_value("default"));
  unsigned char buf[16];
  unsigned int size = 0;
  EXPECT_EQ(util::RegReadStringExt(util::kRegKeyCurrentUser, kKey, "S", nullptr, 0, &size, 1), 0);
  EXPECT_EQ(size, 6u);
  std::strcpy(reinterpret_cast<char*>(buf), "old");
  EXPECT_EQ(util::RegReadStringExt(util::kRegKeyCurrentUser, kKey, "S", buf, 5, &size, 1), -57);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "old");
  EXPECT_EQ(util::RegReadStringExt(util::kRegKeyCurrentUser, kKey, "S", buf, 6, &size, 1), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "12345");
  // An expand-string value comes back unexpanded, and a DWORD is refused as not a string.
  EXPECT_EQ(util::RegReadStringExt(util::kRegKeyCurrentUser, kKey, "E", buf, 16, &size, 1), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "%HOME%");
  EXPECT_EQ(util::RegReadStringExt(util::kRegKeyCurrentUser, kKey, "N", buf, 16, &size, 1), -5069);
  // A null value name reads the key's empty-named value.
  EXPECT_EQ(util::RegReadStringExt(util::kRegKeyCurrentUser, kKey, nullptr, buf, 16, &size, 1), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "default");
  // A null key or a null size pointer gives -65, and a root handle outside the two known ones
  // gives -5065.
  EXPECT_EQ(util::RegReadStringExt(util::kRegKeyCurrentUser, nullptr, "S", buf, 16, &size, 1), -65);
  EXPECT_EQ(util::RegReadStringExt(util::kRegKeyCurrentUser, kKey, "S", buf, 16, nullptr, 1), -65);
  EXPECT_EQ(util::RegReadStringExt(0x80000003u, kKey, "S", buf, 16, &size, 1), -5065);
}

// Data stored without a terminator is reported as 4 bytes. The read adds the NUL, so a 3-byte
// buffer is refused untouched and a 4-byte one gets "abc".
TEST_F(Registry, AStringStoredWithoutItsNulIsTerminatedOrRefused) {
  reg::Value raw;
  raw.type = reg::kTypeString;
  raw.data = {'a', 'b', 'c'};
  put(reg::Root::kCurrentUser, kKey, "Raw", raw);
  unsigned char buf[8];
  std::memset(buf, 'x', sizeof buf);
  unsigned int size = 0;
  EXPECT_EQ(util::RegReadStringExt(util::kRegKeyCurrentUser, kKey, "Raw", nullptr, 0, &size, 1), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(util::RegReadStringExt(util::kRegKeyCurrentUser, kKey, "Raw", buf, 3, &size, 1), -57);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(util::RegReadStringExt(util::kRegKeyCurrentUser, kKey, "Raw", buf, 4, &size, 1), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "abc");
}

// Each typed read checks the stored type, so a binary read as a ULong and a DWORD read as binary
// fail alike. A 4-byte buffer for the 5-byte record gives the same -57 as a short string buffer.
TEST_F(Registry, NumbersAndBinariesRoundTripWithTheirTypesChecked) {
  EXPECT_EQ(util::RegWriteULong(util::kRegKeyCurrentUser, kKey, "NoOfQDFEntries", 7), 0);
  uint32_t n = 0;
  EXPECT_EQ(util::RegReadULong(util::kRegKeyCurrentUser, kKey, "NoOfQDFEntries", &n), 0);
  EXPECT_EQ(n, 7u);
  const unsigned char rec[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(util::RegWriteBinary(util::kRegKeyCurrentUser, kKey, "Panel", rec, 5), 0);
  unsigned char back[20] = {};
  unsigned int size = 0;
  EXPECT_EQ(util::RegReadBinary(util::kRegKeyCurrentUser, kKey, "Panel", nullptr, 0, &size), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(util::RegReadBinary(util::kRegKeyCurrentUser, kKey, "Panel", back, 4, &size), -57);
  EXPECT_EQ(util::RegReadBinary(util::kRegKeyCurrentUser, kKey, "Panel", back, 20, &size), 0);
  EXPECT_EQ(std::memcmp(back, rec, 5), 0);
  EXPECT_EQ(util::RegReadULong(util::kRegKeyCurrentUser, kKey, "Panel", &n), -5069);
  EXPECT_EQ(util::RegReadBinary(util::kRegKeyCurrentUser, kKey, "NoOfQDFEntries", back, 20, &size), -5069);
  EXPECT_EQ(util::RegReadULong(util::kRegKeyCurrentUser, kKey, "Missing", &n), -5068);
}

// A read-only root, a store file that does not parse and a null value each give a different code.
// After the store is overwritten with garbage, even a write that succeeded a moment earlier fails.
TEST_F(Registry, RefusedWritesReportNegativeCodes) {
  reg::set_read_only(reg::Root::kCurrentUser, true);
  EXPECT_EQ(util::RegWriteString(util::kRegKeyCurrentUser, kKey, "DataDir", "/x/"), -5067);
  reg::set_read_only(reg::Root::kCurrentUser, false);
  EXPECT_EQ(util::RegWriteString(util::kRegKeyCurrentUser, kKey, "DataDir", "/x/"), 0);
  testing_support::write_file(reg::store_file(reg::Root::kCurrentUser, reg::View::kDefault), "garbage\n");
  EXPECT_EQ(util::RegWriteString(util::kRegKeyCurrentUser, kKey, "DataDir", "/x/"), -5065);
  EXPECT_EQ(util::RegWriteString(util::kRegKeyCurrentUser, kKey, "DataDir", nullptr), -65);
}

// ---- find_data_dir ---------------------------------------------------------

struct DataDirCase {
  const char* user;     // NULL: no per-user value
  const char* machine;  // NULL: no machine-wide value (it lives in the other view)
  // Passed as find_data_dir's first argument.
  int force;
  // Applied after planting, so only find_data_dir's own writes are refused.
  bool user_read_only;
  // Expected return of find_data_dir.
  int result;
  const char* data_dir;    // what the caller's buffer holds afterwards
  const char* user_after;  // the per-user value afterwards
};

void PrintTo(const DataDirCase& c, std::ostream* os) {
  *os << "user " << (c.user ? c.user : "-") << " machine " << (c.machine ? c.machine : "-") << " force " << c.force;
}

// Inherits put and user_value from Registry.
class FindDataDirTable : public Registry, public ::testing::WithParamInterface<DataDirCase> {};

// The user value goes in the default view and the machine value in the other view of the machine
// root, before any read-only flag is set.
TEST_P(FindDataDirTable, ReconcilesTheUsersAndTheMachinesValue) {
  const DataDirCase& c = GetParam();
  if (c.user != nullptr) put(reg::Root::kCurrentUser, kKey, "DataDir", reg::string_value(c.user));
  if (c.machine != nullptr) {
    ASSERT_EQ(
        reg::write_value(reg::Root::kLocalMachine, reg::View::kOther, kKey, "DataDir", reg::string_value(c.machine)),
        reg::Status::kOk);
  }
  reg::set_read_only(reg::Root::kCurrentUser, c.user_read_only);
  char data_dir[260] = "caller";
  // The buffer keeps "caller" whenever find_data_dir picks no value.
  EXPECT_EQ(util::find_data_dir(c.force, "MRZ", data_dir), c.result);
  EXPECT_STREQ(data_dir, c.data_dir);
  EXPECT_EQ(user_value("DataDir"), c.user_after);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FindDataDirTable,
    ::testing::Values(DataDirCase{nullptr, nullptr, 0, false, 0, "caller", "<none>"},
                      DataDirCase{"C:\\Data\\", "c:\\data\\", 0, false, 4, "C:\\Data\\", "C:\\Data\\"},
                      DataDirCase{"C:\\Data\\", "c:\\data\\", 2, false, 4, "C:\\Data\\", "C:\\Data\\"},
                      DataDirCase{"D:\\A\\", "D:\\B\\", 0, false, 3, "D:\\A\\", "D:\\A\\"},
                      DataDirCase{"D:\\A\\", "D:\\B\\", -3, false, 3, "D:\\A\\", "D:\\A\\"},
                      DataDirCase{"D:\\A\\", "D:\\B\\", 1, false, 3, "D:\\B\\", "D:\\A\\"},
                      DataDirCase{"D:\\A\\", "D:\\B\\", 2, false, 4, "D:\\B\\", "D:\\B\\"},
                      DataDirCase{"D:\\A\\", "D:\\B\\", 2, true, 3, "D:\\B\\", "D:\\A\\"},
                      DataDirCase{nullptr, "/srv/qw/", 0, false, 4, "/srv/qw/", "/srv/qw/"},
                      DataDirCase{nullptr, "/srv/qw/", 0, true, 2, "/srv/qw/", "<none>"},
                      DataDirCase{"/home/u/qw/", nullptr, 1, false, 1, "/home/u/qw/", "/home/u/qw/"},
                      DataDirCase{"", nullptr, 0, false, 1, "caller", ""}),
    ByRow());

// A per-user "DataDir" that exists but cannot be used is the user's own: it
// is never overwritten by the machine's value, whatever force, and the two
// are not reported as agreeing. The machine's value still goes to data_dir.
struct UnusableUserValue {
  // Label gtest prints for the row.
  const char* what;
  // Stored as the user's DataDir before the calls.
  reg::Value value;
};

void PrintTo(const UnusableUserValue& c, std::ostream* os) { *os << c.what; }

class FindDataDirUnusableUserValue : public Registry, public ::testing::WithParamInterface<UnusableUserValue> {};

// FilePath is planted so the store file has other content. The byte-for-byte comparison at the end
// proves that no force wrote anything. Without a machine value the result is kDataDirNone; with
// one it is kDataDirMachineNotCopied.
TEST_P(FindDataDirUnusableUserValue, IsNeverOverwritten) {
  const UnusableUserValue& c = GetParam();
  put(reg::Root::kCurrentUser, kKey, "DataDir", c.value);
  put(reg::Root::kCurrentUser, kKey, "FilePath", reg::string_value("/opt/qw/mrz"));
  const std::string store = reg::store_file(reg::Root::kCurrentUser, reg::View::kDefault);
  const std::string before = testing_support::read_file(store);
  for (const int force : {0, 1, 2}) {
    char data_dir[260] = "caller";
    EXPECT_EQ(util::find_data_dir(force, "MRZ", data_dir), util::kDataDirNone) << "force " << force;
    EXPECT_STREQ(data_dir, "caller");
  }
  ASSERT_EQ(reg::write_value(reg::Root::kLocalMachine, reg::View::kOther, kKey, "DataDir",
                             reg::string_value("/srv/qw/")),
            reg::Status::kOk);
  for (const int force : {0, 1, 2}) {
    char data_dir[260] = "caller";
    EXPECT_EQ(util::find_data_dir(force, "MRZ", data_dir), util::kDataDirMachineNotCopied) << "force " << force;
    EXPECT_STREQ(data_dir, "/srv/qw/");
  }
  EXPECT_EQ(testing_support::read_file(store), before);
}

// A binary-typed value of n identical bytes: its type alone makes it unusable as a directory.
reg::Value binary_value(std::size_t n) {
  reg::Value v;
  v.type = reg::kTypeBinary;
  v.data.assign(n, 0x41);
  return v;
}

// 260 characters plus the NUL overflow the 260-byte buffer, one more than the 259 accepted below.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FindDataDirUnusableUserValue,
    ::testing::Values(UnusableUserValue{"260 characters", reg::string_value(std::string(260, 'd'))},
                      UnusableUserValue{"4000 characters", reg::string_value(std::string(4000, 'd'))},
                      UnusableUserValue{"number", reg::dword_value(5)},
                      UnusableUserValue{"binary", binary_value(8)}),
    ByRow());

// 259 characters plus the NUL fill the buffer exactly; find_data_dir appends no separator.
TEST_F(Registry, FindDataDirTakesAUserValueOf259CharactersWhole) {
  const std::string longest(259, 'd');
  put(reg::Root::kCurrentUser, kKey, "DataDir", reg::string_value(longest));
  char data_dir[260] = "caller";
  EXPECT_EQ(util::find_data_dir(0, "MRZ", data_dir), util::kDataDirUserOnly);
  EXPECT_EQ(std::string(data_dir), longest);
}

// A per-user store that cannot be read is left alone: the machine's value is
// used and not written over the user's settings.
TEST_F(Registry, FindDataDirLeavesAnUnreadableUserStoreAlone) {
  const std::string store = reg::store_file(reg::Root::kCurrentUser, reg::View::kDefault);
  // The machine value sits in the default view here, and find_data_dir still finds it.
  put(reg::Root::kLocalMachine, kKey, "DataDir", reg::string_value("/srv/qw/"));
  std::filesystem::create_directories(std::filesystem::path(store).parent_path());
  // The unterminated quote makes the store unparsable, so the user value cannot be read.
  testing_support::write_file(store, "[Software\\QW\\MRZ]\n\"DataDir\"=sz:\"unterminated\n");
  const std::string before = testing_support::read_file(store);
  char data_dir[260] = "caller";
  // Even force 2 does not overwrite the unreadable store.
  EXPECT_EQ(util::find_data_dir(2, "MRZ", data_dir), util::kDataDirMachineNotCopied);
  EXPECT_STREQ(data_dir, "/srv/qw/");
  EXPECT_EQ(testing_support::read_file(store), before);
}

// A null name or a null buffer gives -1 with the buffer left as it was.
TEST_F(Registry, FindDataDirNeedsItsArguments) {
  char data_dir[260] = "caller";
  EXPECT_EQ(util::find_data_dir(0, nullptr, data_dir), -1);
  EXPECT_EQ(util::find_data_dir(0, "MRZ", nullptr), -1);
  EXPECT_STREQ(data_dir, "caller");
}

// One value too large for the store is refused; the user's other settings,
// and the test program's data directory, stay readable and writable.
TEST_F(Registry, AValueTooLargeForTheStoreIsRefusedAndTheOtherSettingsStay) {
  ASSERT_EQ(util::RegWriteString(util::kRegKeyCurrentUser, kKey, "DataDir", "/home/u/qw/"), 0);
  const std::string panels = std::string(kKey) + "\\PanelAttr";
  // 6 << 20 is 6,291,456 bytes. The refused write does not even create the PanelAttr subkey, which
  // is why the read below reports kRegKeyDoesNotExist.
  const std::vector<unsigned char> blob(std::size_t{6} << 20, 0xA5);
  EXPECT_EQ(util::RegWriteBinary(util::kRegKeyCurrentUser, panels.c_str(), "Main", blob.data(),
                                 static_cast<unsigned int>(blob.size())),
            util::kRegCouldNotAccessValue);
  unsigned int size = 0;
  EXPECT_EQ(util::RegReadBinary(util::kRegKeyCurrentUser, panels.c_str(), "Main", nullptr, 0, &size),
            util::kRegKeyDoesNotExist);
  char data_dir[260] = "caller";
  // The DataDir written before the refusal is still readable, and the later write still succeeds.
  EXPECT_EQ(util::find_data_dir(0, "MRZ", data_dir), util::kDataDirUserOnly);
  EXPECT_STREQ(data_dir, "/home/u/qw/");
  EXPECT_EQ(util::RegWriteULong(util::kRegKeyCurrentUser, kKey, "NoOfQDFEntries", 3), 0);
}

}  // namespace
