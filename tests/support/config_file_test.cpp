/*
 * Tests the util settings-file routines on real streams: the line reader with its line ends and
 * length bound, the identification line, finding a section and then a key in it, building a
 * parameter set, and the writer, whose lines the reader must read back. MemFile gives a stream
 * over text with no path, and TempDir gives files and a FIFO a path. ParSetFixture owns the set of
 * key names that each lookup and write uses. A lookup takes a section offset from get_section_pos
 * and a key index into the set. The writer takes the same index and, when given an old stream and
 * a start, copies the old line's comment and the comment lines after it.
 */
#include "support/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/textfile.h"
#include "tests/support/case_names.h"
#include "tests/support/hang_guard.h"

namespace {

namespace fs = std::filesystem;

// An anonymous temporary file holding text, positioned at its start.
class MemFile {
 public:
  // tmpfile gives a file with no name that is removed when closed. If it fails, f_ stays null and
  // nothing is written. The rewind puts the first read at byte 0, which every reader test counts
  // on.
  explicit MemFile(const std::string& text) : f_(std::tmpfile()) {
    if (f_ != nullptr) {
      std::fwrite(text.data(), 1, text.size(), f_);
      std::rewind(f_);
    }
  }
  ~MemFile() {
    if (f_ != nullptr) std::fclose(f_);
  }
  // Copying is deleted because the object owns the stream, and two copies would each fclose it.
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  std::FILE* get() const { return f_; }
  // Rewinds and then reads to the end, so afterwards the stream stands at its end. A later read
  // needs a seek, or a reader that rewinds by itself.
  std::string contents() const {
    std::string s;
    std::rewind(f_);
    for (int c; (c = std::fgetc(f_)) != EOF;) s += static_cast<char>(c);
    return s;
  }

