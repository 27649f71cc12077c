// The data file format: header, identification and setup sections and the
// measurement-information area, written and read back, and read from
// hand-made and hostile files.
#include "datafile/qw_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "datafile/blocks.h"
#include "datafile/file.h"
#include "datafile/runtime_file.h"
#include "tests/support/case_names.h"
#include "tests/datafile/test_files.h"

using namespace datafile;
using namespace datafile_test;
using testing_support::ByRow;

namespace {

const char kId[] = "\x04MRZ Data\x04";

// Header fields of a hand-made file; image() lays them out little-endian with
// a checksum computed here, independently of the library.
struct HeaderFields {
  // The defaults describe an empty file: every offset is 42, the header's own size, so the first
  // section would start right after it; valid_qwfile reports this revision, 15, on success, as the
  // revision-10 case shows with 10.
  uint16_t revision = 0x000F;
  int32_t info_offset = 42;
  int16_t info_length = 0;
  int32_t setup_offset = 42;
  uint16_t setup_length = 0;
  int32_t first_block_offset = 42;
  int16_t block_count = 0;
  uint32_t data_block_length = 0;
  int32_t meas_info_offset = 42;
  int16_t no_of_meas_blocks = 0;
  int16_t meas_block_length = 0;
  uint16_t valid_marker = 0x5555;
  int32_t long_block_count = 0;
  uint16_t block_ext_length = 0;
  int checksum_error = 0;  // added to the right checksum

  // Lays out 20 little-endian 16-bit words (40 bytes) of fields, then the checksum word, 42 bytes
  // in all.
  Bytes image() const {
    Bytes b;
    auto put16 = [&](uint32_t v) {
      b.push_back(static_cast<uint8_t>(v));
      b.push_back(static_cast<uint8_t>(v >> 8));
    };
    // The low half goes first, so each 32-bit field is little-endian as well.
    auto put32 = [&](uint32_t v) {
      put16(v & 0xFFFF);
      put16(v >> 16);
    };
    put16(revision);
    put32(static_cast<uint32_t>(info_offset));
    put16(static_cast<uint16_t>(info_length));
    put32(static_cast<uint32_t>(setup_offset));
    put16(setup_length);
    put32(static_cast<uint32_t>(first_block_offset));
    put16(static_cast<uint16_t>(block_count));
    put32(data_block_length);
    put32(static_cast<uint32_t>(meas_info_offset));
    put16(static_cast<uint16_t>(no_of_meas_blocks));
    put16(static_cast<uint16_t>(meas_block_length));
    put16(valid_marker);
    put32(static_cast<uint32_t>(long_block_count));
    put16(block_ext_length);
    uint32_t sum = 0;
    // Sums the 20 words; b.size() is even at this point, so b[i + 1] always exists.
    for (size_t i = 0; i < b.size(); i += 2) sum += b[i] | (b[i + 1] << 8);
    // The checksum makes the sum of all 21 words, modulo 0x10000, come to 0x55AA; for example,
    // fields summing to 0x1234 give 0x4376, and any nonzero checksum_error breaks that sum.
    put16((0x55AA - sum + static_cast<uint32_t>(checksum_error)) & 0xFFFF);
    return b;
  }
};

// A file laid out as the writer lays it out: header, identification text,
// setup section, measurement area; edit() may change the fields afterwards.
Bytes layout(const std::string& info, const Bytes& setup, const Bytes& meas = {}, int16_t no = 0, int16_t len = 0,
             const std::function<void(HeaderFields&)>& edit = nullptr) {
  // Places the sections back to back behind the header: an info text of 60 bytes and a setup of 28
  // give setup_offset 102 and meas_info_offset 130, and the first block starts right after the
  // area.
  HeaderFields h;
  h.info_length = static_cast<int16_t>(info.size());
  h.setup_offset = 42 + static_cast<int32_t>(info.size());
  h.setup_length = static_cast<uint16_t>(setup.size());
  h.meas_info_offset = h.setup_offset + static_cast<int32_t>(setup.size());
  h.no_of_meas_blocks = no;
  h.meas_block_length = len;
  h.first_block_offset = h.meas_info_offset + static_cast<int32_t>(meas.size());
  // edit runs after the layout values are set and before image(), so the checksum covers the
  // edited fields; only checksum_error makes it wrong.
  if (edit) edit(h);
  Bytes b = h.image();
  b.insert(b.end(), info.begin(), info.end());
  b.insert(b.end(), setup.begin(), setup.end());
  b.insert(b.end(), meas.begin(), meas.end());
  return b;
}

const std::string kInfoText =
    std::string("*IDENTIFICATION\r\n  ID        : ") + kId + "\r\n  Title     : Run 1\r\n*END\r\n\r\n";
const std::string kSetupText = "*SETUP\r\n  GAIN = 2\r\n*END\r\n\r\n";

// Multi-strings are written with their NULs spelled out.
std::string ms(std::initializer_list<std::string> items) {
  std::string s;
  for (const auto& i : items) s += i + '\0';
  return s + '\0';
}

// Splits a delivered section into its strings; the reader's result counts the strings with their
// NULs plus 1, so the scan stops before the last counted byte, and a result of 0 or less gives no
// strings.
std::vector<std::string> strings_of(const char* buf, int32_t result) {
  std::vector<std::string> out;
  if (result <= 0) return out;
  const char* p = buf;
  while (p < buf + result - 1) {
    out.emplace_back(p);
    p += out.back().size() + 1;
  }
  return out;
}

class QwFile : public ::testing::Test {
 protected:
  // Every test starts from an emptied record; TearDown releases it even when a failed assertion
  // ends the test early.
  void SetUp() override { create_empty_file(&f); }
  void TearDown() override { unlink_qwfile(&f); }

  std::string file_with(const Bytes& content, const std::string& name = "t.qdf") {
    const std::string p = dir / name;
    write_bytes(p, content);
    return p;
  }
  // Opens a file for reading as the readers expect it (closed, path kept).
  void open(const Bytes& content) {
    // Releases whatever an earlier case left in the record before the new file is opened.
    unlink_qwfile(&f);
    ASSERT_EQ(open_qwfile(&f, file_with(content).c_str(), nullptr), 1);
  }
  std::string create(const std::string& name = "w.qdf") {
    const std::string p = dir / name;
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_EQ(create_qwfile(&f, p.c_str(), nullptr), 1);
    return p;
  }
  // Reads a section into a buffer of exactly the size-query length.
  std::vector<std::string> section(int32_t (*reader)(_file_class*, char*), int32_t* result = nullptr) {
    // The first call, with a null buffer, only asks for the size; the buffer then has exactly that
    // size, and a size of 0 or less skips the second call.
    const int32_t size = reader(&f, nullptr);
    std::vector<char> buf(static_cast<size_t>(std::max(size, 0)));
    const int32_t r = size > 0 ? reader(&f, buf.data()) : 0;
    if (result) *result = r;
    return strings_of(buf.data(), r);
  }