 private:
  std::FILE* f_;
};

// A temporary directory for the tests that need a path.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place and creates the directory. If it fails, path_ stays
    // empty and the destructor removes nothing.
    std::string tmpl = (fs::temp_directory_path() / "cfgtest.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string p = (path_ / name).string();
    // Binary mode puts CR, LF and Ctrl-Z bytes into the file exactly as the test text gives them.
    std::FILE* f = std::fopen(p.c_str(), "wb");
    if (f != nullptr) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    return p;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Every line read_string gives until it returns 0 or less: "result:text".
std::vector<std::string> read_all(const std::string& text, int size = util::kParLineSize) {
  // Each record is the reader's result, followed by the text when the result is positive. The
  // expected results count the text plus one, so "ab" gives 3 and an empty line gives 1. At most
  // ten reads are made, so the loop ends even if the reader never returns 0.
  MemFile f(text);
  std::vector<std::string> out;
  // The buffer is one byte larger than the size the reader is told it may use.
  std::vector<char> buf(static_cast<std::size_t>(size) + 1);
  for (int i = 0; i < 10; ++i) {
    const int r = util::read_string(f.get(), buf.data(), size);
    out.push_back(std::to_string(r) + (r > 0 ? ":" + std::string(buf.data()) : ""));
    if (r <= 0) break;
  }
  return out;
}

using Lines = std::vector<std::string>;

// ---- the line reader ----

struct LineCase {
  const char* name;
  std::string text;
  Lines expected;
};
// gtest finds this PrintTo by argument-dependent lookup, so a failure prints the case name instead
// of the row's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class ReadString : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadString, SplitsLinesAtEveryLineEnd) { EXPECT_EQ(read_all(GetParam().text), GetParam().expected); }

// 299 characters is the longest line the default size takes, giving 300 with its terminator. 300
// characters gives -4 (Last300, Line300).
const std::string k299(299, 'a');
const std::string k300(300, 'a');

// In Line300 the too-long line ends all reading: the short line "x" after it is never given back.
INSTANTIATE_TEST_SUITE_P(Table, ReadString,
                         ::testing::Values(LineCase{"LF", "ab\ncd\n", {"3:ab", "3:cd", "0"}},
                                           LineCase{"CRLF", "ab\r\ncd\r\n", {"3:ab", "3:cd", "0"}},
                                           // A CR alone ends the line and the next line keeps its first character.
                                           LineCase{"CR", "ab\rcd\ref\r", {"3:ab", "3:cd", "3:ef", "0"}},
                                           LineCase{"Mixed", "ab\r\ncd\nef\rgh", {"3:ab", "3:cd", "3:ef", "3:gh", "0"}},
                                           LineCase{"CtrlZ", std::string("ab\x1a") + "cd", {"3:ab", "3:cd", "0"}},
                                           LineCase{"EmptyLines", "\n\r\n\rx", {"1:", "1:", "1:", "2:x", "0"}},
                                           LineCase{"CrCrLf", "a\r\r\nb", {"2:a", "1:", "2:b", "0"}},
                                           LineCase{"LastLineWithoutEnd", "abc", {"4:abc", "0"}},
                                           LineCase{"EmptyFile", "", {"0"}},
                                           LineCase{"Last299", k299, {"300:" + k299, "0"}},
                                           LineCase{"Last300", k300, {"-4"}},
                                           LineCase{"Line299", k299 + "\nx", {"300:" + k299, "2:x", "0"}},
                                           LineCase{"Line300", k300 + "\nx", {"-4"}},
                                           // The CR is the last byte of a full read: the reader looks at the
                                           // next byte to tell CR LF from CR alone.
                                           LineCase{"CrLfAcrossTheRead", k299 + "\r\nxy", {"300:" + k299, "3:xy", "0"}},
                                           LineCase{"CrAcrossTheRead", k299 + "\rxy", {"300:" + k299, "3:xy", "0"}},
                                           LineCase{"LeadingBlanksKept", " \tk = 1\n", {"8: \tk = 1", "0"}}),
                         [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// The size bounds the text plus its terminator. With size 5, "abcd" fits and gives 5, while
// "abcdef" gives -4.
TEST(ReadString, SizeBoundsTheLine) {
  EXPECT_EQ(read_all("abcdef\n", 5), Lines({"-4"}));
  EXPECT_EQ(read_all("abcd\n", 5), Lines({"5:abcd", "0"}));
  EXPECT_EQ(read_all("abcd", 5), Lines({"5:abcd", "0"}));
}

// A null stream or buffer gives 0. A size of 0, or one above kParBufferSize, gives -4.
// kParBufferSize itself is accepted, and "abc" then reads as 4. buf has eight bytes beyond
// kParBufferSize.
TEST(ReadString, RefusesUnusableArguments) {
  MemFile f("abc\n");
  char buf[util::kParBufferSize + 8];
  EXPECT_EQ(util::read_string(nullptr, buf, 10), 0);
  EXPECT_EQ(util::read_string(f.get(), nullptr, 10), 0);
  EXPECT_EQ(util::read_string(f.get(), buf, 0), -4);
  EXPECT_EQ(util::read_string(f.get(), buf, util::kParBufferSize + 1), -4);
  EXPECT_EQ(util::read_string(f.get(), buf, util::kParBufferSize), 4);
}

// Only space, tab and the Ctrl-Z byte are skipped. In " \t\x1a key" the key starts at index 4, a
// vertical tab stops the skip at once, and an all-blank string ends on its terminator.
TEST(RemoveLeadingSpaces, SkipsSpaceTabAndCtrlZOnly) {
  char s[] = " \t\x1a key";
  EXPECT_EQ(util::remove_leading_spaces(s), s + 4);
  char t[] = "\vkey";
  EXPECT_EQ(util::remove_leading_spaces(t), t);
  char blank[] = "  ";
  EXPECT_EQ(*util::remove_leading_spaces(blank), '\0');
}

// ---- identification line ----

struct ValidCase {
  const char* name;
  std::string text;
  int expected;
};
void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.name; }

class CheckIfValid : public ::testing::TestWithParam<ValidCase> {};

TEST_P(CheckIfValid, LooksForTheIdentifierInTheFirstNonEmptyLine) {
  TempDir dir;
  // check_if_valid takes a file name, not a stream, so each row's text is written to a real path.
  const std::string path = dir.write("settings.ini", GetParam().text);
  EXPECT_EQ(util::check_if_valid(path.c_str(), "MRZ400"), GetParam().expected);
}

// The identifier matches in any case and anywhere in the first non-empty line. A line of blanks
// counts as that line and gives -2. A first line too long for the reader gives the reader's -4.
INSTANTIATE_TEST_SUITE_P(Table, CheckIfValid,
                         ::testing::Values(ValidCase{"Exact", "MRZ400\n[MRZ_BASE]\n", 0},
                                           ValidCase{"LowerCaseAmongWords", "; this is an mrz400 settings file\n", 0},
                                           ValidCase{"AfterEmptyLines", "\n\r\n\rMRZ400", 0},
                                           ValidCase{"LineOfBlanksFirst", "   \nMRZ400\n", -2},
                                           ValidCase{"OtherFirstLine", "[MRZ_BASE]\nMRZ400\n", -2},
                                           ValidCase{"EmptyFile", "", -2}, ValidCase{"OnlyEmptyLines", "\n\n\n", -2},
                                           ValidCase{"TooLong", std::string(300, 'x') + "MRZ400\n", -4}),
                         [](const ::testing::TestParamInfo<ValidCase>& info) { return std::string(info.param.name); });

TEST(CheckIfValid, MissingFileOrArguments) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing.ini").string();
  // A missing file or a null path gives -1, while a null identifier gives -2.
  EXPECT_EQ(util::check_if_valid(missing.c_str(), "MRZ400"), -1);
  EXPECT_EQ(util::check_if_valid(nullptr, "MRZ400"), -1);
  const std::string path = dir.write("a.ini", "MRZ400\n");
  EXPECT_EQ(util::check_if_valid(path.c_str(), nullptr), -2);
}

// Only a regular file is opened: a FIFO (whose open waits for a writer), a
// device that never ends and a directory cannot be opened, at once.
TEST(CheckIfValid, OnlyARegularFileIsOpened) {
  testing_support::HangGuard guard;
  TempDir dir;
  const std::string fifo = (dir.path() / "pipe.ini").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each of the three is expected to give -1, and the message names any path that did not.
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path().string()}) {
    EXPECT_EQ(util::check_if_valid(path.c_str(), "MRZ400"), -1) << path;
  }
}

// ---- sections and keys ----

// Builds a set with the given section name and keys.
class ParSetFixture : public ::testing::Test {
 protected:
  // An ASSERT in a void helper returns only from make, not from the test. The names are copied
  // into the set (see CreateParset), so the vector's pointers may die after the call.
  void make(const char* section, std::vector<const char*> keys) {
    set_.name = section;
    ASSERT_EQ(util::create_parset(&set_, static_cast<int>(keys.size()), keys.data()), 0);
  }
  // entries are released with free, so the fixture owns the set's array. set_ starts
  // value-initialised, with a null array and count 0.
  ~ParSetFixture() override { std::free(set_.entries); }
  // Returns the key's index by exact, case-sensitive name, or -1 when absent, which get_parameter
  // answers with 0.
  int pid(const char* key) const {
    for (int i = 0; i < set_.count; ++i) {
      if (std::strcmp(set_.entries[i].name, key) == 0) return i;
    }
    return -1;
  }
  util::_ParSet set_{};
};

// Offsets count bytes: "MRZ400\r\n" is 8, "[MRZ_MODULE10]\r\n" 16, "A = 10\r\n" 8 and "  [
// mrz_base ] ; base\r\n" 23.
const char kSections[] =
    "MRZ400\r\n"
    "[MRZ_MODULE10]\r\n"  // 16 + 2 = 18 bytes after the 8 of the first line
    "A = 10\r\n"
    "  [ mrz_base ] ; base\r\n"
    "A = 1\r\n"
    "[MRZ_MODULE1]\r\n"
    "A = 2\r\n";

using SectionTest = ParSetFixture;

TEST_F(SectionTest, FindsTheFirstSectionLineThatContainsTheName) {
  MemFile f(kSections);
  make("MRZ_MODULE1", {"A"});
  // [MRZ_MODULE10] contains MRZ_MODULE1 and stands first.
  EXPECT_EQ(util::get_section_pos(f.get(), &set_), 8 + 16);
  util::_ParVal v{};
  // The search starts right after the matched section line, so it finds A = 10 of [MRZ_MODULE10],
  // not A = 2 of [MRZ_MODULE1].
  EXPECT_EQ(util::get_parameter(f.get(), &set_, 8 + 16, 0, &v, 'I'), 1);
  EXPECT_EQ(v.i, 10);
}

TEST_F(SectionTest, UpperCasesTheLineButNotTheName) {
  MemFile f(kSections);
  make("MRZ_BASE", {"A"});
  const int32_t pos = util::get_section_pos(f.get(), &set_);
  // 8 + 16 + 8 + 23 = 55 is the first byte after the "[ mrz_base ]" line. That line is upper-cased
  // before the name is looked for, leading blanks and comment included.
  EXPECT_EQ(pos, 8 + 16 + 8 + 23);
  util::_ParVal v{};
  EXPECT_EQ(util::get_parameter(f.get(), &set_, pos, 0, &v, 'I'), 1);
  EXPECT_EQ(v.i, 1);
  // The set's name is not upper-cased, so "mrz_base" matches no upper-cased line.
  set_.name = "mrz_base";
  EXPECT_EQ(util::get_section_pos(f.get(), &set_), -1);
}

TEST_F(SectionTest, MissingSectionNullStreamOrTooLongLine) {
  MemFile f(kSections);
  make("MRZ_MODULE2", {"A"});
  EXPECT_EQ(util::get_section_pos(f.get(), &set_), -1);
  EXPECT_EQ(util::get_section_pos(nullptr, &set_), -1);
  // The 300-character comment line ends the search before the section line behind it is reached.
  MemFile g("MRZ400\n" + std::string(300, ';') + "\n[MRZ_MODULE2]\n");
  EXPECT_EQ(util::get_section_pos(g.get(), &set_), -1);
  // The section reader rewinds by itself.
  MemFile h("[MRZ_MODULE2]\nA=1\n");
  std::fseek(h.get(), 5, SEEK_SET);
  // Started at byte 5, the search still returns 14, the length of "[MRZ_MODULE2]\n".
  EXPECT_EQ(util::get_section_pos(h.get(), &set_), 14);
}

// Each key shows one case for a type letter. [NEXT] closes the section, so AFTER shows where a
// search stops.
const char kKeys[] =
    "MRZ400\n"
    "[SEC]\n"
    "; INT = 99\n"
    "int = 0x10\n"
    "HEXH = 10h\n"
    "DEC=10\n"
    "PLAIN = ab\n"
    "NOHEX = xyz\n"
    "LONG = -2147483648\n"
    "BYTE = 7\n"
    "UNS = 4000000000\n"
    "CHAR = yes\n"
    "DBL = 0.0032\n"
    "FLT = 0.1 ; a float\n"
    "BIG = -1e39\n"
    "STR =   my file   ; note\n"
    "STR2 = a\tb;c\n"
    "GLUED = 5;note\n"
    "TABKEY\t= 3\n"
    "LATER =\n"
    "LATER = 7\n"
    "NOEQ 5\n"
    "NOEQ = 6\n"
    "[NEXT]\n"
    "AFTER = 1\n";