  ScratchDir dir;
  // Value-initialised, so create_empty_file in SetUp starts from zeroed fields.
  _file_class f{};
};

// Fixes the identifier so get_info fits the two-argument reader signature that section() and
// read_everything take.
int32_t info_reader(_file_class* f, char* b) { return get_info(f, b, kId); }

TEST_F(QwFile, WritesTheGoldenFileByteForByteAndReadsItBack) {
  // The 42 header bytes the writer must produce for the calls below.
  static const uint8_t kHeader[42] = {
      0x5F, 0x10, 0x2A, 0x00, 0x00, 0x00, 0x72, 0x00, 0x9C, 0x00, 0x00, 0x00, 0x1C, 0x00,
      0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0xB8, 0x00, 0x00, 0x00,
      0x02, 0x00, 0x04, 0x00, 0x55, 0x55, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x20, 0xEB,
  };
  // Labels written in capitals come out as padded "Title     :" and "Contents  :", and the item
  // "second", which has no colon, becomes a continuation line under Contents.
  const std::string text = std::string("*IDENTIFICATION\r\n") +
                           "  ID        : \x04MRZ Data\x04\r\n"
                           "  Title     : Run 1\r\n"
                           "  Contents  : scan\r\n"
                           "              second\r\n"
                           "*END\r\n\r\n"
                           "*SETUP\r\n"
                           "  GAIN = 2\r\n"
                           "*END\r\n\r\n";
  Bytes golden(kHeader, kHeader + 42);
  golden.insert(golden.end(), text.begin(), text.end());
  const uint8_t meas[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  golden.insert(golden.end(), meas, meas + 8);

  const std::string p = create();
  const std::string info = ms({"TITLE : Run 1", "CONTENTS : scan", "second"});
  const std::string body = ms({"GAIN = 2"});
  EXPECT_EQ(put_info(&f, kId, 0x1050, info.c_str()), 0);
  EXPECT_EQ(put_body(&f, body.c_str()), 0);
  // The area holds 2 records of 4 bytes, so 8 bytes are written and reported.
  EXPECT_EQ(put_measure_info(&f, meas, 2, 4, 512), 8);
  EXPECT_EQ(unlink_qwfile(&f), 0);
  EXPECT_EQ(read_bytes(p), golden);

  // Read back from the golden bytes themselves.
  open(golden);
  EXPECT_EQ(valid_qwfile(&f, kId, 0), 15);
  uint16_t bin = 0;
  EXPECT_EQ(valid_qwfile_ext(&f, kId, &bin), 15);
  EXPECT_EQ(bin, 0x105);
  // Validation leaves the record closed, as open() left it.
  EXPECT_EQ(state_file(&f), kClosed);
  int32_t r = 0;
  // Items come back in the compressed "Label : value" form, with the labels in the case they have
  // in the file.
  EXPECT_EQ(section(info_reader, &r), (std::vector<std::string>{"Title : Run 1", "Contents : scan", "second"}));
  // 14 for "Title : Run 1", 16 for "Contents : scan", 7 for "second", and 1: 38.
  EXPECT_EQ(r, 14 + 16 + 7 + 1);  // the strings with their NULs, plus 1
  EXPECT_EQ(section(get_body, &r), (std::vector<std::string>{"GAIN = 2"}));
  // "GAIN = 2" with its NUL is 9 bytes, plus 1 gives 10.
  EXPECT_EQ(r, 10);
  int16_t no = 0, len = 0;
  // A null buffer only reports the area's size and fills the record count and length.
  EXPECT_EQ(get_measure_info(&f, nullptr, &no, &len), 8);
  EXPECT_EQ(no, 2);
  EXPECT_EQ(len, 4);
  uint8_t back[8] = {};
  EXPECT_EQ(get_measure_info(&f, back, nullptr, nullptr), 8);
  EXPECT_EQ(std::memcmp(back, meas, 8), 0);
  EXPECT_EQ(state_file(&f), kClosed);
}

// valid_qwfile takes a bin identifier to compare, while valid_qwfile_ext only hands one back, and
// here gets a null pointer for it.
TEST_F(QwFile, ValidationResults) {
  const Bytes setup = bytes_of(kSetupText);
  // An ID that names HKT but is not kDllDataFileId: valid_qwfile accepts it for kDllDataFileId
  // only when the bin identifier passed is 1, and valid_qwfile_ext accepts it either way; a file
  // without an identification section passes for any identifier, NULL included, and reports its
  // revision.
  const std::string hkt_only = "*IDENTIFICATION\r\n  ID        : \x04HKT Other\x04\r\n*END\r\n\r\n";
  struct Case {
    const char* what;
    Bytes file;
    const char* identifier;
    uint16_t bin_identifier;
    int valid;
    int valid_ext;
  } cases[] = {
      {"written here", layout(kInfoText, setup), kId, 0, 15, 15},
      {"other identifier", layout(kInfoText, setup), "\x04Other\x04", 0, 0, 0},
      {"identifier NULL", layout(kInfoText, setup), nullptr, 0, 0, 0},
      {"no identification: the revision", layout("", setup), "\x04Whatever\x04", 0, 15, 15},
      {"no identification, identifier NULL", layout("", setup), nullptr, 0, 15, 15},
      {"revision 10", layout(kInfoText, setup, {}, 0, 0, [](HeaderFields& h) { h.revision = 0x000A; }), kId, 0, 10, 10},
      {"HKT fallback with bin identifier 1", layout(hkt_only, setup), kDllDataFileId, 1, 15, 15},
      {"HKT fallback needs bin identifier 1", layout(hkt_only, setup), kDllDataFileId, 0, 0, 15},
      {"wrong checksum", layout(kInfoText, setup, {}, 0, 0, [](HeaderFields& h) { h.checksum_error = 1; }), kId, 0, 0,
       0},
      {"truncated header", Bytes{0x0F, 0x00, 0x2A}, kId, 0, 0, 0},
      {"empty file", Bytes{}, kId, 0, 0, 0},
      {"info offset past the end", layout(kInfoText, setup, {}, 0, 0, [](HeaderFields& h) { h.info_offset = 1 << 30; }),
       kId, 0, 0, 0},
      {"negative info offset", layout(kInfoText, setup, {}, 0, 0, [](HeaderFields& h) { h.info_offset = -42; }), kId, 0,
       0, 0},
  };
  // Each case reopens through open(), so nothing is carried from one file to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(c.file);
    EXPECT_EQ(valid_qwfile(&f, c.identifier, c.bin_identifier), c.valid);
    EXPECT_EQ(valid_qwfile_ext(&f, c.identifier, nullptr), c.valid_ext);
    // Every result, failed ones included, leaves the record closed.
    EXPECT_EQ(state_file(&f), kClosed);
  }
}

TEST_F(QwFile, AFailedHeaderTestMarksTheRecordAndLeavesNothingToRead) {
  open(layout(kInfoText, bytes_of(kSetupText), {}, 0, 0, [](HeaderFields& h) { h.checksum_error = 7; }));
  EXPECT_EQ(valid_qwfile(&f, kId, 0), 0);  // fresh record: info_length 0
  // A failed header test stamps kInvalidMarker into the record, and the readers below check that
  // marker before using any bound.
  EXPECT_EQ(uint16_t{f.header->valid_marker}, kInvalidMarker);
  // Without a valid header no section has a bound: nothing is delivered and nothing is written into the caller's
  // buffer.
  char* one = static_cast<char*>(std::malloc(1));
  EXPECT_EQ(get_info(&f, nullptr, kId), 0);
  EXPECT_EQ(get_body(&f, one), 0);
  EXPECT_EQ(get_bin_body(&f, one), 0);
  std::free(one);
  // Preset to -1 to show that the out-parameter is left untouched when no area is delivered.
  int16_t no = -1;
  EXPECT_EQ(get_measure_info(&f, nullptr, &no, nullptr), 0);
  EXPECT_EQ(no, -1);
}

TEST_F(QwFile, StaleFieldsOfAnEarlierFileAreNeverUsedAsBounds) {
  const std::string p = file_with(layout(kInfoText, bytes_of(kSetupText)));
  ASSERT_EQ(open_qwfile(&f, p.c_str(), nullptr), 1);
  // The first, successful validation fills the record with the fields of the sound file.
  ASSERT_EQ(valid_qwfile(&f, kId, 0), 15);
  // The file is replaced under the object by one whose header fails.
  Bytes bad = layout(kInfoText, bytes_of(kSetupText), {}, 0, 0, [](HeaderFields& h) { h.checksum_error = 3; });
  // The path stays the same while the file behind it changes.
  write_bytes(p, bad);
  // The stale info_length lets the search run from offset 0, where the
  // header bytes share the first line with the section name.
  EXPECT_EQ(valid_qwfile(&f, kId, 0), 0);
  EXPECT_EQ(uint16_t{f.header->valid_marker}, kInvalidMarker);
  EXPECT_GT(uint16_t{f.header->setup_length}, 0);  // stale
  char* one = static_cast<char*>(std::malloc(1));
  // The size query also gives 0, although the stale setup_length is nonzero.
  EXPECT_EQ(get_body(&f, nullptr), 0);
  EXPECT_EQ(get_body(&f, one), 0);
  EXPECT_EQ(get_bin_body(&f, one), 0);
  std::free(one);
}

// The sound row's 28 is the length of kSetupText, and its 4 is one record of 4 bytes; a bad setup
// offset or length zeroes only the setup, and a bad record count, length or area offset zeroes
// only the area.
TEST_F(QwFile, HostileHeadersAreRefused) {
  const Bytes setup = bytes_of(kSetupText);
  const Bytes meas{1, 2, 3, 4};
  struct Case {
    const char* what;
    Bytes file;
    int32_t setup_size;  // size query of the setup section
    int32_t meas_size;   // of the measurement-information area
  } cases[] = {
      {"sound", layout(kInfoText, setup, meas, 1, 4), 28, 4},
      {"setup offset past the end",
       layout(kInfoText, setup, meas, 1, 4, [](HeaderFields& h) { h.setup_offset = 0x7FFFFFF0; }), 0, 4},
      {"negative setup offset", layout(kInfoText, setup, meas, 1, 4, [](HeaderFields& h) { h.setup_offset = -1; }), 0,
       4},
      {"setup length past the end",
       layout(kInfoText, setup, meas, 1, 4, [](HeaderFields& h) { h.setup_length = 0xFFFF; }), 0, 4},
      {"negative record count", layout(kInfoText, setup, meas, -1, 4), 28, 0},
      {"negative record length", layout(kInfoText, setup, meas, 1, -4), 28, 0},
      {"both negative", layout(kInfoText, setup, meas, -2, -2), 28, 0},
      {"count too large for the file", layout(kInfoText, setup, meas, 0x7FFF, 0x7FFF), 28, 0},
      {"area offset past the end",
       layout(kInfoText, setup, meas, 1, 4, [](HeaderFields& h) { h.meas_info_offset = 0x40000000; }), 28, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(c.file);
    // layout() computes the checksum after the hostile fields are set, so every file passes the
    // header test and the bounds checks behind it are what is exercised.
    ASSERT_EQ(valid_qwfile(&f, kId, 0), 15);
    EXPECT_EQ(get_body(&f, nullptr), c.setup_size);
    // Buffers of the size the reader asks for: ASan sees any write past them.
    for (auto reader : {get_body, get_bin_body}) {
      const int32_t size = reader(&f, nullptr);
      std::vector<char> buf(static_cast<size_t>(size));
      const int32_t r = reader(&f, buf.data());
      // A delivered result counts the strings plus 1, so it may exceed the size query by one.
      EXPECT_LE(r, size + 1);
    }
    int16_t no = 0, len = 0;
    EXPECT_EQ(get_measure_info(&f, nullptr, &no, &len), c.meas_size);
    // A buffer is only sized and read when the area has bytes.
    if (c.meas_size > 0) {
      std::vector<char> buf(static_cast<size_t>(c.meas_size));
      EXPECT_EQ(get_measure_info(&f, buf.data(), nullptr, nullptr), c.meas_size);
    }
  }
}

TEST_F(QwFile, NegativeInfoLengthGivesBoundZero) {
  // The header test still passes with a negative info_length, but get_info then reports 0 and
  // delivers 0.
  open(layout(kInfoText, bytes_of(kSetupText), {}, 0, 0, [](HeaderFields& h) { h.info_length = -5; }));
  EXPECT_EQ(valid_qwfile(&f, kId, 0), 15);
  EXPECT_EQ(get_info(&f, nullptr, kId), 0);
  char buf[64];
  EXPECT_EQ(get_info(&f, buf, kId), 0);
}

TEST_F(QwFile, IdentificationItemsAndTheirLabels) {
  const std::string p = create();
  // An item of 1500 characters and an identifier of 202 bytes are both written whole.
  const std::string long_value(1500, 'v');
  const std::string long_id = "\x04" + std::string(200, 'I') + "\x04";
  const std::string info =
      ms({"TITLE : first", "NOTE : free text", "no colon", "CONTENTS : c", "TITLE : again", "DATE : " + long_value});
  ASSERT_EQ(put_info(&f, long_id.c_str(), 0, info.c_str()), 0);
  ASSERT_EQ(unlink_qwfile(&f), 0);
  const Bytes all = read_bytes(p);
  // The sections start right after the 42-byte header.
  const std::string text(all.begin() + 42, all.end());
  EXPECT_EQ(text, "*IDENTIFICATION\r\n  ID        : " + long_id +
                      "\r\n"
                      "  Title     : first\r\n"
                      "  NOTE : free text\r\n"
                      "  no colon\r\n"
                      "  Contents  : c\r\n"
                      "              TITLE : again\r\n"
                      "              DATE : " +
                      long_value + "\r\n*END\r\n\r\n");
  // The long identifier's ID line is passed over when read back.
  ASSERT_EQ(open_qwfile(&f, p.c_str(), nullptr), 1);
  // The size query gives the length of the whole section text, longer than the strings delivered
  // from it.
  const int32_t size = get_info(&f, nullptr, long_id.c_str());
  EXPECT_EQ(size, static_cast<int32_t>(text.size()));
  std::vector<char> buf(static_cast<size_t>(size));
  const int32_t r = get_info(&f, buf.data(), long_id.c_str());
  const auto lines = strings_of(buf.data(), r);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Title : first");
  // Continuation lines come back as the item that was written, compressed but without label
  // handling: the fifth string is "TITLE : again".
  EXPECT_EQ(lines[4], "TITLE : again");
  // With search_only() as the buffer, get_info delivers nothing and returns 0.
  EXPECT_EQ(get_info(&f, search_only(), long_id.c_str()), 0);
}

TEST_F(QwFile, EmptySetupWritesOneBlankLineAndReadsBackAsNothing) {
  const std::string p = create();
  ASSERT_EQ(put_info(&f, kId, 0, ms({}).c_str()), 0);
  // The caller's buffer ends with the NUL that says there is no binary part:
  // nothing past it is looked at.
  char* body = static_cast<char*>(std::malloc(3));
  body[0] = body[1] = body[2] = '\0';
  ASSERT_EQ(put_body(&f, body), 0);
  std::free(body);
  ASSERT_EQ(unlink_qwfile(&f), 0);
  const Bytes all = read_bytes(p);
  // "*SETUP\r\n" is 8 bytes, the blank line "  \r\n" is 4, "*END\r\n" is 6 and the closing "\r\n"
  // is 2: 20 bytes.
  const std::string tail(all.end() - 20, all.end());
  EXPECT_EQ(tail, "*SETUP\r\n  \r\n*END\r\n\r\n");
  ASSERT_EQ(open_qwfile(&f, p.c_str(), nullptr), 1);
  EXPECT_EQ(get_body(&f, nullptr), 20);
  char buf[20];
  // The size query counts the 20 bytes, but the only line is blank, so no string is delivered.
  EXPECT_EQ(get_body(&f, buf), 0);
}

TEST_F(QwFile, LongSetupLinesArriveWholeUpTo382Characters) {
  create();
  // Lines in the file are "  " and the item: 382 and 383 characters.
  const std::string a380(380, 'a'), b381(381, 'b');
  // A null item list writes an identification section with nothing but the ID line.
  ASSERT_EQ(put_info(&f, kId, 0, nullptr), 0);
  ASSERT_EQ(put_body(&f, ms({a380, b381}).c_str()), 0);
  // Closing keeps the path, so section() reads the setup back from the file.
  close_file(&f);
  int32_t r = 0;
  // The 383-character line arrives in two parts: its first 382 characters (the indent and 380 b's)
  // and then the last b.
  EXPECT_EQ(section(get_body, &r), (std::vector<std::string>{a380, std::string(380, 'b'), "b"}));
}

TEST_F(QwFile, BinarySetupSectionRoundTrip) {
  const std::string p = create();
  ASSERT_EQ(put_info(&f, kId, 0, nullptr), 0);
  // A 4-byte little-endian length of 5, followed by the 5 bytes, one of them a NUL.
  std::string body = std::string("\x05\x00\x00\x00", 4) + std::string("ab\0cd", 5);
  ASSERT_EQ(put_bin_body(&f, body.c_str()), 0);
  close_file(&f);
  // 8 bytes for "*SETUP_" and its NUL, the 5 bytes, and 5 for "*END" and its NUL: 18.
  EXPECT_EQ(uint16_t{f.header->setup_length}, 18);
  const int32_t size = get_bin_body(&f, nullptr);
  ASSERT_EQ(size, 18);
  std::vector<char> buf(18);
  // get_bin_body delivers the section bytes exactly as written, markers included, with no count of
  // 1 added.
  EXPECT_EQ(get_bin_body(&f, buf.data()), 18);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string("*SETUP_\0ab\0cd*END\0", 18));
}

TEST_F(QwFile, BinaryParameterPartBehindTheSetupLines) {
  create();
  ASSERT_EQ(put_info(&f, kId, 0, nullptr), 0);
  // 14-byte parameter header (7, 8, 9, 10) and two more bytes.
  const std::string params = std::string("\x07\0\0\0\x08\0\0\0\x09\0\0\0\x0A\0", 14) + "zz";
  // The length word is 16, the 14 header bytes and the two z's.
  const std::string bin = std::string("BIN_PARA_BEGIN:\0", 16) + std::string("\x10\0\0\0", 4) + params;
  const std::string body = ms({"A = 1"}) + bin;
  ASSERT_EQ(put_body(&f, body.c_str()), 0);
  close_file(&f);
  // "*SETUP\r\n" 8, "  A = 1\r\n" 9, "*END\r\n\r\n" 8, then the tag 16, length 4 and parameters 16
  // bytes, and a final "\r\n" 2 and "*END\r\n\r\n" 8.
  EXPECT_EQ(uint16_t{f.header->setup_length}, 8 + 9 + 8 + 16 + 4 + 16 + 2 + 8);
  // Preset to -1 so the test can tell that get_body set the value itself.
  bin_para_found = -1;
  const int32_t size = get_body(&f, nullptr);
  std::vector<char> buf(static_cast<size_t>(size));
  const int32_t r = get_body(&f, buf.data());
  const std::string raw = bin + "\r\n*END\r\n\r\n";
  // 6 for "A = 1" and its NUL, then the raw part with its closing lines, and 1.
  EXPECT_EQ(r, static_cast<int32_t>(6 + raw.size() + 1));
  EXPECT_EQ(std::string(buf.data(), 6), std::string("A = 1\0", 6));
  EXPECT_EQ(std::string(buf.data() + 6, raw.size()), raw);
  // The first parameter word, 7, ends up in bin_para_found, and the second and fourth words are
  // kept in QWbin_hdr.
  EXPECT_EQ(bin_para_found, 7);
  EXPECT_EQ(QWbin_hdr.value2, 8);
  EXPECT_EQ(QWbin_hdr.value4, 10);
  // Reading the setup again without a binary part clears both.
  EXPECT_EQ(get_body(&f, search_only()), 0);
  EXPECT_EQ(bin_para_found, 0);
  EXPECT_EQ(QWbin_hdr.value2, 0);
}

TEST_F(QwFile, ATagWithoutRoomForItsParameterHeaderIsNotTaken) {
  // The raw part ends 10 bytes behind the tag: the 34 bytes of tag, length and
  // parameter header do not fit.
  const std::string raw = std::string("BIN_PARA_BEGIN:\0", 16) + std::string("\x0E\0\0\0\x07\0", 6) + "\r\n";
  const std::string setup = "*SETUP\r\n  A = 1\r\n*END\r\n\r\n" + raw;
  open(layout(kInfoText, bytes_of(setup)));
  const int32_t size = get_body(&f, nullptr);
  std::vector<char> buf(static_cast<size_t>(size));
  // The raw part is still delivered behind the text lines; only the parameter header is not taken
  // from it.
  EXPECT_EQ(get_body(&f, buf.data()), static_cast<int32_t>(6 + raw.size() + 1));
  EXPECT_EQ(bin_para_found, 0);
}

TEST_F(QwFile, SectionsLongerThanTheirLengthFieldAreRefusedWritingNothing) {
  const std::string p = create();
  ASSERT_EQ(put_info(&f, kId, 0, ms({"TITLE : t"}).c_str()), 0);
  // Size and setup offset are kept here to show that the refused puts below write nothing.
  const int64_t size = size_file(&f);
  const uint16_t setup_offset = static_cast<uint16_t>(f.header->setup_offset);

  // 13 bytes of markers ("*SETUP_" with its NUL and "*END" with its NUL) are added to the data:
  // 65524 + 13 = 65537, but 65522 + 13 = 65535.
  std::string big_bin = std::string("\xF4\xFF\x00\x00", 4) + std::string(0xFFF4, 'x');  // 65524 + 13 > 65535
  EXPECT_EQ(put_bin_body(&f, big_bin.c_str()), -1);
  std::string fits_bin = std::string("\xF2\xFF\x00\x00", 4) + std::string(0xFFF2, 'x');  // exactly 65535
  const std::string big_line(70000, 'y');
  EXPECT_EQ(put_body(&f, ms({big_line}).c_str()), -1);
  // The 40000-byte identification would not fit a length that HeaderFields models as int16_t, up
  // to 32767.
  EXPECT_EQ(put_info(&f, kId, 0, ms({std::string(40000, 'i')}).c_str()), -1);
  EXPECT_EQ(size_file(&f), size);
  EXPECT_EQ(int32_t{f.header->setup_offset}, setup_offset);
  // After the refusals, a section of exactly 65535 bytes is still accepted.
  EXPECT_EQ(put_bin_body(&f, fits_bin.c_str()), 0);
  EXPECT_EQ(uint16_t{f.header->setup_length}, 0xFFFF);
}

TEST_F(QwFile, FailedWritesMakeThePutFail) {
  create();
  {
    // The limit ends with the scope, so the next put_info writes without it.
    FileSizeLimit limit(100);
    EXPECT_EQ(put_info(&f, kId, 0, ms({"TITLE : " + std::string(200, 't')}).c_str()), -1);
  }
  ASSERT_EQ(put_info(&f, kId, 0, nullptr), 0);
  {
    FileSizeLimit limit(static_cast<rlim_t>(size_file(&f)) + 10);
    EXPECT_EQ(put_body(&f, ms({"A = 1", "B = 2", "C = 3"}).c_str()), -1);
    // put_measure_info reports its failed write as 0, not -1.
    EXPECT_EQ(put_measure_info(&f, std::string(64, 'm').data(), 8, 8, 0), 0);
  }
}

TEST_F(QwFile, MeasurementInformationArea) {
  create();
  // Needs a header that put_info wrote.
  EXPECT_EQ(put_measure_info(&f, "abcd", 1, 4, 0), 0);
  ASSERT_EQ(put_info(&f, kId, 0, nullptr), 0);
  ASSERT_EQ(put_body(&f, ms({"X"}).c_str()), 0);
  // A negative record count and length also give 0.
  EXPECT_EQ(put_measure_info(&f, "abcd", -1, -4, 0), 0);
  EXPECT_EQ(put_measure_info(&f, "abcdefgh", 2, 4, 4096), 8);
  // The first block now starts right behind the 8-byte area.
  EXPECT_EQ(f.header->first_block_offset - f.header->meas_info_offset, 8);
  EXPECT_EQ(uint32_t{f.header->data_block_length}, 4096u);
  close_file(&f);
  char buf[8];
  EXPECT_EQ(get_measure_info(&f, buf, nullptr, nullptr), 8);
  EXPECT_EQ(std::string(buf, 8), "abcdefgh");
  // A buffer of 7 bytes cannot hold the 8-byte area, so nothing is delivered and the result is 0.
  EXPECT_EQ(get_measure_info_n(&f, buf, 7, nullptr, nullptr), 0);
}

// ---- sections and area in front of blocks ----------------------------------

// One change tried on a written file of three blocks, through the writing
// object reopened (as a program that completes the area at the end does).
struct FrontChange {
  const char* what;
  // Runs against the writing object after reopen_file; its return is compared with result.
  std::function<int32_t(_file_class*)> change;
  int32_t result;
  // When false, the file and the header record must come out unchanged byte for byte.
  bool taken;
  const char* meas_after;  // the area a reader finds afterwards
  const char* setup_after;
};

// Gives gtest the case's description instead of a dump of its bytes.
void PrintTo(const FrontChange& c, std::ostream* os) { *os << c.what; }

// Adds the parameter interface to the fixture, so every change runs on a fresh record and scratch
// directory.
class QwFileWithBlocks : public QwFile, public ::testing::WithParamInterface<FrontChange> {};

TEST_P(QwFileWithBlocks, NothingInFrontOfTheBlocksMovesOrTheyAreLost) {
  const FrontChange& c = GetParam();
  const std::string p = create();
  ASSERT_EQ(put_info(&f, kId, 0, ms({"TITLE : t"}).c_str()), 0);
  ASSERT_EQ(put_body(&f, ms({"GAIN = 2"}).c_str()), 0);
  // Block length 64 matches the 64-byte payloads below, and the area sits in front of the first
  // block.
  ASSERT_EQ(put_measure_info(&f, "abcdefgh", 2, 4, 64), 8);
  std::vector<Bytes> payloads;
  for (int i = 1; i <= 3; ++i) {
    payloads.emplace_back(64, static_cast<uint8_t>(0x30 + i));
    ASSERT_GT(put_data_block(&f, i, 2, 0, payloads.back().data()), 0);
  }
  const Bytes before = read_bytes(p);
  uint8_t record_before[kHeaderSize];
  // The record as encoded before the change, to compare with it afterwards.
  encode_header(*f.header, record_before);

  // Reopening leaves the file position where the earlier writes ended, not at any section.
  ASSERT_GE(reopen_file(&f), 0);
  EXPECT_EQ(c.change(&f), c.result);
  close_file(&f);
  // Only refused changes are checked for leaving everything as it was; taken ones are checked
  // through the reader below.
  if (!c.taken) {
    EXPECT_EQ(read_bytes(p), before);
    uint8_t record_after[kHeaderSize];
    encode_header(*f.header, record_after);
    EXPECT_EQ(Bytes(record_after, record_after + kHeaderSize), Bytes(record_before, record_before + kHeaderSize));
  }

  // A program that did not write the file finds every block and the area.
  _file_class r{};
  create_empty_file(&r);
  ASSERT_EQ(open_qwfile(&r, p.c_str(), nullptr), 1);
  ASSERT_EQ(valid_qwfile(&r, kId, 0), 15);
  int total = 0;
  uint32_t data_block_length = 0;
  int warning = 0;
  // get_data_info reports 1 and a total of 3 blocks.
  EXPECT_EQ(get_data_info(&r, &total, &data_block_length, nullptr, &warning), 1);
  EXPECT_EQ(total, 3);
  for (int i = 1; i <= 3; ++i) {
    std::vector<uint8_t> buf(256, 0);
    uint16_t type = 0;
    int16_t meas_info_no = -1;
    EXPECT_GT(get_data_block(&r, i, 0, &type, &meas_info_no, buf.data()), 0) << "block " << i;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 64), payloads[static_cast<size_t>(i - 1)]) << "block " << i;
  }
  char meas[8] = {};
  EXPECT_EQ(get_measure_info_n(&r, meas, sizeof meas, nullptr, nullptr), 8);
  EXPECT_EQ(std::string(meas, 8), c.meas_after);
  std::vector<char> body(64, 0);
  EXPECT_GT(get_body(&r, body.data()), 0);
  EXPECT_STREQ(body.data(), c.setup_after);
  unlink_qwfile(&r);
}