struct KeyCase {
  const char* key;
  char type;
  // get_parameter's expected result: 1 when the key line was found, 0 when it was not.
  int found;
  std::string value;  // the stored value as text ("-" nothing stored)
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.key << ' ' << c.type; }

class KeyLookup : public ParSetFixture, public ::testing::WithParamInterface<KeyCase> {};

// The stored value as text, by the type letter.
std::string stored(const util::_ParVal& v, char type) {
  switch (type) {
    case 'B':
    case 'I':
    case 'U':
      return std::to_string(v.i);
    case 'L':
      return std::to_string(v.l);
    case 'C':
      return std::string(1, v.c);
    case 'D': {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", v.d);
      return buf;
    }
    case 'F': {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v.f));
      return buf;
    }
    case 'S':
      return v.s;
    default:
      return "-";
  }
}

TEST_P(KeyLookup, StoresTheValueByTheTypeLetter) {
  const KeyCase c = GetParam();
  MemFile f(kKeys);
  // MISSING is in the set but not in the file, so pid finds its index and the lookup itself gives
  // 0.
  make("SEC", {"INT", "HEXH", "DEC", "PLAIN", "NOHEX", "LONG",   "BYTE",  "UNS",  "CHAR",  "DBL",
               "FLT", "BIG",  "STR", "STR2",  "GLUED", "TABKEY", "LATER", "NOEQ", "AFTER", "MISSING"});
  const int32_t pos = util::get_section_pos(f.get(), &set_);
  // A missing section would give -1, and 0 would be the start of the file, before the section
  // line.
  ASSERT_GT(pos, 0);
  // A marker in every byte shows whether anything was stored.
  util::_ParVal v;
  std::memset(&v, 0x5A, sizeof v);
  util::_ParVal untouched;
  std::memset(&untouched, 0x5A, sizeof untouched);
  // Letters that store nothing, X and i, are still expected to give 1, because the key line was
  // found.
  EXPECT_EQ(util::get_parameter(f.get(), &set_, pos, pid(c.key), &v, c.type), c.found);
  if (c.value == "-") {
    EXPECT_EQ(std::memcmp(&v, &untouched, sizeof v), 0) << "something was stored";
  } else {
    EXPECT_EQ(stored(v, c.type), c.value);
  }
}

// Traced values: "0x10" and "10h" both read as 16. "ab" reads as 0, while "xyz" leaves the value
// alone. 4000000000 as U is held at 2147483647. "yes" as C stores upper-case Y. -1e39 as F is too
// large for a float and becomes -inf. A string loses its outer blanks and everything from ';' on.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyLookup,
    ::testing::Values(KeyCase{"INT", 'I', 1, "16"},  // lower-case key in the file; the comment line skipped
                      KeyCase{"HEXH", 'I', 1, "16"}, KeyCase{"DEC", 'I', 1, "10"}, KeyCase{"PLAIN", 'I', 1, "0"},
                      KeyCase{"NOHEX", 'I', 1, "-"},  // holds an x but no hexadecimal digit: unchanged
                      KeyCase{"HEXH", 'B', 1, "16"}, KeyCase{"BYTE", 'B', 1, "7"},
                      KeyCase{"UNS", 'U', 1, "2147483647"},  // read as a decimal int
                      KeyCase{"HEXH", 'L', 1, "16"}, KeyCase{"LONG", 'L', 1, "-2147483648"},
                      KeyCase{"CHAR", 'C', 1, "Y"}, KeyCase{"DBL", 'D', 1, "0.0032000000000000002"},
                      KeyCase{"FLT", 'F', 1, "0.100000001"}, KeyCase{"BIG", 'F', 1, "-inf"},
                      KeyCase{"STR", 'S', 1, "my file"}, KeyCase{"STR2", 'S', 1, "a\tb"}, KeyCase{"GLUED", 'I', 1, "5"},
                      KeyCase{"GLUED", 'D', 1, "5"}, KeyCase{"GLUED", 'S', 1, "5"}, KeyCase{"INT", 'X', 1, "-"},
                      KeyCase{"INT", 'i', 1, "-"},     // letters that store nothing
                      KeyCase{"TABKEY", 'I', 0, "-"},  // the TAB belongs to the key
                      KeyCase{"LATER", 'I', 1, "7"},   // an empty value does not end the search
                      KeyCase{"NOEQ", 'I', 1, "6"},    // neither does a line without '='
                      KeyCase{"AFTER", 'I', 0, "-"},   // behind the next section line
                      KeyCase{"MISSING", 'I', 0, "-"}),
    [](const ::testing::TestParamInfo<KeyCase>& info) {
      std::string n = std::string(info.param.key) + "_";
      // A lower-case type letter is named "lower" plus its upper-case form, 32 apart in ASCII, so
      // 'i' gives INT_lowerI.
      n += (info.param.type >= 'a') ? std::string("lower") + static_cast<char>(info.param.type - 32)
                                    : std::string(1, info.param.type);
      return n;
    });