// Puts the position at the setup offset before rewriting the section there; -2 keeps a failed seek
// apart from put_body's own -1.
int32_t at_setup(_file_class* f, const std::string& body) {
  if (seek_file(f, f->header->setup_offset, rt::kFromStart) != f->header->setup_offset) return -2;
  return put_body(f, body.c_str());
}

// Only three changes are taken: an area rewritten at its own size, a raised block length, and a
// setup rewritten in place at its old length; anything that would move or grow a section, or
// shrink the area, is refused.
INSTANTIATE_TEST_SUITE_P(
    Changes, QwFileWithBlocks,
    ::testing::Values(
        FrontChange{"area of half its size", [](_file_class* f) { return put_measure_info(f, "ABCD", 1, 4, 64); }, 0,
                    false, "abcdefgh", "GAIN = 2"},
        FrontChange{"area of twice its size",
                    [](_file_class* f) { return put_measure_info(f, "ABCDEFGHIJKLMNOP", 4, 4, 64); }, 0, false,
                    "abcdefgh", "GAIN = 2"},
        FrontChange{"area of its size without its bytes",
                    [](_file_class* f) { return put_measure_info(f, nullptr, 2, 4, 64); }, 0, false, "abcdefgh",
                    "GAIN = 2"},
        FrontChange{"block length lowered", [](_file_class* f) { return put_measure_info(f, "ABCDEFGH", 2, 4, 32); },
                    0, false, "abcdefgh", "GAIN = 2"},
        FrontChange{"identification again",
                    [](_file_class* f) { return put_info(f, kId, 0, ms({"TITLE : t"}).c_str()); }, -1, false,
                    "abcdefgh", "GAIN = 2"},
        FrontChange{"setup where reopening leaves the position",
                    [](_file_class* f) { return put_body(f, ms({"GAIN = 3"}).c_str()); }, -1, false, "abcdefgh",
                    "GAIN = 2"},
        FrontChange{"setup in place, longer", [](_file_class* f) { return at_setup(f, ms({"GAIN = 22"})); }, -1,
                    false, "abcdefgh", "GAIN = 2"},
        FrontChange{"binary setup in place, shorter",
                    [](_file_class* f) {
                      // Any negative position counts as a failed seek here, not only a position
                      // other than the setup offset.
                      if (seek_file(f, f->header->setup_offset, rt::kFromStart) < 0) return -2;
                      return put_bin_body(f, std::string("\x02\0\0\0xy", 6).c_str());
                    },
                    -1, false, "abcdefgh", "GAIN = 2"},
        FrontChange{"area of its size, new bytes",
                    [](_file_class* f) { return put_measure_info(f, "ABCDEFGH", 4, 2, 64); }, 8, true, "ABCDEFGH",
                    "GAIN = 2"},
        FrontChange{"block length raised", [](_file_class* f) { return put_measure_info(f, "ABCDEFGH", 2, 4, 128); },
                    8, true, "ABCDEFGH", "GAIN = 2"},
        FrontChange{"setup in place, same length", [](_file_class* f) { return at_setup(f, ms({"GAIN = 3"})); }, 0,
                    true, "abcdefgh", "GAIN = 3"}),
    ByRow());

// The record an object keeps from a file of blocks does not hold back the
// sections of a file it creates afresh.
TEST_F(QwFile, ARecordLeftFromAFileOfBlocksDoesNotHoldBackANewFile) {
  create("old.qdf");
  ASSERT_EQ(put_info(&f, kId, 0, ms({"TITLE : old"}).c_str()), 0);
  ASSERT_EQ(put_body(&f, ms({"GAIN = 2"}).c_str()), 0);
  ASSERT_EQ(put_measure_info(&f, "abcdefgh", 2, 4, 16), 8);
  ASSERT_GT(put_data_block(&f, 1, 2, 0, std::string(16, 'd').data()), 0);
  // close_and_free leaves the header record in place, with the old file's block count still set.
  ASSERT_EQ(close_and_free(&f), 0);
  ASSERT_NE(f.header, nullptr);
  ASSERT_NE(f.header->block_count, 0);
  // The record still carries the old header when the new file is created on it.
  const std::string p = create("new.qdf");
  EXPECT_EQ(put_info(&f, kId, 0, ms({"TITLE : new"}).c_str()), 0);
  EXPECT_EQ(put_body(&f, ms({"GAIN = 3", "MODE = 1"}).c_str()), 0);
  EXPECT_EQ(put_measure_info(&f, "ABCD", 1, 4, 32), 4);
  close_file(&f);
  std::vector<char> body(64, 0);
  EXPECT_GT(get_body(&f, body.data()), 0);
  // The new setup is read back, so the old file's block count held none of the new sections back.
  EXPECT_STREQ(body.data(), "GAIN = 3");
}