using KeyArguments = ParSetFixture;

TEST_F(KeyArguments, NothingFoundForUnusableArguments) {
  MemFile f("[SEC]\nA = 1\n");
  make("SEC", {"A"});
  util::_ParVal v{};
  // Offset 6 is the byte after "[SEC]\n". The set holds one key, so indexes -1 and 1 both fall
  // outside it, and each unusable argument after this call gives 0.
  EXPECT_EQ(util::get_parameter(f.get(), &set_, 6, 0, &v, 'I'), 1);
  EXPECT_EQ(util::get_parameter(f.get(), &set_, -1, 0, &v, 'I'), 0);  // missing section
  EXPECT_EQ(util::get_parameter(nullptr, &set_, 6, 0, &v, 'I'), 0);
  EXPECT_EQ(util::get_parameter(f.get(), &set_, 6, -1, &v, 'I'), 0);
  EXPECT_EQ(util::get_parameter(f.get(), &set_, 6, 1, &v, 'I'), 0);
  EXPECT_EQ(util::get_parameter(f.get(), &set_, 6, 0, nullptr, 'I'), 0);
  EXPECT_EQ(util::get_parameter(f.get(), nullptr, 6, 0, &v, 'I'), 0);
}

TEST_F(KeyArguments, TooLongLineEndsTheSearch) {
  MemFile f("[SEC]\n" + std::string(300, 'B') + "\nA = 1\n");
  make("SEC", {"A"});
  util::_ParVal v{};
  // The 300-character line stands between the section and A, so the search ends with -4 before it
  // reaches A = 1.
  EXPECT_EQ(util::get_parameter(f.get(), &set_, 6, 0, &v, 'I'), -4);
}

TEST_F(KeyArguments, LookupsInAnyOrderAndLineEnds) {
  MemFile f("MRZ400\r[SEC]\rA = 1\rB = 2\r");  // CR-only line ends lose nothing
  make("SEC", {"A", "B"});
  const int32_t pos = util::get_section_pos(f.get(), &set_);
  util::_ParVal v{};
  // B is read before A, so each lookup starts again at the section offset instead of going on from
  // where the last one stopped.
  EXPECT_EQ(util::get_parameter(f.get(), &set_, pos, 1, &v, 'I'), 1);
  EXPECT_EQ(v.i, 2);
  EXPECT_EQ(util::get_parameter(f.get(), &set_, pos, 0, &v, 'I'), 1);
  EXPECT_EQ(v.i, 1);
}

// ---- parameter sets ----

TEST(CreateParset, NumbersTheEntriesAndCopiesTheNames) {
  // 19 characters is the longest name accepted; 20 is refused (see RefusedSetIsEmpty).
  const char* names[] = {"SIMULATION", "X_OFFSET", "ABCDEFGHIJKLMNOPQRS"};  // 19 characters fit
  util::_ParSet set{};
  set.name = "MRZ_BASE";
  ASSERT_EQ(util::create_parset(&set, 3, names), 0);
  EXPECT_EQ(set.count, 3);
  EXPECT_STREQ(set.name, "MRZ_BASE");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(set.entries[i].index, i);
    EXPECT_STREQ(set.entries[i].name, names[i]);
    // A different pointer holding equal text shows that the name was copied.
    EXPECT_NE(set.entries[i].name, names[i]);
  }
  std::free(set.entries);
}

// A refused set is left empty, so a later lookup finds nothing instead of
// indexing a missing array.
TEST(CreateParset, RefusedSetIsEmpty) {
  const char* too_long[] = {"A", "ABCDEFGHIJKLMNOPQRST"};  // 20 characters
  const char* with_null[] = {"A", nullptr};
  for (const char* const* names : {too_long, with_null}) {
    util::_ParSet set{};
    // count starts at 5 so the check shows that a refusal resets it to 0.
    set.count = 5;
    EXPECT_EQ(util::create_parset(&set, 2, names), -1);
    EXPECT_EQ(set.count, 0);
    EXPECT_EQ(set.entries, nullptr);
    MemFile f("[S]\nA = 1\n");
    util::_ParVal v{};
    // Offset 4 is the byte after "[S]\n". Index 0 lies outside the empty set, so nothing is found.
    EXPECT_EQ(util::get_parameter(f.get(), &set, 4, 0, &v, 'I'), 0);
  }
  util::_ParSet set{};
  EXPECT_EQ(util::create_parset(&set, -1, too_long), -1);
  EXPECT_EQ(util::create_parset(nullptr, 1, too_long), -1);
  // Zero names with a null array is accepted as an empty set.
  EXPECT_EQ(util::create_parset(&set, 0, nullptr), 0);
  EXPECT_EQ(set.count, 0);
}

// ---- the writer ----

struct WriteCase {
  char type;
  util::_ParVal value;
  const char* line;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.line); }