TEST_F(QwFile, OlderFilesWithoutChecksumAreIdentifiedByTheirLastWord) {
  // A 26-byte older header whose first word reads back as revision 0x000A.
  Bytes head(26, 0);
  head[0] = 0x0A;
  const std::string text = "*IDENTIFICATION\r\n  ID : \x04KEP Setup File\x04\r\n";
  Bytes file = head;
  file.insert(file.end(), text.begin(), text.end());
  open(file);
  EXPECT_EQ(valid_kep_file(&f, "\x04KEP Setup File\x04"), 1);
  EXPECT_EQ(uint16_t{f.header->revision}, 0x000A);
  // The identifier must end the ID line; a prefix of it does not match.
  EXPECT_EQ(valid_kep_file(&f, "\x04KEP Setup"), 0);  // not at the end of the line
  EXPECT_EQ(valid_kep_file(&f, nullptr), 0);
  // A 10-byte file is too short for the older header and gives 0.
  open(Bytes(10, 0));
  EXPECT_EQ(valid_kep_file(&f, "\x04KEP Setup File\x04"), 0);
  EXPECT_EQ(state_file(&f), kClosed);
}

TEST_F(QwFile, ValidatorsRestoreTheStateTheyFound) {
  const std::string p = file_with(layout(kInfoText, bytes_of(kSetupText)));
  ASSERT_EQ(open_qwfile(&f, p.c_str(), nullptr), 1);
  EXPECT_EQ(state_file(&f), kClosed);
  // Reopened, so the validator and reader below start from an open record.
  ASSERT_GE(reopen_file(&f), 0);
  EXPECT_EQ(valid_qwfile(&f, kId, 0), 15);
  EXPECT_EQ(get_body(&f, nullptr), static_cast<int32_t>(kSetupText.size()));
  // They leave it open as they found it.
  EXPECT_EQ(state_file(&f), kOpen);
  unlink_qwfile(&f);
  // unlink_qwfile frees the header record, so the calls that follow find no file at all.
  EXPECT_EQ(f.header, nullptr);
  EXPECT_EQ(state_file(&f), kNoFile);
  EXPECT_EQ(valid_qwfile(&f, kId, 0), 0);
  EXPECT_EQ(get_body(&f, nullptr), 0);
  // A second unlink on the emptied record also returns 0.
  EXPECT_EQ(unlink_qwfile(&f), 0);
}