// A value with one member set.
template <auto Member, typename T>
util::_ParVal value_of(T x) {
  // The value starts zeroed, so only the chosen member's bytes are set. The pointer-to-member
  // parameter lets one template serve each scalar member.
  util::_ParVal v{};
  v.*Member = x;
  return v;
}
util::_ParVal int_val(int i) { return value_of<&util::_ParVal::i>(i); }
util::_ParVal long_val(int32_t l) { return value_of<&util::_ParVal::l>(l); }
util::_ParVal char_val(char c) { return value_of<&util::_ParVal::c>(c); }
util::_ParVal double_val(double d) { return value_of<&util::_ParVal::d>(d); }
util::_ParVal float_val(float f) { return value_of<&util::_ParVal::f>(f); }
util::_ParVal string_val(const char* s) {
  util::_ParVal v{};
  // strncpy stops one byte short of the array, and the value was zeroed first, so any text shorter
  // than the array keeps a terminator.
  std::strncpy(v.s, s, sizeof v.s - 1);
  return v;
}

class WriterFormats : public ParSetFixture, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriterFormats, WritesTheLowerCaseKeyAndTheFormattedValue) {
  make("SEC", {"X_OFFSET"});
  MemFile out("");
  util::_ParVal v = GetParam().value;
  char dest[util::kParBufferSize];
  // With no old stream, start -1 and a last argument of 0, only the new "key = value\n" line is
  // made. It goes both to dest and to out, and the call gives 0.
  EXPECT_EQ(util::WriteModifiedParToFile(nullptr, &set_, -1, 0, &v, GetParam().type, dest, out.get(), 0), 0);
  EXPECT_STREQ(dest, GetParam().line);
  EXPECT_EQ(out.contents(), GetParam().line);
  // The set keeps its upper-case name, so the key is found again.
  EXPECT_STREQ(set_.entries[0].name, "X_OFFSET");
}

// U writes -1 as unsigned, 4294967295. F writes the float widened to double in 16 significant
// digits. X writes lower-case hexadecimal after 0x. An unknown letter such as Z writes an empty
// value. 23 characters is the longest string accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, WriterFormats,
    ::testing::Values(WriteCase{'I', int_val(-5), "x_offset = -5\n"}, WriteCase{'B', int_val(255), "x_offset = 255\n"},
                      WriteCase{'U', int_val(-1), "x_offset = 4294967295\n"},
                      WriteCase{'L', long_val(INT32_MIN), "x_offset = -2147483648\n"},
                      WriteCase{'C', char_val('q'), "x_offset = q\n"},
                      WriteCase{'D', double_val(0.1), "x_offset = 0.1\n"},
                      WriteCase{'D', double_val(1e-5), "x_offset = 1e-05\n"},
                      WriteCase{'F', float_val(0.1f), "x_offset = 0.1000000014901161\n"},
                      WriteCase{'X', int_val(255), "x_offset = 0xff\n"},
                      WriteCase{'X', int_val(-1), "x_offset = 0xffffffff\n"},
                      WriteCase{'S', string_val("my file"), "x_offset = my file\n"},
                      WriteCase{'S', string_val("12345678901234567890123"), "x_offset = 12345678901234567890123\n"},
                      WriteCase{'Z', int_val(1), "x_offset = \n"}),
    testing_support::ByRow());

using Writer = ParSetFixture;

TEST_F(Writer, RefusesWithoutWritingAnything) {
  make("SEC", {"KEY"});
  MemFile out("");
  char dest[util::kParBufferSize] = "untouched";
  util::_ParVal v = int_val(1);
  // Index 1 lies outside the one-key set and -1 lies below it. A null value or a null dest is
  // refused as well.
  EXPECT_EQ(util::WriteModifiedParToFile(nullptr, &set_, -1, 1, &v, 'I', dest, out.get(), 0), -1);
  EXPECT_EQ(util::WriteModifiedParToFile(nullptr, &set_, -1, -1, &v, 'I', dest, out.get(), 0), -1);
  EXPECT_EQ(util::WriteModifiedParToFile(nullptr, &set_, -1, 0, nullptr, 'I', dest, out.get(), 0), -1);
  EXPECT_EQ(util::WriteModifiedParToFile(nullptr, &set_, -1, 0, &v, 'I', nullptr, out.get(), 0), -1);
  // A value the line cannot hold is refused, never cut.
  util::_ParVal s = string_val("123456789012345678901234");
  EXPECT_EQ(util::WriteModifiedParToFile(nullptr, &set_, -1, 0, &s, 'S', dest, out.get(), 0), -1);
  // A line end in the value would start a line of its own.
  util::_ParVal inject = string_val("1\n[MRZ_BASE]");
  EXPECT_EQ(util::WriteModifiedParToFile(nullptr, &set_, -1, 0, &inject, 'S', dest, out.get(), 0), -1);
  util::_ParVal cr = char_val('\r');
  EXPECT_EQ(util::WriteModifiedParToFile(nullptr, &set_, -1, 0, &cr, 'C', dest, out.get(), 0), -1);
  // Every refusal leaves dest and out just as they were.
  EXPECT_STREQ(dest, "untouched");
  EXPECT_EQ(out.contents(), "");
}