TEST_F(QwFile, PathsWithAnExtensionOfTheirOwn) {
  const std::string base = dir / "run1.tmp";
  write_bytes((dir / "run1.qdf"), layout(kInfoText, bytes_of(kSetupText)));
  // The given extension replaces the path's own, so run1.tmp opens run1.qdf.
  ASSERT_EQ(open_qwfile(&f, base.c_str(), ".qdf"), 1);
  EXPECT_EQ(std::string(f.fname), (dir / "run1.qdf"));
  unlink_qwfile(&f);

  // A directory part of 257 characters would be cut to 255 by the split:
  // refused, and the file the cut path names is not created or truncated.
  const std::string dir_part = dir / "";
  // a_dir + b_name is 256 characters, so the directory part, with its slash, is 257, and "x" is
  // the file name.
  const std::string a_dir = dir_part + std::string(200, 'a') + "/";
  const std::string b_name(257 - a_dir.size() - 1, 'b');
  ASSERT_TRUE(std::filesystem::create_directories(a_dir + b_name));
  const std::string named = a_dir + b_name + "/x";
  ASSERT_EQ(named.size(), 258u);
  // The path a cut to 255 characters would give, once the new extension is added.
  const std::string cut_victim = a_dir + b_name.substr(1) + "x.set";
  write_bytes(cut_victim, bytes_of("keep"));
  EXPECT_EQ(create_qwfile(&f, named.c_str(), ".set"), -1);
  EXPECT_EQ(error_file(&f), QWFILE_OPEN);
  EXPECT_EQ(open_qwfile(&f, named.c_str(), ".set"), -1);
  EXPECT_EQ(read_bytes(cut_victim), bytes_of("keep"));
  // A path that does not fit with the new extension.
  const std::string near(259 - dir_part.size() - 2, 'm');
  EXPECT_EQ(create_qwfile(&f, (dir_part + near + ".x").c_str(), ".qdfx"), -1);
  EXPECT_EQ(error_file(&f), QWFILE_OPEN);
  // A path of over 300 characters is refused.
  EXPECT_EQ(open_qwfile(&f, (dir_part + std::string(300, 'p')).c_str(), nullptr), -1);
  EXPECT_EQ(open_qwfile(&f, (dir / "absent.qdf").c_str(), nullptr), -1);
  EXPECT_EQ(error_file(&f), QWFILE_OPEN);
}