// A string value is written only when the reader gives it back as it
// stands; one it would cut or lose is refused, nothing written.
TEST_F(Writer, StringValueIsWrittenOnlyWhenItReadsBackTheSame) {
  make("SEC", {"NAME"});
  struct Case {
    std::string value;
    bool written;
  };
  // Refused: any ';', a leading or trailing blank, a leading tab or vertical tab, and the empty
  // value. Accepted: inner blanks and tabs, a trailing tab, '=', brackets, '#' and backslashes.
  const Case cases[] = {{"a;b", false}, {";", false},  {"a ", false}, {" a", false},       {"\ta", false},
                        {"\va", false}, {"", false},   {"a b", true}, {"a\tb", true},      {"a\t", true},
                        {"x=y", true},  {"[a]", true}, {"#5", true},  {"C:\\dir\\f", true}};
  for (const Case& c : cases) {
    MemFile out("");
    // The header lines come first so that get_section_pos finds [SEC] when the value is read back.
    ASSERT_EQ(platform::WriteStringToFile(out.get(), "MRZ400\n[SEC]\n"), 0);
    char dest[util::kParBufferSize] = "untouched";
    util::_ParVal v = string_val(c.value.c_str());
    const int r = util::WriteModifiedParToFile(nullptr, &set_, -1, 0, &v, 'S', dest, out.get(), 0);
    if (!c.written) {
      EXPECT_EQ(r, -1) << "[" << c.value << "]";
      EXPECT_STREQ(dest, "untouched");
      EXPECT_EQ(out.contents(), "MRZ400\n[SEC]\n");
      continue;
    }
    ASSERT_EQ(r, 0) << "[" << c.value << "]";
    util::_ParVal back{};
    // get_section_pos rewinds by itself, so the stream left at its end by the write needs no seek.
    EXPECT_EQ(util::get_parameter(out.get(), &set_, util::get_section_pos(out.get(), &set_), 0, &back, 'S'), 1);
    EXPECT_EQ(std::string(back.s), c.value);
  }
}

TEST_F(Writer, ReportsAWriteError) {
  make("SEC", {"KEY"});
  std::FILE* full = std::fopen("/dev/full", "w");
  // Each write to /dev/full fails, so this reaches the writer's failure result. A null out stream
  // gives the same kFileWriteError.
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  char dest[util::kParBufferSize];
  util::_ParVal v = int_val(1);
  EXPECT_EQ(util::WriteModifiedParToFile(nullptr, &set_, -1, 0, &v, 'I', dest, full, 0), platform::kFileWriteError);
  EXPECT_EQ(util::WriteModifiedParToFile(nullptr, &set_, -1, 0, &v, 'I', dest, nullptr, 0), platform::kFileWriteError);
  std::fclose(full);
}

// The lines serve the writer tests: a key with a comment, comment lines after it, a string key
// with a comment, and a key with nothing behind its '='.
const char kOld[] =
    "[SEC]\n"
    "; heading\n"
    "Key = 5   ; volts\n"
    "; first\n"
    "  ; second\n"
    "OTHER = 1\n"
    "NAME = my file  ; the name\n"
    "EMPTY =\n"
    "; after empty\n";

TEST_F(Writer, CarriesTheOldCommentAndTheCommentLinesThatFollow) {
  make("SEC", {"KEY"});
  MemFile in(kOld);
  MemFile out("");
  char dest[util::kParBufferSize];
  util::_ParVal v = int_val(7);
  // The first line that is not a comment ("OTHER = 1") is read but not
  // written; its read result is returned.
  EXPECT_EQ(util::WriteModifiedParToFile(in.get(), &set_, 6, 0, &v, 'I', dest, out.get(), 1), 10);
  // "Key = 5" is found below "; heading" even though the key is spelt Key. The new value takes the
  // old one's place, and the three blanks and the comment after it stay.
  EXPECT_STREQ(dest, "key = 7   ; volts\n");
  // The comment lines after the key line, indented ones included, are copied as they stand. The
  // result 10 is "OTHER = 1", nine characters plus one.
  EXPECT_EQ(out.contents(), "key = 7   ; volts\n; first\n  ; second\n");
}

TEST_F(Writer, StringValueKeepsOnlyTheCommentOfTheOldLine) {
  make("SEC", {"NAME"});
  MemFile in(kOld);
  MemFile out("");
  char dest[util::kParBufferSize];
  util::_ParVal v = string_val("new");
  EXPECT_EQ(util::WriteModifiedParToFile(in.get(), &set_, 6, 0, &v, 'S', dest, out.get(), 1), 8);
  // The old string "my file" is replaced whole, and the two blanks before ';' are kept. The result
  // 8 is the read of "EMPTY =", the next line that is not a comment.
  EXPECT_STREQ(dest, "name = new  ; the name\n");
}