// Whitespace runs become one space, a ';' starts a comment that runs to the end, both ends are
// trimmed, and the new length is returned; the last case shows a 600-space run collapsed inside a
// string of 1201 characters.
TEST(QwStrings, Compress) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"; only a comment", ""},
      {"  Title     : Run 1  ; note", "Title : Run 1"},
      {"\ta\r\n\fb\t", "a b"},
      {"x" + std::string(600, ' ') + "y" + std::string(600, 'z'), "x y" + std::string(600, 'z')},
  };
  for (const auto& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(qw_strcompress(s.data()), static_cast<int>(c.out.size())) << c.in;
    EXPECT_EQ(std::string(s.c_str()), c.out);
  }
}

// The list ends at the first empty item after the first, a leading empty item is kept, and offs is
// the index of the NUL that ends the list: 5 for "a", "bc", 1 for a lone empty item, and 2 when
// the list closes after "a".
TEST(QwStrings, ConvertMultiStrings) {
  struct Case {
    std::string in;
    std::vector<std::string> items;
    int offs;
  } cases[] = {
      {std::string("a\0bc\0\0", 6), {"a", "bc"}, 5},
      {std::string("\0\0", 2), {""}, 1},
      {std::string("a\0\0b\0\0", 6), {"a"}, 2},
  };
  for (const auto& c : cases) {
    int offs = -1;
    char** list = qw_strconvert_ext(c.in.data(), &offs);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> got;
    for (char** it = list; *it != nullptr; ++it) got.emplace_back(*it);
    EXPECT_EQ(got, c.items);
    EXPECT_EQ(offs, c.offs);
    // The list is freed through qw_strfree.
    qw_strfree(list);
  }
  // A run that is not closed inside the given bytes.
  const char open_run[4] = {'a', '\0', 'b', '\0'};
  // No empty item closes the list inside these 4 bytes, so nothing is returned.
  EXPECT_EQ(qw_strconvert_n(open_run, sizeof open_run, nullptr), nullptr);
  EXPECT_EQ(qw_strconvert(nullptr), nullptr);
}