TEST_F(Writer, EndsAtTheEndOfTheFileOrWithoutAnOldValue) {
  make("SEC", {"EMPTY"});
  MemFile in(kOld);
  MemFile out("");
  char dest[util::kParBufferSize];
  util::_ParVal v = int_val(3);
  // The key line has nothing behind its '=': no comment; the comment line
  // behind it is copied, then the file ends.
  EXPECT_EQ(util::WriteModifiedParToFile(in.get(), &set_, 6, 0, &v, 'I', dest, out.get(), 1), -4);
  // The file ends after the copied comment line, and the call gives -4.
  EXPECT_EQ(out.contents(), "empty = 3\n; after empty\n");
}

TEST_F(Writer, NegativeStartCopiesFromTheCurrentPosition) {
  make("SEC", {"KEY"});
  MemFile in("; one\n; two\n[NEXT]\n");
  MemFile out("");
  char dest[util::kParBufferSize];
  util::_ParVal v = int_val(1);
  // Start -1 reads the old stream from where it stands, here its first byte. With no old key line
  // there is no comment to carry. 7 is the read of "[NEXT]", six characters plus one.
  EXPECT_EQ(util::WriteModifiedParToFile(in.get(), &set_, -1, 0, &v, 'I', dest, out.get(), 1), 7);
  EXPECT_EQ(out.contents(), "key = 1\n; one\n; two\n");
}

TEST_F(Writer, RefusesALineTheReaderCouldNotReadBack) {
  make("SEC", {"KEY"});
  // The old line is 7 + 290 + 2 = 299 characters, the longest the reader takes.
  const std::string old = "[SEC]\nKEY = 1" + std::string(290, ' ') + ";x\n";
  MemFile in(old);
  MemFile out("");
  char dest[util::kParBufferSize] = "untouched";
  util::_ParVal v = int_val(123456789);
  EXPECT_EQ(util::WriteModifiedParToFile(in.get(), &set_, 6, 0, &v, 'I', dest, out.get(), 1), -1);
  EXPECT_EQ(out.contents(), "");
  v = int_val(1);
  // Value 1 keeps the line at 299 characters, so it is accepted. The call then reaches the end of
  // the file and gives -4.
  EXPECT_EQ(util::WriteModifiedParToFile(in.get(), &set_, 6, 0, &v, 'I', dest, out.get(), 1), -4);
}

// What the writer writes, the reader reads back, also under a decimal-comma
// locale.
TEST_F(Writer, RoundTripsThroughTheReader) {
  // The next setlocale call may overwrite the string it returns, so it is copied before the locale
  // changes, then restored at the end.
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  // A decimal-comma locale would show any formatting or parsing of D and F that follows the
  // locale.
  const bool comma = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  make("SEC", {"D", "F", "X", "L", "S"});
  MemFile out("");
  ASSERT_EQ(platform::WriteStringToFile(out.get(), "MRZ400\n[SEC]\n"), 0);
  char dest[util::kParBufferSize];
  util::_ParVal d = double_val(0.0032), f = float_val(-1.25e-7f), x = int_val(0x1234abcd), l = long_val(-42),
                s = string_val("a b");
  EXPECT_EQ(util::WriteModifiedParToFile(nullptr, &set_, -1, 0, &d, 'D', dest, out.get(), 0), 0);
  EXPECT_EQ(util::WriteModifiedParToFile(nullptr, &set_, -1, 1, &f, 'F', dest, out.get(), 0), 0);
  // The X line is read back below with the letter I: the reader takes a 0x value as an int.
  EXPECT_EQ(util::WriteModifiedParToFile(nullptr, &set_, -1, 2, &x, 'X', dest, out.get(), 0), 0);
  EXPECT_EQ(util::WriteModifiedParToFile(nullptr, &set_, -1, 3, &l, 'L', dest, out.get(), 0), 0);
  EXPECT_EQ(util::WriteModifiedParToFile(nullptr, &set_, -1, 4, &s, 'S', dest, out.get(), 0), 0);
  const int32_t pos = util::get_section_pos(out.get(), &set_);
  util::_ParVal r{};
  EXPECT_EQ(util::get_parameter(out.get(), &set_, pos, 0, &r, 'D'), 1);
  // The comparisons are exact: the written digits give back the very same double and float.
  EXPECT_EQ(r.d, 0.0032);
  EXPECT_EQ(util::get_parameter(out.get(), &set_, pos, 1, &r, 'F'), 1);
  EXPECT_EQ(r.f, -1.25e-7f);
  EXPECT_EQ(util::get_parameter(out.get(), &set_, pos, 2, &r, 'I'), 1);
  EXPECT_EQ(r.i, 0x1234abcd);
  EXPECT_EQ(util::get_parameter(out.get(), &set_, pos, 3, &r, 'L'), 1);
  EXPECT_EQ(r.l, -42);
  EXPECT_EQ(util::get_parameter(out.get(), &set_, pos, 4, &r, 'S'), 1);
  EXPECT_STREQ(r.s, "a b");
  std::setlocale(LC_ALL, saved.c_str());
  // The skip comes after every check, so without that locale the round trip still ran in the C
  // locale.
  if (!comma) GTEST_SKIP() << "locale de_DE.UTF-8 is not installed; ran in the C locale";
}

}  // namespace