TEST(QwHeader, ChecksumOfARecord) {
  _qwfile_header h{};
  h.revision = 0x105F;
  h.info_offset = 42;
  h.valid_marker = 0x5555;
  // prepare_hdr_chksum sets the checksum so that the 21 encoded little-endian words sum to 0x55AA,
  // as the loop below recomputes.
  prepare_hdr_chksum(&h);
  uint8_t image[42];
  encode_header(h, image);
  uint32_t sum = 0;
  for (int i = 0; i < 42; i += 2) sum += image[i] | (image[i + 1] << 8);
  EXPECT_EQ(sum & 0xFFFF, 0x55AAu);
  EXPECT_TRUE(header_image_valid(image));
  // Flipping a single bit in a field breaks the sum.
  image[5] ^= 1;
  EXPECT_FALSE(header_image_valid(image));
  const _qwfile_header back = decode_header(image);
  EXPECT_EQ(uint16_t{back.revision}, 0x105F);
  EXPECT_EQ(uint16_t{back.checksum}, uint16_t{h.checksum});
}

TEST(QwHeader, BlockHeaderCodec) {
  const uint8_t bytes[22] = {0x01, 0x02, 0x10, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x80, 0x03,
                             0x00, 0x07, 0x00, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
  // The 22 little-endian bytes hold, in order, a 16-bit short block number, the data offset and
  // the next block offset (32 bits each), the block type and the area record number (16 bits
  // each), and the block number and the block length (32 bits each).
  const _data_block_header h = decode_block_header(bytes);
  // Packed fields are copied out before comparing (no reference binds to them).
  EXPECT_EQ(uint16_t{h.short_block_no}, 0x0201);
  EXPECT_EQ(int32_t{h.data_offset}, 0x10);
  // next_block_offset is signed, so bytes with the top bit set decode as a negative value.
  EXPECT_EQ(int32_t{h.next_block_offset}, static_cast<int32_t>(0x80000020u));
  EXPECT_EQ(uint16_t{h.block_type}, 3);
  EXPECT_EQ(uint16_t{h.meas_info_no}, 7);
  EXPECT_EQ(uint32_t{h.block_no}, 0x12345678u);
  EXPECT_EQ(uint32_t{h.block_length}, 0xFFFFFFFFu);
  uint8_t out[22];
  encode_block_header(h, out);
  // Encoding the decoded fields gives back the original bytes.
  EXPECT_EQ(std::memcmp(out, bytes, 22), 0);
}

}  // namespace

namespace {

// Runs every reader over a file and checks only that results stay inside the
// buffers they were sized for (ASan and UBSan watch the rest).
void read_everything(_file_class* f) {
  // Any result from 0 to 15 is accepted; only the range is checked.
  const int v = valid_qwfile(f, kId, 1);
  EXPECT_GE(v, 0);
  EXPECT_LE(v, 15);
  uint16_t bin = 0;
  valid_qwfile_ext(f, kDllDataFileId, &bin);
  valid_kep_file(f, kId);
  for (auto reader : {info_reader, get_body, get_bin_body}) {
    const int32_t size = reader(f, nullptr);
    ASSERT_GE(size, 0);
    // No section size can exceed 0xFFFF, the largest 16-bit setup length.
    ASSERT_LE(size, 0xFFFF);
    std::vector<char> buf(static_cast<size_t>(size));
    EXPECT_LE(reader(f, buf.data()), size + 1);
  }
  int16_t no = 0, len = 0;
  const int32_t n = get_measure_info(f, nullptr, &no, &len);
  ASSERT_GE(n, 0);
  std::vector<char> area(static_cast<size_t>(n));
  // The area is read into a buffer of exactly the size the query gave.
  EXPECT_EQ(get_measure_info(f, area.data(), nullptr, nullptr), n);
}

Bytes sample_file() {
  // The 14 parameter bytes are all 0x11, so every parameter word holds the same value.
  const std::string bin = std::string("BIN_PARA_BEGIN:\0", 16) + std::string("\x0E\0\0\0", 4) + std::string(14, '\x11');
  const std::string setup = "*SETUP\r\n  A = 1\r\n*END\r\n\r\n" + bin + "\r\n*END\r\n\r\n";
  // The area holds 3 records of 4 bytes in 12 bytes of 0x22.
  return layout(kInfoText, bytes_of(setup), Bytes(12, 0x22), 3, 4);
}

TEST_F(QwFile, EveryTruncationOfAFileIsReadSafely) {
  const Bytes whole = sample_file();
  // Every prefix length from an empty file up to the whole file is read.
  for (size_t n = 0; n <= whole.size(); ++n) {
    SCOPED_TRACE(n);
    open(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)));
    read_everything(&f);
  }
}

TEST_F(QwFile, HostileHeaderValuesWithAGoodChecksumAreReadSafely) {
  const Bytes whole = sample_file();
  const uint8_t values[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
  // Only the 40 field bytes are changed; bytes 40 and 41 hold the checksum, which is recomputed
  // below.
  for (size_t pos = 0; pos < 40; ++pos) {
    for (uint8_t v : values) {
      SCOPED_TRACE(::testing::Message() << "byte " << pos << " = " << int{v});
      Bytes file = whole;
      file[pos] = v;
      // Fix the checksum so the hostile value gets past the header test.
      uint32_t sum = 0;
      for (size_t i = 0; i < 40; i += 2) sum += file[i] | (file[i + 1] << 8);
      // The same rule as image(): all 21 words must sum to 0x55AA.
      const uint16_t check = static_cast<uint16_t>(0x55AA - sum);
      file[40] = static_cast<uint8_t>(check);
      file[41] = static_cast<uint8_t>(check >> 8);
      open(file);
      read_everything(&f);
    }
  }
}

TEST_F(QwFile, HostileSectionBytesAreReadSafely) {
  const Bytes whole = sample_file();
  const uint8_t values[] = {0x00, '\r', '\n', ';', ' ', 'B'};
  // Only bytes behind the 42-byte header are changed, so the header test still passes.
  for (size_t pos = 42; pos < whole.size(); ++pos) {
    for (uint8_t v : values) {
      SCOPED_TRACE(::testing::Message() << "byte " << pos << " = " << int{v});
      Bytes file = whole;
      file[pos] = v;
      open(file);
      read_everything(&f);
    }
  }
}

}  // namespace
