// Data blocks: appended to files and memory images, found and read back,
// compressed, listed; the hooks; and hostile chains, lengths and archives.
#include "datafile/blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include "datafile/file.h"
#include "datafile/qw_file.h"
#include "datafile/qw_zip.h"
#include "datafile/runtime_file.h"
#include "datafile/zip_kit.h"
#include "tests/datafile/test_files.h"

using namespace datafile;
using namespace datafile_test;

namespace {

// Identifier handed to put_info when a file is made and to every valid_qwfile check, so a reopened
// file passes only if it carries the same bytes.
const char kId[] = "\x04MRZ Data\x04";
// Fill value for the bytes behind a payload in read buffers; if those bytes still hold it after a
// read, the reader wrote nothing past the length the caller sized for.
constexpr uint8_t kGuard = 0xEE;

// Seeded mt19937, so one seed gives the same bytes on every run; each byte is the low 8 bits of
// one draw. Such data does not shrink, so a long block of it asked to be compressed is stored
// plain.
Bytes random_bytes(size_t n, unsigned seed = 7) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(gen());
  return b;
}

// Highly repetitive data that deflate shrinks well; salt shifts the pattern so two buffers with
// different salts differ.
Bytes compressible(size_t n, int salt = 0) {
  Bytes b(n);
  // Each byte is a character of the ten-character pattern raised by (i / 8192 + salt) % 5.
  // Example: i = 8192, salt 0 gives index 2, 'a', plus 1, so 'b'. The pattern therefore changes
  // every 8 KiB.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>("scan line "[i % 10] + (i / 8192 + salt) % 5);
  return b;
}

// Little-endian read; the top byte is widened to uint32_t before the shift by 24, so a byte of
// 0x80 or more does not shift into the sign bit of int.
uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
// Writes the low 16 bits little-endian; any higher bits of v are dropped.
void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Low half at at, high half at at + 2, so the result is a little-endian 32-bit field.
void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
// Header checksum, computed here independently of the library.
void fix_checksum(Bytes& b) {
  // Adds the twenty little-endian 16-bit words in bytes 0 to 39 and stores at byte 40 the value
  // that brings the 16-bit sum up to 0x55AA. Example: a sum of 0x1234 stores 0x4376. Every test
  // that edits header bytes calls this afterwards; otherwise valid_qwfile refuses the header, as
  // the flipped byte 40 in RefusedHeadersAndArguments shows.
  uint32_t sum = 0;
  for (size_t i = 0; i < 40; i += 2) sum += b[i] | (b[i + 1] << 8);
  put16(b, 40, (0x55AA - sum) & 0xFFFF);
}

// Block header field offsets.
constexpr size_t kShortNo = 0, kDataOffset = 2, kNextOffset = 6, kType = 10, kBlockNo = 14, kBlockLength = 18;
// File header field offsets.
constexpr size_t kRevision = 0, kBlockCount = 18, kDataBlockLength = 20, kLongCount = 34, kExtLength = 38;

// The hooks, abort flags and progress fractions are globals of the library that outlive a test, so
// SetUp and TearDown both clear them.
void reset_hooks() {
  save_abort = 0;
  load_abort = 0;
  update_zip_progress = nullptr;
  update_load_progress = nullptr;
  ZipPartDone = 0;
  LoadPartDone = 0;
}

// Progress seen by the hooks, and aborts they raise.
std::vector<double> g_seen;
// SIZE_MAX means the hooks never raise an abort; a value n raises it on the nth recorded call.
size_t g_abort_after = SIZE_MAX;
// Records the compression fraction and raises save_abort once g_abort_after values are recorded.
// Example: with 5, the fifth call records its value and then sets the flag.
void zip_hook() {
  g_seen.push_back(ZipPartDone);
  if (g_seen.size() >= g_abort_after) save_abort = 1;
}
// Same scheme as zip_hook, for the load fraction and load_abort.
void load_hook() {
  g_seen.push_back(LoadPartDone);
  if (g_seen.size() >= g_abort_after) load_abort = 1;
}

// Every fraction must lie in [0, 1] and none may be below the one before. The ASSERT on emptiness
// ends only this helper, not the calling test.
void expect_rising_fractions(const std::vector<double>& v) {
  ASSERT_FALSE(v.empty());
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_GE(v[i], 0.0);
    EXPECT_LE(v[i], 1.0);
    if (i > 0) {
      EXPECT_GE(v[i], v[i - 1]);
    }
  }
}

// Each test starts from an empty file object with cleared hooks and ends by unlinking it and
// removing any I/O hooks, so a failing test cannot leave a write or read hook in place for the
// next one.
class Blocks : public ::testing::Test {
 protected:
  void SetUp() override {
    create_empty_file(&f);
    reset_hooks();
    g_seen.clear();
    g_abort_after = SIZE_MAX;
  }
  void TearDown() override {
    unlink_qwfile(&f);
    reset_hooks();
    rt::set_io_hooks(nullptr);
  }

  // A data file with its sections and measurement area, ready for blocks;
  // bin_identifier 0x3000 gives extension areas of 12 bytes.
  void make(uint32_t data_block_length, uint16_t bin_identifier = 0x3000, const std::string& name = "b.qdf") {
    // Every file lives in the scratch directory; tests that need more than one file pass their own
    // names.
    path = dir / name;
    ASSERT_EQ(create_qwfile(&f, path.c_str(), nullptr), 1);
    // The embedded NULs make each section end in two zero bytes, which the c_str() pointer passes
    // on.
    const std::string info = std::string("TITLE : blocks") + '\0' + '\0';
    const std::string body = std::string("GAIN = 2") + '\0' + '\0';
    ASSERT_EQ(put_info(&f, kId, bin_identifier, info.c_str()), 0);
    ASSERT_EQ(put_body(&f, body.c_str()), 0);
    const uint8_t meas[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // put_measure_info gives 8, the bytes of meas; it also records data_block_length, the payload
    // size of fixed-size blocks. first is read only after this, once the header knows where blocks
    // begin.
    ASSERT_EQ(put_measure_info(&f, meas, 2, 4, data_block_length), 8);
    first = f.header->first_block_offset;
  }
  // Opens the file afresh, as a reader that did not write it.
  void reopen() {
    // The object is emptied first so that nothing the writer held in memory carries into the read.
    // valid_qwfile gives 15 for every file made here; the revision-10 edits below give 10.
    unlink_qwfile(&f);
    create_empty_file(&f);
    ASSERT_EQ(open_qwfile(&f, path.c_str(), nullptr), 1);
    ASSERT_EQ(valid_qwfile(&f, kId, 0), 15);
  }
  // Replaces the file's bytes and opens it afresh.
  void rewrite(const Bytes& bytes) {
    // Only a positive validity result is required here, so edited files of revision 10 open as
    // well.
    write_bytes(path, bytes);
    unlink_qwfile(&f);
    create_empty_file(&f);
    ASSERT_EQ(open_qwfile(&f, path.c_str(), nullptr), 1);
    ASSERT_GT(valid_qwfile(&f, kId, 0), 0);
  }
  int64_t file_size() const { return static_cast<int64_t>(std::filesystem::file_size(path)); }

  ScratchDir dir;
  _file_class f{};
  std::string path;
  // Offset of the first block header, which the tests use to find and edit header fields.
  int64_t first = 0;
};

// ---- round trips -----------------------------------------------------------

TEST_F(Blocks, AWholeFileOfEveryBlockKindReadsBackIdentical) {
  constexpr uint32_t kLen = 4096;
  make(kLen);
  const Bytes ext_info = bytes_of("extension12b");
  std::vector<Bytes> fixed;
  // Forty fixed-size payloads with distinct seeds, so a block read back under the wrong number
  // would not match.
  for (int i = 0; i < 40; ++i) fixed.push_back(random_bytes(kLen, 100 + i));
  const Bytes packed = compressible(kLen, 3);
  const Bytes noise = random_bytes(kLen, 5);
  const Bytes shorter = random_bytes(1000, 6);

  // Each writer returns the offset just behind the block it wrote, which after the last block must
  // equal the file size.
  int64_t end = 0;
  for (int i = 0; i < 40; ++i)
    ASSERT_GT(end = put_data_block(&f, i, 2, static_cast<int16_t>(i % 2), fixed[i].data()), 0);
  // Twelve bytes of extension info, the length that bin_identifier 0x3000 gives.
  ASSERT_GT(end = put_extended_data_block(&f, 100, 0x21, 1, fixed[0].data(), ext_info.data()), 0);
  ASSERT_GT(end = put_long_data_block(&f, 101, 0x1001, kLen, 0, packed.data()), 0);  // archive
  // Random data does not shrink, so the long writer stores it plain and drops the 0x1000 bit from
  // its type.
  ASSERT_GT(end = put_long_data_block(&f, 102, 0x1001, kLen, 1, noise.data()), 0);   // falls back to plain
  // A long block shorter than data_block_length; the long writer stores type 0x0A as 0x0B, as the
  // mapping table of TypesAreMappedAsEachWriterStoresThem also shows.
  ASSERT_GT(end = put_long_data_block(&f, 103, 0x0A, 1000, 0, shorter.data()), 0);
  EXPECT_EQ(end, file_size());
  // The writer closes the file again after each block.
  EXPECT_EQ(state_file(&f), kClosed);

  reopen();
  // The sections and the measurement area are untouched by the blocks.
  char text[64] = {};
  // 16 is the 14 characters plus the two closing NULs; the title comes back as "Title" although
  // "TITLE" was written. The body gives 8 characters plus 2, that is 10.
  EXPECT_EQ(get_info(&f, text, kId), 16);
  EXPECT_STREQ(text, "Title : blocks");
  EXPECT_EQ(get_body(&f, text), 10);
  EXPECT_STREQ(text, "GAIN = 2");
  uint8_t meas[8] = {};
  EXPECT_EQ(get_measure_info(&f, meas, nullptr, nullptr), 8);
  EXPECT_EQ(meas[7], 8);
  int total = 0;
  uint32_t dbl = 0;
  int warning = -1;
  ASSERT_EQ(get_data_info(&f, &total, &dbl, nullptr, &warning), 1);
  // 44 blocks: 40 fixed, 1 extended and 3 long.
  ASSERT_EQ(total, 44);
  EXPECT_EQ(dbl, kLen);
  EXPECT_EQ(warning, kWarningHighType);  // type 0x0B of the last block
  std::vector<uint32_t> numbers(44), lengths(44);
  std::vector<int16_t> infos(44);
  std::vector<uint16_t> types(44);
  // The lister fills the arrays in chain order, so entries 40 to 43 are the extended block and the
  // three long blocks, in the order they were written.
  ASSERT_EQ(
      get_extended_data_info(&f, &total, &dbl, numbers.data(), lengths.data(), &warning, infos.data(), types.data()),
      1);
  EXPECT_EQ(numbers[40], 100u);
  EXPECT_EQ(types[41], 0x1001);  // the archive kept
  EXPECT_EQ(types[42], 0x0001);  // 0x1000 cleared by the fall-back (1 is only mapped when given exactly)
  EXPECT_EQ(types[43], 0x0B);
  EXPECT_EQ(lengths[43], 1000u);
  EXPECT_EQ(infos[1], 1);

  // 16 guard bytes behind kLen; reading the 1000-byte block must leave buf[kLen] as it was.
  Bytes buf(kLen + 16, kGuard);
  uint16_t type = 0;
  int16_t info = -1;
  int64_t pos = 0;
  // Each result is passed back as the next start position, so every walk resumes at the following
  // header instead of going back to the first block.
  for (int i = 0; i < 40; ++i) {
    pos = get_data_block(&f, i, pos, &type, &info, buf.data());
    ASSERT_GT(pos, 0) << i;
    EXPECT_TRUE(std::equal(fixed[i].begin(), fixed[i].end(), buf.begin())) << i;
    EXPECT_EQ(type, 2);
    EXPECT_EQ(info, i % 2);
  }
  Bytes info_back(12);
  // Position 0 starts the walk at the first block.
  ASSERT_GT(get_extended_data_block(&f, 100, 0, &type, &info, buf.data(), info_back.data()), 0);
  EXPECT_EQ(info_back, ext_info);
  EXPECT_EQ(type, 0x21);
  EXPECT_TRUE(std::equal(fixed[0].begin(), fixed[0].end(), buf.begin()));
  ASSERT_GT(get_data_block(&f, 101, 0, &type, nullptr, buf.data()), 0);
  EXPECT_TRUE(std::equal(packed.begin(), packed.end(), buf.begin()));
  ASSERT_GT(get_data_block(&f, 102, 0, &type, nullptr, buf.data()), 0);
  EXPECT_TRUE(std::equal(noise.begin(), noise.end(), buf.begin()));
  // The last block ends the file, so its result equals end.
  ASSERT_EQ(get_data_block(&f, 103, 0, &type, nullptr, buf.data()), end);
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), buf.begin()));
  EXPECT_EQ(buf[kLen], kGuard);
  EXPECT_EQ(state_file(&f), kClosed);
}

TEST_F(Blocks, ImageBlocksAreTheFileBlocksByteForByte) {
  constexpr uint32_t kLen = 512;
  make(kLen);
  // Copy of the header record before any block is added; the buffer writers update this copy as
  // the file writers updated f.header.
  _qwfile_header hdr = *f.header;  // the record before any block
  std::vector<Bytes> data;
  for (int i = 0; i < 5; ++i) data.push_back(random_bytes(kLen, 40 + i));
  const Bytes shorter = random_bytes(300, 50);
  for (int i = 0; i < 5; ++i) ASSERT_GT(put_data_block(&f, i, 1, 3, data[i].data()), 0);
  ASSERT_GT(put_long_data_block(&f, 9, 0x11, 300, 4, shorter.data()), 0);
  const Bytes file = read_bytes(path);

  // The image starts with the file's own header and sections, then zeros up to the file's final
  // size, so the buffer writers have room for every block.
  Bytes image(file.begin(), file.begin() + first);
  image.resize(file.size());
  int32_t at = static_cast<int32_t>(first);
  // Each result is both the offset at which the next block is written into the image and the
  // position argument of the next call.
  for (int i = 0; i < 5; ++i)
    ASSERT_GT(at = put_data_block_to_buffer(image.data() + at, &hdr, at, i, 1, 3, data[i].data()), 0);
  ASSERT_EQ(put_long_data_block_to_buffer(image.data() + at, &hdr, at, 9, 0x11, 300, 4, shorter.data()),
            static_cast<int32_t>(file.size()));
  // Without writing the updated counts back into the first bytes, the image would still carry the
  // header from before the blocks and would differ from the file.
  encode_header(hdr, image.data());
  EXPECT_EQ(image, file);
  // The unary plus hands EXPECT_EQ a plain value of the header field rather than the field itself.
  EXPECT_EQ(+hdr.block_count, 6);
  EXPECT_EQ(+hdr.data_block_length, kLen);

  Bytes buf(kLen);
  uint16_t type = 0;
  int16_t info = 0;
  int32_t pos = 0;
  const int32_t size = static_cast<int32_t>(image.size());
  for (int i = 0; i < 5; ++i) {
    // Type 1 given to the fixed writer is stored as 3, and the info value 3 comes back unchanged.
    pos = get_data_block_from_buffer(image.data(), size, &hdr, i, pos, &type, &info, buf.data());
    ASSERT_GT(pos, 0) << i;
    EXPECT_EQ(buf, data[i]) << i;
    EXPECT_EQ(type, 3);
    EXPECT_EQ(info, 3);
  }
  // Block 9 was given type 0x11, which the buffer long writer stores as 0x13; it is the last
  // block, so the result is the image size.
  EXPECT_EQ(get_data_block_from_buffer(image.data(), size, &hdr, 9, 0, &type, &info, buf.data()), size);
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), buf.begin()));
  EXPECT_EQ(type, 0x13);
  // With no output pointers the reader still finds the block and returns the offset behind it.
  EXPECT_EQ(get_data_block_from_buffer(image.data(), size, &hdr, 9, 0, nullptr, nullptr, nullptr), size);
  EXPECT_EQ(get_data_block_from_buffer(image.data(), size, &hdr, 10, 0, nullptr, nullptr, buf.data()), -1);
}

TEST_F(Blocks, TypesAreMappedAsEachWriterStoresThem) {
  struct Row {
    // For each type given: what the file long writer stores, and what the fixed writers and the
    // buffer writers store.
    uint16_t given, long_writer, others;
  };
  const Row rows[] = {{1, 3, 3},
                      {0x11, 0x13, 0x11},
                      {0x2A, 0x2B, 0x2A},
                      {0x108, 0x109, 0x108},
                      {0x1001, 0x1001, 0x1001},
                      {0x100A, 0x100B, 0x100A},
                      {0x22, 0x22, 0x22}};
  // A data_block_length of 4 lets both the fixed and the long writer take the same 4-byte payload.
  make(4);
  const Bytes data = bytes_of("abcd");
  int n = 0;
  for (const Row& r : rows) {
    // Numbers alternate between the long and the fixed writer, so the listing holds each row's
    // pair side by side.
    ASSERT_GT(put_long_data_block(&f, n++, r.given, 4, 0, data.data()), 0);
    ASSERT_GT(put_data_block(&f, n++, r.given, 0, data.data()), 0);
  }
  std::vector<uint16_t> types(static_cast<size_t>(n));
  int total = 0;
  ASSERT_EQ(get_extended_data_info(&f, &total, nullptr, nullptr, nullptr, nullptr, nullptr, types.data()), 1);
  ASSERT_EQ(total, n);
  int i = 0;
  for (const Row& r : rows) {
    // Four bytes never compress: 0x1000 given to the long writer goes again.
    EXPECT_EQ(types[i++], r.long_writer & ~0x1000) << std::hex << r.given;
    EXPECT_EQ(types[i++], r.others) << std::hex << r.given;
  }

  // Every buffer write goes to offset 0 and overwrites the one before; 26 is the 22-byte block
  // header plus the 4-byte payload.
  Bytes image(64);
  _qwfile_header hdr{};
  hdr.data_block_length = 4;
  for (const Row& r : rows) {
    ASSERT_EQ(put_data_block_to_buffer(image.data(), &hdr, 0, 1, r.given, 0, data.data()), 26);
    EXPECT_EQ(image[kType] | (image[kType + 1] << 8), r.others);
    ASSERT_EQ(put_long_data_block_to_buffer(image.data(), &hdr, 0, 1, r.given, 4, 0, data.data()), 26);
    // Unlike the file long writer, the buffer long writer changes only 0x11, to 0x13; 0x2A, for
    // example, stays 0x2A here.
    EXPECT_EQ(image[kType] | (image[kType + 1] << 8), r.given == 0x11 ? 0x13 : r.others);
  }
}

TEST_F(Blocks, RandomMegabyteIsStoredPlainAndCompressibleOneAsAnArchive) {
  constexpr uint32_t kMiB = 1 << 20;
  make(kMiB);
  const Bytes noise = random_bytes(kMiB);
  const Bytes packed = compressible(kMiB);
  const int64_t start = file_size();
  // Stored plain: 22 header bytes plus the full mebibyte.
  ASSERT_EQ(put_long_data_block(&f, 1, 0x1001, kMiB, 0, noise.data()), start + 22 + kMiB);
  const int64_t second = file_size();
  // The archive must be larger than a bare header and smaller than the plain block.
  const int64_t end = put_long_data_block(&f, 2, 0x1001, kMiB, 0, packed.data());
  ASSERT_GT(end, second + 22);
  ASSERT_LT(end, second + 22 + kMiB);

  const Bytes file = read_bytes(path);
  // Low type byte 1 with high byte 0: the 0x1000 request is gone from the noise block.
  EXPECT_EQ(file[static_cast<size_t>(start) + kType], 0x01);  // plain
  EXPECT_EQ(file[static_cast<size_t>(start) + kType + 1], 0x00);
  EXPECT_EQ(file[static_cast<size_t>(second) + kType + 1], 0x10);  // archive
  // block_length holds the uncompressed length even for the archive.
  EXPECT_EQ(le32(file, static_cast<size_t>(second) + kBlockLength), kMiB);
  EXPECT_EQ(le32(file, static_cast<size_t>(second) + 22), 0x04034B50u);  // the archive's first bytes

  reopen();
  Bytes buf(kMiB);
  uint16_t type = 0;
  // The result is the offset of the next header, here where block 2 begins.
  EXPECT_EQ(get_data_block(&f, 1, 0, &type, nullptr, buf.data()), second);
  EXPECT_EQ(buf, noise);
  EXPECT_EQ(get_data_block(&f, 2, 0, &type, nullptr, buf.data()), end);
  EXPECT_EQ(type, 0x1001);
  EXPECT_EQ(buf, packed);
  // Without a buffer the result is the next header, the position of the next
  // read without a walk.
  EXPECT_EQ(get_data_block(&f, 1, -5, nullptr, nullptr, nullptr), second);
  // A walk may start at the header of the block it looks for.
  EXPECT_EQ(get_data_block(&f, 2, second, nullptr, nullptr, buf.data()), end);
}

// ---- hooks -------------------------------------------------------------------

TEST_F(Blocks, ProgressOfCompressionAndInflationRisesWithinZeroToOne) {
  constexpr uint32_t kMiB = 1 << 20;
  make(kMiB);
  const Bytes packed = compressible(kMiB);
  // The hook is called during compression, each time with the fraction done so far.
  update_zip_progress = zip_hook;
  ASSERT_GT(put_long_data_block(&f, 1, 0x1000, kMiB, 0, packed.data()), 0);
  expect_rising_fractions(g_seen);
  EXPECT_EQ(g_seen.back(), 1.0);
  // More than ten calls show the fraction is reported in steps across the mebibyte, not only at
  // the end.
  EXPECT_GT(g_seen.size(), 10u);

  g_seen.clear();
  update_load_progress = load_hook;
  Bytes buf(kMiB);
  ASSERT_GT(get_data_block(&f, 1, 0, nullptr, nullptr, buf.data()), 0);
  expect_rising_fractions(g_seen);
  EXPECT_EQ(g_seen.back(), 1.0);
  EXPECT_EQ(buf, packed);

  // Without hooks the fractions still move during compression and inflation.
  reset_hooks();
  ASSERT_GT(put_long_data_block(&f, 2, 0x1000, kMiB, 0, packed.data()), 0);
  EXPECT_EQ(ZipPartDone, 1.0);
  ASSERT_GT(get_data_block(&f, 2, 0, nullptr, nullptr, buf.data()), 0);
  EXPECT_EQ(LoadPartDone, 1.0);
  // But not during plain reads.
  LoadPartDone = 0.25;
  ASSERT_GT(put_long_data_block(&f, 3, 0, 1000, 0, packed.data()), 0);
  ASSERT_GT(get_data_block(&f, 3, 0, nullptr, nullptr, buf.data()), 0);
  EXPECT_EQ(LoadPartDone, 0.25);
}

TEST_F(Blocks, SaveAbortBeforeOrDuringCompressionWritesNothing) {
  constexpr uint32_t kMiB = 1 << 20;
  make(kMiB);
  const Bytes packed = compressible(kMiB);
  ASSERT_GT(put_data_block(&f, 0, 2, 0, packed.data()), 0);
  const Bytes before = read_bytes(path);

  // With the flag already raised, both a compressed and a plain request return 0, and neither the
  // file nor the block count changes.
  save_abort = 1;
  EXPECT_EQ(put_long_data_block(&f, 1, 0x1001, kMiB, 0, packed.data()), 0);
  EXPECT_EQ(put_long_data_block(&f, 1, 0x0001, kMiB, 0, packed.data()), 0);
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_EQ(+f.header->block_count, 1);
  EXPECT_EQ(state_file(&f), kClosed);

  save_abort = 0;
  update_zip_progress = zip_hook;
  // The fifth recorded value raises the flag.
  g_abort_after = 5;
  EXPECT_EQ(put_long_data_block(&f, 1, 0x1001, kMiB, 0, packed.data()), 0);
  // Exactly five calls: no further hook call follows the one that raised the abort.
  EXPECT_EQ(g_seen.size(), 5u);
  EXPECT_LT(g_seen.back(), 1.0);
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_EQ(+f.header->block_count, 1);

  // Cleared again, the next transfer runs.
  reset_hooks();
  EXPECT_GT(put_long_data_block(&f, 1, 0x1001, kMiB, 0, packed.data()), 0);
  reopen();
  int total = 0;
  EXPECT_EQ(get_data_info(&f, &total, nullptr, nullptr, nullptr), 1);
  // Blocks 0 and 1; neither aborted attempt left a block behind.
  EXPECT_EQ(total, 2);
}

// A host sets the abort flag from another thread while the compression runs
// (the hook only waits until it has done so).
std::atomic<int> g_stage{0};
// Only the first call waits; every later one returns at once.
void waiting_hook() {
  if (g_stage.load() != 0) return;
  g_stage.store(1);
  while (g_stage.load() != 2) std::this_thread::yield();
}

TEST_F(Blocks, AnAbortSetFromAnotherThreadStopsTheCompression) {
  constexpr uint32_t kMiB = 1 << 20;
  make(kMiB);
  const Bytes packed = compressible(kMiB);
  const Bytes before = read_bytes(path);
  g_stage = 0;
  std::thread host([] {
    while (g_stage.load() != 1) std::this_thread::yield();
    // save_abort is a plain int read by the compressing thread, so the host stores to it through
    // atomic_ref.
    std::atomic_ref<int>(save_abort).store(1);
    g_stage.store(2);
  });
  update_zip_progress = waiting_hook;
  // The write is given up: 0 returned, file unchanged and the fraction below 1.
  EXPECT_EQ(put_long_data_block(&f, 1, 0x1001, kMiB, 0, packed.data()), 0);
  host.join();
  EXPECT_EQ(read_bytes(path), before);
  EXPECT_LT(ZipPartDone, 1.0);
}

TEST_F(Blocks, LoadAbortStopsTheInflationAndKeepsThePositionBehindTheBlock) {
  constexpr uint32_t kMiB = 1 << 20;
  make(kMiB);
  const Bytes packed = compressible(kMiB);
  const int64_t end = put_long_data_block(&f, 1, 0x1000, kMiB, 0, packed.data());
  ASSERT_GT(end, 0);
  update_load_progress = load_hook;
  // The abort is raised on the second load hook call.
  g_abort_after = 2;
  Bytes buf(kMiB, 0);
  // Even an aborted read returns the offset behind the block, so a caller can carry on walking
  // from there.
  EXPECT_EQ(get_data_block(&f, 1, 0, nullptr, nullptr, buf.data()), end);
  EXPECT_EQ(g_seen.size(), 2u);
  EXPECT_LT(g_seen.back(), 1.0);
  // buf starts zeroed, while the compressible pattern holds no zero byte, so a part never inflated
  // shows as a difference.
  EXPECT_NE(buf, packed);  // stopped before the end
}

// Long plain blocks move in pieces with the hooks between pieces; one of
// exactly one piece is one piece, one byte less goes in a single write. The
// piece (128 MiB) is shrunk to 64 KiB here: the same pieces with less data.
TEST_F(Blocks, LongPlainBlocksMoveInPiecesWithProgressAndAbort) {
  constexpr uint32_t kPiece = 0x10000;
  // Sets the piece size to 64 KiB and restores it on leaving the test, even when an ASSERT ends
  // the test early.
  struct PieceOfTheTest {
    PieceOfTheTest() { blocks::set_transfer_piece(kPiece); }
    ~PieceOfTheTest() { blocks::set_transfer_piece(0); }
  } piece;
  // One full piece plus 4096 bytes, so the block moves in two pieces.
  constexpr uint32_t kLen = kPiece + 4096;
  // The long writer raises data_block_length from 16 as needed.
  make(16);
  Bytes data(kLen);
  // No piece lands where another belongs unseen: 251 divides no piece.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 251);
  // A distinct last byte shows the final byte arrives too.
  data.back() = 0x5A;
  update_zip_progress = zip_hook;

  // One byte under a piece: written in one go, with no hook call.
  ASSERT_GT(put_long_data_block(&f, 1, 0, kPiece - 1, 0, data.data()), 0);
  EXPECT_TRUE(g_seen.empty());  // a single write
  ASSERT_GT(put_long_data_block(&f, 2, 0, kPiece, 0, data.data()), 0);
  EXPECT_EQ(g_seen, (std::vector<double>{1.0}));  // one piece

  g_seen.clear();
  const int64_t start = file_size();
  const int64_t end = put_long_data_block(&f, 3, 0, kLen, 0, data.data());
  ASSERT_EQ(end, start + 22 + kLen);
  ASSERT_EQ(g_seen.size(), 2u);
  // After the first piece: 65536 / 69632, about 0.941.
  EXPECT_DOUBLE_EQ(g_seen[0], static_cast<double>(kPiece) / kLen);
  EXPECT_EQ(g_seen[1], 1.0);

  // An abort between pieces cuts the file back to where the block began.
  g_seen.clear();
  // The abort comes after the first piece is already in the file, so the cut-back is actually
  // needed.
  g_abort_after = 1;
  EXPECT_EQ(put_long_data_block(&f, 4, 0, kLen, 0, data.data()), 0);
  EXPECT_EQ(file_size(), end);
  // Block 4 was not counted.
  EXPECT_EQ(+f.header->block_count, 3);
  reset_hooks();
  g_abort_after = SIZE_MAX;

  // Reading: the whole block, and with load_abort after the first piece the
  // position reached.
  reopen();
  Bytes back(kLen);
  update_load_progress = load_hook;
  g_seen.clear();
  ASSERT_EQ(get_data_block(&f, 3, 0, nullptr, nullptr, back.data()), end);
  EXPECT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(back, data);
  g_seen.clear();
  g_abort_after = 1;
  // The position reached is the 22-byte header plus one piece.
  EXPECT_EQ(get_data_block(&f, 3, 0, nullptr, nullptr, back.data()), start + 22 + kPiece);
}

// ---- mends: writes -------------------------------------------------------------

TEST_F(Blocks, AFailedWriteCutsTheFileBackAndLeavesTheHeaderAsItWas) {
  constexpr uint32_t kLen = 8192;
  make(kLen);
  const Bytes a = random_bytes(kLen, 1);
  ASSERT_GT(put_data_block(&f, 0, 2, 0, a.data()), 0);
  const Bytes before = read_bytes(path);
  // Copy of the whole header record, compared byte for byte after the failed writes.
  const _qwfile_header record = *f.header;
  {
    // Room for the block header and part of the payload only.
    FileSizeLimit limit(before.size() + 100);
    EXPECT_EQ(put_data_block(&f, 1, 2, 0, a.data()), 0);
    EXPECT_EQ(put_extended_data_block(&f, 2, 2, 0, a.data(), nullptr), 0);
    EXPECT_EQ(put_long_data_block(&f, 3, 0, kLen, 0, a.data()), 0);
    // Compressed writes fail the same way.
    EXPECT_EQ(put_long_data_block(&f, 4, 0x1000, kLen, 0, compressible(kLen).data()), 0);
    EXPECT_EQ(error_file(&f), QWFILE_WRITE);
  }
  EXPECT_EQ(read_bytes(path), before);
  // Counts, lengths and offsets in memory are as before the failed writes.
  EXPECT_EQ(std::memcmp(f.header, &record, sizeof record), 0);
  EXPECT_EQ(state_file(&f), kClosed);

  // The chain still reaches every later block.
  ASSERT_GT(put_data_block(&f, 5, 2, 0, a.data()), 0);
  reopen();
  Bytes buf(kLen);
  EXPECT_GT(get_data_block(&f, 5, 0, nullptr, nullptr, buf.data()), 0);
  EXPECT_EQ(buf, a);
  int total = 0;
  EXPECT_EQ(get_data_info(&f, &total, nullptr, nullptr, nullptr), 1);
  // Blocks 0 and 5.
  EXPECT_EQ(total, 2);
}

TEST_F(Blocks, AWriteThatWritesNothingIsAFailedWriteToo) {
  make(64);
  const Bytes a = random_bytes(64);
  const Bytes before = read_bytes(path);
  // static, because the lambda captures nothing so that it can serve as a plain function pointer.
  static int calls;
  calls = 0;
  rt::IoHooks hooks{};
  hooks.write = [](int fd, const void* b, size_t n) -> ssize_t {
    // The block header goes through, the payload writes nothing.
    return ++calls == 1 ? ::write(fd, b, n) : 0;
  };
  rt::set_io_hooks(&hooks);
  EXPECT_EQ(put_data_block(&f, 1, 2, 0, a.data()), 0);
  rt::set_io_hooks(nullptr);
  EXPECT_EQ(read_bytes(path), before);
}

TEST_F(Blocks, FixedSizeBlocksAreRefusedOnceALongBlockRaisedTheLength) {
  make(16);
  const Bytes small = random_bytes(16);
  const Bytes big = random_bytes(64);
  ASSERT_GT(put_data_block(&f, 0, 2, 0, small.data()), 0);
  ASSERT_GT(put_long_data_block(&f, 1, 0, 64, 0, big.data()), 0);
  // The 64-byte long block raised data_block_length from 16 to 64.
  EXPECT_EQ(+f.header->data_block_length, 64u);
  // The caller's fixed-size buffer holds 16 bytes: a write of 64 would read
  // past it.
  EXPECT_EQ(put_data_block(&f, 2, 2, 0, small.data()), 0);
  // A long block not longer than the raised length leaves it raised.
  ASSERT_GT(put_long_data_block(&f, 3, 0, 8, 0, big.data()), 0);
  EXPECT_EQ(put_data_block(&f, 2, 2, 0, small.data()), 0);
  // The extended writer keeps writing data_block_length bytes.
  EXPECT_GT(put_extended_data_block(&f, 4, 2, 0, big.data(), nullptr), 0);

  // Beyond 128 MiB even a fresh record refuses fixed-size blocks.
  unlink_qwfile(&f);
  create_empty_file(&f);
  // 0x8000001 is 128 MiB plus one byte.
  make(0x8000001, 0x3000, "big.qdf");
  EXPECT_EQ(put_data_block(&f, 0, 2, 0, small.data()), 0);
}

// The refusal comes from the file, so it holds when the file is opened again
// (with a buffer of the fixed-size length, as the writer had it). A reopened
// file shows a raise by blocks of different lengths; one whose blocks all
// have data_block_length takes fixed-size blocks on.
TEST_F(Blocks, FixedSizeBlocksAreRefusedAfterAReopenWhenTheFileShowsARaise) {
  const Bytes small = random_bytes(16);
  const Bytes big = random_bytes(128);
  // The ASSERTs inside these lambdas end only the lambda, not the test.
  const auto fixed = [&](int n) { ASSERT_GT(put_data_block(&f, n, 2, 0, small.data()), 0); };
  const auto long_block = [&](int n, uint32_t length) {
    ASSERT_GT(put_long_data_block(&f, n, 0, length, 0, big.data()), 0);
  };
  struct Case {
    const char* what;
    std::function<void()> write;
    bool taken;
  };
  // taken says whether the reopened file still accepts a fixed-size block.
  const Case cases[] = {
      {"a long block raised the length",
       [&] {
         fixed(0);
         long_block(1, 64);
       },
       false},
      {"raised again after a reopen",
       [&] {
         fixed(0);
         long_block(1, 64);
         reopen();
         long_block(2, 128);
       },
       false},
      {"a shorter long block beside fixed-size ones",
       [&] {
         // An 8-byte long block next to 16-byte fixed ones shows the reader blocks of different
         // lengths.
         fixed(0);
         long_block(1, 8);
         fixed(2);
       },
       false},
      {"fixed-size blocks only",
       [&] {
         fixed(0);
         fixed(1);
       },
       true},
      {"no blocks", [] {}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    unlink_qwfile(&f);
    create_empty_file(&f);
    // Each case writes a file of its own.
    make(16, 0x3000, "reopened" + std::to_string(n++) + ".qdf");
    c.write();
    reopen();
    const Bytes before = read_bytes(path);
    // Exactly 16 bytes on the heap, so reading data_block_length bytes from it would go past its
    // end if the raise were ignored.
    const auto heap = std::make_unique<uint8_t[]>(16);  // exactly what the caller holds
    std::memcpy(heap.get(), small.data(), 16);
    if (c.taken) {
      const int32_t end = put_data_block(&f, 7, 2, 0, heap.get());
      ASSERT_EQ(end, file_size()) << c.what;
      Bytes back(16);
      EXPECT_EQ(get_data_block(&f, 7, 0, nullptr, nullptr, back.data()), end) << c.what;
      EXPECT_EQ(back, small) << c.what;
    } else {
      EXPECT_EQ(put_data_block(&f, 7, 2, 0, heap.get()), 0) << c.what;
      EXPECT_EQ(read_bytes(path), before) << c.what;
      // The long writer takes the block with its length.
      EXPECT_GT(put_long_data_block(&f, 7, 2, 16, 0, heap.get()), 0) << c.what;
    }
  }

  // Reading the file's header again (the lister does) keeps what the writer
  // knew: here the file alone would not show the raise.
  unlink_qwfile(&f);
  create_empty_file(&f);
  make(16, 0x3000, "listed.qdf");
  // The raise is made in this object and never reopened; the lister and valid_qwfile then read the
  // header again.
  long_block(0, 64);
  int total = 0;
  ASSERT_EQ(get_data_info(&f, &total, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(valid_qwfile(&f, kId, 0), 15);
  EXPECT_EQ(put_data_block(&f, 1, 2, 0, small.data()), 0);
}

TEST_F(Blocks, RefusedHeadersAndArguments) {
  make(16);
  const Bytes a = random_bytes(16);
  ASSERT_GT(put_data_block(&f, 0, 2, 0, a.data()), 0);
  // A null payload, and below a null file object, are refused with 0.
  EXPECT_EQ(put_data_block(&f, 0, 2, 0, nullptr), 0);
  EXPECT_EQ(put_long_data_block(&f, 0, 2, 16, 0, nullptr), 0);
  EXPECT_EQ(put_data_block(nullptr, 0, 2, 0, a.data()), 0);

  // A header that failed its test.
  Bytes bytes = read_bytes(path);
  // One bit of the stored checksum changed.
  bytes[40] ^= 1;
  write_bytes(path, bytes);
  unlink_qwfile(&f);
  create_empty_file(&f);
  ASSERT_EQ(open_qwfile(&f, path.c_str(), nullptr), 1);
  EXPECT_EQ(valid_qwfile(&f, kId, 0), 0);
  int warning = 0;
  EXPECT_EQ(get_data_info(&f, nullptr, nullptr, nullptr, &warning), 0);
  EXPECT_EQ(warning, kWarningBadHeader);
  EXPECT_EQ(get_data_info(&f, nullptr, nullptr, nullptr, nullptr), 0);  // no warning pointer
  Bytes buf(16);
  // With the header refused, readers return -1, writers return 0, and the file stays byte for byte
  // as edited.
  EXPECT_EQ(get_data_block(&f, 0, 0, nullptr, nullptr, buf.data()), -1);
  EXPECT_EQ(get_extended_data_block(&f, 0, 0, nullptr, nullptr, buf.data(), nullptr), -1);
  EXPECT_EQ(put_data_block(&f, 1, 2, 0, a.data()), 0);
  EXPECT_EQ(put_long_data_block(&f, 1, 2, 16, 0, a.data()), 0);
  EXPECT_EQ(put_extended_data_block(&f, 1, 2, 0, a.data(), nullptr), 0);
  EXPECT_EQ(read_bytes(path), bytes);
}

// ---- reading: positions, revisions, counts ---------------------------------------

TEST_F(Blocks, PositionsRevisionTenAndTheExtendedReader) {
  make(32);
  std::vector<Bytes> data;
  for (int i = 0; i < 3; ++i) data.push_back(random_bytes(32, 20 + i));
  std::vector<int64_t> at;
  for (int i = 0; i < 3; ++i) {
    at.push_back(file_size());
    ASSERT_GT(put_data_block(&f, 10 + i, 2, 0, data[i].data()), 0);
  }
  Bytes buf(32);
  // The walk from the first block finds block 11 and returns at[2], the header of block 12.
  EXPECT_EQ(get_data_block(&f, 11, -5, nullptr, nullptr, buf.data()), at[2]);  // -5: from the first
  // Unlike get_data_block, the extended reader refuses a negative position.
  EXPECT_EQ(get_extended_data_block(&f, 11, -5, nullptr, nullptr, buf.data(), nullptr), -1);
  EXPECT_EQ(get_extended_data_block(&f, 11, 0, nullptr, nullptr, buf.data(), nullptr), at[2]);
  EXPECT_EQ(get_data_block(&f, 99, 0, nullptr, nullptr, buf.data()), -1);
  // A walk from the second block does not find the first.
  EXPECT_EQ(get_data_block(&f, 10, at[1], nullptr, nullptr, buf.data()), -1);

  // The same file as revision 10: blocks are found by the 16-bit number at
  // offset 0 of their header, their payload is data_block_length bytes, and
  // the block count does not stop the walk.
  Bytes bytes = read_bytes(path);
  // Count 1 although three blocks follow, showing that revision 10 walks past the count.
  put16(bytes, kRevision, 0x000A);
  put16(bytes, kBlockCount, 1);
  fix_checksum(bytes);
  for (int i = 0; i < 3; ++i) {
    // Short numbers 500 to 502; the 32-bit block numbers are zeroed, so only the short ones can
    // match.
    put16(bytes, static_cast<size_t>(at[i]) + kShortNo, static_cast<uint32_t>(i + 500));
    put32(bytes, static_cast<size_t>(at[i]) + kBlockNo, 0);
    put32(bytes, static_cast<size_t>(at[i]) + kBlockLength, 7);  // ignored
  }
  write_bytes(path, bytes);
  unlink_qwfile(&f);
  create_empty_file(&f);
  ASSERT_EQ(open_qwfile(&f, path.c_str(), nullptr), 1);
  ASSERT_EQ(valid_qwfile(&f, kId, 0), 10);
  // Block 502 is the last, so the result is the file size.
  EXPECT_EQ(get_data_block(&f, 502, 0, nullptr, nullptr, buf.data()), file_size());
  EXPECT_EQ(buf, data[2]);
  int total = 0;
  std::vector<uint32_t> numbers(3), lengths(3);
  EXPECT_EQ(get_extended_data_info(&f, &total, nullptr, numbers.data(), lengths.data(), nullptr, nullptr, nullptr), 1);
  // The listing follows the count: one entry, with the short number and data_block_length instead
  // of the stored 7.
  EXPECT_EQ(total, 1);
  EXPECT_EQ(numbers[0], 500u);
  EXPECT_EQ(lengths[0], 32u);
  // file_block without block_length fills neither.
  numbers.assign(3, 77);
  EXPECT_EQ(get_extended_data_info(&f, &total, nullptr, numbers.data(), nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(numbers[0], 77u);
}

// A block reader that does not find its block says so (QWFILE_NOTEXIST),
// however its walk ended; one whose read fails says that instead; a listing
// whose counted chain cannot be walked says it is refused. No refusal leaves
// error 0.
TEST_F(Blocks, AReaderThatFindsNoBlockSaysSo) {
  make(32);
  std::vector<int64_t> at;
  for (int i = 1; i <= 3; ++i) {
    at.push_back(file_size());
    ASSERT_GT(put_data_block(&f, i, 2, 0, random_bytes(32, i).data()), 0);
  }
  const Bytes good = read_bytes(path);
  Bytes rev10 = good;
  put16(rev10, kRevision, 0x000A);
  fix_checksum(rev10);
  struct Reader {
    const char* what;
    std::function<int64_t(_file_class*, int no, int64_t position)> read;
  };
  Bytes buf(32);
  // All three readers run each case; the extended one takes an int32_t position.
  const Reader readers[] = {
      {"get_data_block",
       [&](_file_class* g, int no, int64_t pos) { return get_data_block(g, no, pos, nullptr, nullptr, buf.data()); }},
      {"get_data_block without a buffer",
       [](_file_class* g, int no, int64_t pos) { return get_data_block(g, no, pos, nullptr, nullptr, nullptr); }},
      {"get_extended_data_block",
       [&](_file_class* g, int no, int64_t pos) {
         return int64_t{
             get_extended_data_block(g, no, static_cast<int32_t>(pos), nullptr, nullptr, buf.data(), nullptr)};
       }},
  };
  struct Case {
    const char* what;
    const Bytes* file;
    int no;
    int64_t position;  // 0: from the first block
  };
  // Each case must end in -1 with QWFILE_NOTEXIST, whatever stopped the walk.
  const Case cases[] = {
      {"a number no block has", &good, 99, 0},
      {"a block in front of the position", &good, 1, at[1]},
      {"a position behind the last block", &good, 3, static_cast<int64_t>(good.size())},
      {"a position past the end of the file", &good, 3, static_cast<int64_t>(good.size()) + 100},
      {"a revision-10 file, whose walk ends at the end of the file", &rev10, 99, 0},
  };
  for (const Case& c : cases) {
    rewrite(*c.file);
    for (const Reader& r : readers) {
      EXPECT_EQ(r.read(&f, c.no, c.position), -1) << c.what << ": " << r.what;
      EXPECT_EQ(error_file(&f), QWFILE_NOTEXIST)
          << c.what << ": " << r.what << ": " << file_error_strings[error_file(&f)];
      EXPECT_EQ(state_file(&f), kClosed) << c.what << ": " << r.what;
    }
  }

  // A read that fails is not a block that is not there.
  rewrite(good);
  rt::IoHooks failing{};
  // Every read fails with EIO.
  failing.read = [](int, void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  rt::set_io_hooks(&failing);
  for (const Reader& r : readers) {
    EXPECT_EQ(r.read(&f, 2, 0), -1) << r.what;
    EXPECT_EQ(error_file(&f), QWFILE_READ) << r.what << ": " << file_error_strings[error_file(&f)];
  }
  rt::set_io_hooks(nullptr);

  // A listing whose counted chain ends inside the file, or begins outside it.
  Bytes cut = good;
  // The file ends 10 bytes into block 3's 22-byte header.
  cut.resize(static_cast<size_t>(at[2]) + 10);
  Bytes outside = good;
  // Offset 14 of the file header is the first block's offset; it is set here past the end of the
  // file.
  put32(outside, 14, 0x7FFFFFFF);
  fix_checksum(outside);
  for (const Bytes* file : {&cut, &outside}) {
    rewrite(*file);
    int total = 0;
    // Both listers give 0 and QWFILE_REFUSED.
    EXPECT_EQ(get_data_info(&f, &total, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(error_file(&f), QWFILE_REFUSED) << file_error_strings[error_file(&f)];
    EXPECT_EQ(get_extended_data_info(&f, &total, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(error_file(&f), QWFILE_REFUSED) << file_error_strings[error_file(&f)];
  }
}

TEST_F(Blocks, TheBlockCountStopsAt32767AndLongCountGoesOn) {
  // 32768 empty blocks built in an image, written behind a real prefix.
  make(0);
  const Bytes prefix = read_bytes(path);
  _qwfile_header hdr = *f.header;
  Bytes image(prefix);
  // Room for 32768 headers of 22 bytes behind the prefix.
  image.resize(prefix.size() + 32768 * 22);
  int32_t at = static_cast<int32_t>(prefix.size());
  for (int i = 0; i < 32768; ++i)
    ASSERT_GT(at = put_data_block_to_buffer(image.data() + at, &hdr, at, i, 2, 0, nullptr), 0);
  // The 16-bit count stops at 0x7FFF, while the long count keeps the true number.
  EXPECT_EQ(+hdr.block_count, 0x7FFF);
  EXPECT_EQ(+hdr.long_block_count, 32768);
  encode_header(hdr, image.data());
  rewrite(image);
  int total = 0;
  EXPECT_EQ(get_data_info(&f, &total, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(total, 32768);
  // Block 32766 is the 32767th and last block the walk reaches; the result is the offset of the
  // final header.
  EXPECT_EQ(get_data_block(&f, 32766, 0, nullptr, nullptr, nullptr), at - 22);
  // From the first block the walk reads at most 32767 headers.
  EXPECT_EQ(get_data_block(&f, 32767, 0, nullptr, nullptr, nullptr), -1);
  // From its own header the last block is found, and its result is the end of the image.
  EXPECT_EQ(get_data_block(&f, 32767, at - 22, nullptr, nullptr, nullptr), at);
}

TEST_F(Blocks, WarningsCollectTheBlockTypes) {
  make(4);
  const Bytes a = bytes_of("abcd");
  // Type 0x24 gives the old-type warning; a later 0x0F adds the high-type bit, and the listing ORs
  // both.
  ASSERT_GT(put_data_block(&f, 0, 0x24, 0, a.data()), 0);
  int warning = -1;
  EXPECT_EQ(get_data_info(&f, nullptr, nullptr, nullptr, &warning), 1);
  EXPECT_EQ(warning, kWarningOldType);
  ASSERT_GT(put_data_block(&f, 1, 0x0F, 0, a.data()), 0);
  EXPECT_EQ(get_data_info(&f, nullptr, nullptr, nullptr, &warning), 1);
  EXPECT_EQ(warning, kWarningOldType | kWarningHighType);
}

// ---- mends: hostile files ------------------------------------------------------------

TEST_F(Blocks, HostileChainsAndLengthsInAFile) {
  make(64);
  const Bytes a = random_bytes(64, 1), b = random_bytes(64, 2);
  ASSERT_GT(put_data_block(&f, 1, 2, 0, a.data()), 0);
  ASSERT_GT(put_data_block(&f, 2, 2, 0, b.data()), 0);
  const Bytes good = read_bytes(path);
  // Block 2's header follows block 1's 22 header bytes and 64 payload bytes.
  const size_t b1 = static_cast<size_t>(first), b2 = b1 + 22 + 64;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    int block;
  };
  const Case cases[] = {
      // Block 1 has the bytes of block 2 behind it to over-read.
      {"block longer than data_block_length", [&](Bytes& x) { put32(x, b1 + kBlockLength, 65); }, 1},
      {"huge block length", [&](Bytes& x) { put32(x, b1 + kBlockLength, 0xFFFFFFF0); }, 1},
      {"data_offset 0", [&](Bytes& x) { put32(x, b2 + kDataOffset, 0); }, 2},
      {"data_offset inside its own header",
       [&](Bytes& x) { put32(x, b2 + kDataOffset, static_cast<uint32_t>(b2 + 4)); }, 2},
      {"data_offset past the end", [&](Bytes& x) { put32(x, b2 + kDataOffset, 0x7FFFFFF0); }, 2},
      {"payload cut short", [&](Bytes& x) { x.resize(x.size() - 1); }, 2},
      {"next pointing back", [&](Bytes& x) { put32(x, b1 + kNextOffset, static_cast<uint32_t>(b1)); }, 2},
      {"next inside the header", [&](Bytes& x) { put32(x, b1 + kNextOffset, static_cast<uint32_t>(b1 + 10)); }, 2},
      {"next past the end", [&](Bytes& x) { put32(x, b1 + kNextOffset, 0xFFFFFFFF); }, 2},
      {"first block past the end",
       [&](Bytes& x) {
         put32(x, 14, 0x7FFFFFFF);
         fix_checksum(x);
       },
       1},
      {"negative first block",
       [&](Bytes& x) {
         put32(x, 14, 0x80000000);
         fix_checksum(x);
       },
       1},
  };
  // Each case reads into 64 bytes plus 16 guard bytes, which must be untouched, and every refusal
  // leaves the file closed.
  for (const Case& c : cases) {
    Bytes bytes = good;
    c.edit(bytes);
    rewrite(bytes);
    Bytes buf(64 + 16, kGuard);
    EXPECT_EQ(get_data_block(&f, c.block, 0, nullptr, nullptr, buf.data()), -1) << c.what;
    EXPECT_TRUE(std::all_of(buf.begin() + 64, buf.end(), [](uint8_t v) { return v == kGuard; })) << c.what;
    EXPECT_EQ(get_extended_data_block(&f, c.block, 0, nullptr, nullptr, buf.data(), nullptr), -1) << c.what;
    EXPECT_TRUE(std::all_of(buf.begin() + 64, buf.end(), [](uint8_t v) { return v == kGuard; })) << c.what;
    EXPECT_EQ(state_file(&f), kClosed) << c.what;
  }

  // A chain that loops ends every walk, also in revision 10 and in the lister.
  Bytes loop = good;
  // Block 2 points back at block 1, and both counts are raised far above the blocks there, so the
  // counts alone would not end the walk.
  put32(loop, b2 + kNextOffset, static_cast<uint32_t>(b1));
  put16(loop, kBlockCount, 0x7FFF);
  put32(loop, kLongCount, 1000000);
  fix_checksum(loop);
  rewrite(loop);
  int total = 0;
  EXPECT_EQ(get_data_info(&f, &total, nullptr, nullptr, nullptr), 0);
  // Even a refused listing reports the count from the header.
  EXPECT_EQ(total, 1000000);
  EXPECT_EQ(get_data_block(&f, 3, 0, nullptr, nullptr, nullptr), -1);
  put16(loop, kRevision, 0x000A);
  fix_checksum(loop);
  rewrite(loop);
  EXPECT_EQ(get_data_block(&f, 3, 0, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(get_extended_data_block(&f, 3, 0, nullptr, nullptr, nullptr, nullptr), -1);

  // Revision 10 has no count to stop its walks: a block whose next offset is
  // its own header ends them at once, as every hop must move forward. The
  // reads are counted (and fail past a bound) so that a walk going round
  // fails here instead of hanging.
  Bytes self = good;
  put16(self, kRevision, 0x000A);
  put32(self, b1 + kNextOffset, static_cast<uint32_t>(b1));
  fix_checksum(self);
  rewrite(self);
  static int reads;
  reads = 0;
  rt::IoHooks counting{};
  // Reads beyond 10000 fail with EIO, so a walk that keeps going round ends in a failure.
  counting.read = [](int fd, void* b, size_t n) -> ssize_t {
    if (++reads > 10000) {
      errno = EIO;
      return -1;
    }
    return ::read(fd, b, n);
  };
  rt::set_io_hooks(&counting);
  Bytes payload(64);
  EXPECT_EQ(get_data_block(&f, 3, 0, nullptr, nullptr, payload.data()), -1);
  EXPECT_EQ(get_data_block(&f, 3, 0, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(get_extended_data_block(&f, 3, 0, nullptr, nullptr, payload.data(), nullptr), -1);
  EXPECT_EQ(get_data_info(&f, &total, nullptr, nullptr, nullptr), 0);
  rt::set_io_hooks(nullptr);
  // Under fifty reads: the walks ended at the self-pointing block at once.
  EXPECT_LT(reads, 50);

  // A count above the blocks there: the lister ends on the short read.
  Bytes more = good;
  // Both counts say 3 where two blocks exist.
  put32(more, kLongCount, 3);
  put16(more, kBlockCount, 3);
  fix_checksum(more);
  rewrite(more);
  std::vector<uint32_t> numbers(3);
  EXPECT_EQ(get_data_info(&f, &total, nullptr, numbers.data(), nullptr), 0);
  // The lister gives 0, yet the entries it read before the short read are filled.
  EXPECT_EQ(numbers[1], 2u);
}

TEST_F(Blocks, HostileExtendedBlocks) {
  make(64, 0x3000);
  const Bytes a = random_bytes(64);
  const Bytes info = bytes_of("twelve bytes");
  ASSERT_GT(put_extended_data_block(&f, 1, 2, 0, a.data(), info.data()), 0);
  const Bytes good = read_bytes(path);
  Bytes buf(64), info_back(12);
  reopen();
  ASSERT_GT(get_extended_data_block(&f, 1, 0, nullptr, nullptr, buf.data(), info_back.data()), 0);
  EXPECT_EQ(info_back, info);
  EXPECT_EQ(buf, a);

  Bytes wide = good;
  // 64 is above the 60 bytes the test allows as the most.
  put16(wide, kExtLength, 64);  // above 4 x 15
  fix_checksum(wide);
  rewrite(wide);
  EXPECT_EQ(get_extended_data_block(&f, 1, 0, nullptr, nullptr, buf.data(), info_back.data()), -1);

  Bytes cut = good;
  // The last 10 bytes of the block are gone.
  cut.resize(cut.size() - 10);
  rewrite(cut);
  EXPECT_EQ(get_extended_data_block(&f, 1, 0, nullptr, nullptr, buf.data(), info_back.data()), -1);

  Bytes longer = good;
  // block_length 65 against data_block_length 64.
  put32(longer, static_cast<size_t>(first) + kBlockLength, 65);
  rewrite(longer);
  EXPECT_EQ(get_extended_data_block(&f, 1, 0, nullptr, nullptr, buf.data(), nullptr), -1);
}

TEST_F(Blocks, HostileArchivesGiveErrorFourteen) {
  constexpr uint32_t kLen = 22890;  // the entry of the committed archives
  make(kLen);
  const Bytes packed = compressible(kLen);
  const int64_t end = put_long_data_block(&f, 1, 0x1000, kLen, 0, packed.data());
  ASSERT_GT(end, 0);
  const Bytes good = read_bytes(path);
  const size_t b1 = static_cast<size_t>(first);
  const size_t data = b1 + 22;
  // Everything up to and including block 1's header.
  const Bytes prefix(good.begin(), good.begin() + static_cast<long>(data));

  // A file whose block holds the given archive bytes, and block_length.
  auto with_archive = [&](const Bytes& archive, uint32_t block_length) {
    Bytes x = prefix;
    x.insert(x.end(), archive.begin(), archive.end());
    put32(x, b1 + kNextOffset, static_cast<uint32_t>(x.size()));
    put32(x, b1 + kBlockLength, block_length);
    return x;
  };
  const Bytes archive(good.begin() + static_cast<long>(data), good.end());
  Bytes flipped = archive;
  // One bit of the archive changed.
  flipped[60] ^= 0x40;
  struct Case {
    const char* what;
    Bytes file;
  };
  const Case cases[] = {
      {"corrupt deflate data", with_archive(flipped, kLen)},
      {"not an archive", with_archive(bytes_of("no archive here, just text of some length"), kLen)},
      {"entry larger than block_length", with_archive(archive, kLen - 1)},
      {"bzip2 entry", with_archive(read_bytes(std::string(DATAFILE_FIXTURES) + "/bzip2.zip"), kLen)},
      {"encrypted entry", with_archive(read_bytes(std::string(DATAFILE_FIXTURES) + "/encrypted.zip"), kLen)},
      {"stored size equal to block_length", with_archive(archive, static_cast<uint32_t>(archive.size()))},
      {"stored bytes past the end",
       [&] {
         Bytes x = good;
         put32(x, b1 + kNextOffset, static_cast<uint32_t>(good.size() + 100));
         return x;
       }()},
      {"empty archive",
       [&] {
         Bytes x = good;
         put32(x, b1 + kNextOffset, static_cast<uint32_t>(data));
         return x;
       }()},
  };
  // Every case is a read error, writes nothing past kLen and leaves the file closed.
  for (const Case& c : cases) {
    rewrite(c.file);
    Bytes buf(kLen + 16, kGuard);
    EXPECT_EQ(get_data_block(&f, 1, 0, nullptr, nullptr, buf.data()), -1) << c.what;
    EXPECT_EQ(error_file(&f), QWFILE_READ) << c.what;
    EXPECT_TRUE(std::all_of(buf.begin() + kLen, buf.end(), [](uint8_t v) { return v == kGuard; })) << c.what;
    EXPECT_EQ(state_file(&f), kClosed);
  }

  // Archives of other writers are read as ours.
  for (const char* name : {"deflate.zip", "pipe.zip", "python_stream.zip", "two.zip", "comment.zip"}) {
    rewrite(with_archive(read_bytes(std::string(DATAFILE_FIXTURES) + "/" + name), kLen));
    Bytes buf(kLen);
    EXPECT_GT(get_data_block(&f, 1, 0, nullptr, nullptr, buf.data()), 0) << name;
    // Each fixture entry starts with these 18 bytes.
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 18), "sample 0\nsample 1\n") << name;
  }
}

TEST_F(Blocks, CompressBufferWritesTheArchiveOrReportsWhyNot) {
  make(16);
  // Closing the object makes the first write fail.
  close_file(&f);
  const Bytes packed = compressible(100000);
  // The object is closed: the write fails and says so.
  EXPECT_EQ(compress_buf_and_write_to_file(&f, const_cast<uint8_t*>(packed.data()), 100000), zipkit::kZipWriteFailed);
  ASSERT_GE(reopen_file(&f), 0);
  // The archive is written at the end of the file; at is where it starts.
  const int64_t at = end_file(&f);
  EXPECT_EQ(compress_buf_and_write_to_file(&f, const_cast<uint8_t*>(packed.data()), 100000), zipkit::kZipOk);
  const int64_t archive_end = tell_file(&f);
  Bytes noise = random_bytes(1000);
  // 1000 random bytes do not shrink: kZipNotSmaller, and the position stays where it was.
  EXPECT_EQ(compress_buf_and_write_to_file(&f, noise.data(), 1000), zipkit::kZipNotSmaller);
  EXPECT_EQ(tell_file(&f), archive_end);
  close_file(&f);
  const Bytes file = read_bytes(path);
  const Bytes archive(file.begin() + at, file.end());
  Bytes back(100000);
  // The archive written before is read back as one entry of 100000 bytes.
  EXPECT_EQ(zipkit::extract_first_entry(archive.data(), archive.size(), back.data(), back.size(), nullptr).status,
            zipkit::kZipOk);
  EXPECT_EQ(back, packed);
}

TEST_F(Blocks, HostileImages) {
  _qwfile_header hdr{};
  // Each block is 22 header bytes plus 16 payload bytes, 38 in all, so two blocks end at 42 + 76 =
  // 118.
  hdr.first_block_offset = 42;
  hdr.data_block_length = 16;
  Bytes image(42 + 2 * 38);
  const Bytes a = random_bytes(16, 1), b = random_bytes(16, 2);
  // 42 + 38 = 80, where the second block begins.
  ASSERT_EQ(put_data_block_to_buffer(image.data() + 42, &hdr, 42, 1, 2, 0, a.data()), 80);
  ASSERT_EQ(put_data_block_to_buffer(image.data() + 80, &hdr, 80, 2, 2, 0, b.data()), 118);
  const int32_t size = static_cast<int32_t>(image.size());
  Bytes buf(16 + 16, kGuard);
  ASSERT_EQ(get_data_block_from_buffer(image.data(), size, &hdr, 2, 0, nullptr, nullptr, buf.data()), 118);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), buf.begin()));

  struct Case {
    const char* what;
    std::function<void(Bytes&)> edit;
    int32_t size;
  };
  const Case cases[] = {
      {"image cut inside the payload", nullptr, size - 1},
      {"image cut inside the header", nullptr, 80 + 10},
      {"payload longer than data_block_length",
       [](Bytes& x) {
         // next and block_length both move one byte on, and the size passed grows with them, so
         // only the length check can refuse this block.
         put32(x, 80 + kNextOffset, 119);
         put32(x, 80 + kBlockLength, 17);
       },
       size + 1},
      {"block_length past the next block header", [](Bytes& x) { put32(x, 80 + kBlockLength, 17); }, size + 1},
      {"data_offset 0", [](Bytes& x) { put32(x, 80 + kDataOffset, 0); }, size},
      {"data_offset behind next",
       [](Bytes& x) {
         // The payload would start behind the next header.
         put32(x, 80 + kDataOffset, 117);
         put32(x, 80 + kNextOffset, 110);
       },
       size},
      {"next pointing back", [](Bytes& x) { put32(x, 42 + kNextOffset, 42); }, size},
      {"next past the image", [](Bytes& x) { put32(x, 42 + kNextOffset, 0xFFFFFF00); }, size},
      {"negative size", nullptr, -5},
  };
  for (const Case& c : cases) {
    Bytes x = image;
    // One spare byte, so that sizes of size + 1 stay inside the vector.
    x.resize(x.size() + 1);
    if (c.edit) c.edit(x);
    std::fill(buf.begin(), buf.end(), kGuard);
    EXPECT_EQ(get_data_block_from_buffer(x.data(), c.size, &hdr, 2, 0, nullptr, nullptr, buf.data()), -1) << c.what;
    EXPECT_TRUE(std::all_of(buf.begin() + 16, buf.end(), [](uint8_t v) { return v == kGuard; })) << c.what;
  }
  // A position past the image, and a negative first block.
  EXPECT_EQ(get_data_block_from_buffer(image.data(), size, &hdr, 2, size, nullptr, nullptr, buf.data()), -1);
  _qwfile_header bad = hdr;
  bad.first_block_offset = -100;
  EXPECT_EQ(get_data_block_from_buffer(image.data(), size, &bad, 2, 0, nullptr, nullptr, buf.data()), -1);
  // A position this close to INT32_MAX plus the 38 bytes of a block does not fit in int32_t.
  EXPECT_EQ(put_data_block_to_buffer(image.data(), &hdr, INT32_MAX - 30, 1, 2, 0, a.data()), -1);
  EXPECT_EQ(put_data_block_to_buffer(nullptr, &hdr, 0, 1, 2, 0, a.data()), -1);
}

// Files past 4 GiB (sparse): the fixed and extended writers refuse offsets
// their 32-bit fields cannot hold, the long writer stores bits 32-39 in the
// bytes of short_block_no, and the readers use those bytes only there.
TEST_F(Blocks, OffsetsPastFourGiB) {
  make(32);
  const Bytes a = random_bytes(32);
  // Garbage in short_block_no of a small file is ignored.
  ASSERT_GT(put_data_block(&f, 1, 2, 0, a.data()), 0);
  Bytes small = read_bytes(path);
  // Garbage in short_block_no of a small file is ignored.
  put16(small, static_cast<size_t>(first) + kShortNo, 0x0101);
  rewrite(small);
  Bytes buf(32);
  EXPECT_GT(get_data_block(&f, 1, 0, nullptr, nullptr, buf.data()), 0);
  EXPECT_EQ(buf, a);

  // Block 1 made to end past 4 GiB (bit 32 of its next offset in byte 1 of
  // short_block_no), so the next block starts there.
  const int64_t big = (int64_t{1} << 32) + 1000;
  // Byte 1 of short_block_no set to 1 is bit 32 of the next offset, whose low 32 bits are set to
  // 1000 next, so block 1's next is big.
  put16(small, static_cast<size_t>(first) + kShortNo, 0x0100);
  put32(small, static_cast<size_t>(first) + kNextOffset, static_cast<uint32_t>(big));
  rewrite(small);
  // The file is grown sparse to big, so the next block starts past 4 GiB.
  std::filesystem::resize_file(path, static_cast<uintmax_t>(big));
  EXPECT_EQ(put_data_block(&f, 2, 2, 0, a.data()), 0);
  EXPECT_EQ(put_extended_data_block(&f, 2, 2, 0, a.data(), nullptr), 0);
  // Neither refusing writer changed the file.
  EXPECT_EQ(file_size(), big);
  const int64_t end = put_long_data_block(&f, 3, 0, 32, 0, a.data());
  ASSERT_EQ(end, big + 22 + 32);
  Bytes head(22);
  {
    std::ifstream in(path, std::ios::binary);
    in.seekg(big);
    in.read(reinterpret_cast<char*>(head.data()), 22);
  }
  EXPECT_EQ(head[0], 1);  // bits 32-39 of the payload offset
  EXPECT_EQ(head[1], 1);  // and of the next offset
  // The low 32 bits of big + 22, that is 1022.
  EXPECT_EQ(le32(head, kDataOffset), static_cast<uint32_t>(big + 22));
  std::fill(buf.begin(), buf.end(), 0);
  EXPECT_EQ(get_data_block(&f, 3, big, nullptr, nullptr, buf.data()), end);
  EXPECT_EQ(buf, a);
  EXPECT_EQ(get_data_block(&f, 3, big, nullptr, nullptr, nullptr), end);
}

}  // namespace

namespace {

// Random damage to a file of every block kind: every reader stays inside the
// buffers a caller sizes from the header, and every walk ends.
TEST_F(Blocks, RandomDamageNeverLeavesTheCallersBuffers) {
  constexpr uint32_t kLen = 2048;
  make(kLen, 0x3000);
  const Bytes a = random_bytes(kLen, 1);
  const Bytes packed = compressible(kLen);
  for (int i = 0; i < 3; ++i) ASSERT_GT(put_data_block(&f, i, 2, 0, a.data()), 0);
  ASSERT_GT(put_long_data_block(&f, 3, 0x1000, kLen, 0, packed.data()), 0);
  ASSERT_GT(put_long_data_block(&f, 4, 0x1000, kLen, 0, packed.data()), 0);
  ASSERT_GT(put_extended_data_block(&f, 5, 2, 0, a.data(), nullptr), 0);
  const Bytes good = read_bytes(path);

  // A fixed seed, so every run damages the same bytes.
  std::mt19937 gen(2024);
  for (int round = 0; round < 300; ++round) {
    Bytes bytes = good;
    // One to six changed bytes per round.
    const int hits = 1 + static_cast<int>(gen() % 6);
    for (int h = 0; h < hits; ++h) {
      // Mostly the block chain and the archives, sometimes the header.
      const size_t at = gen() % 4 == 0 ? gen() % 42 : static_cast<size_t>(first) + gen() % (bytes.size() - first);
      bytes[at] = static_cast<uint8_t>(gen());
    }
    // One round in eight also loses up to 199 bytes at the end.
    if (gen() % 8 == 0) bytes.resize(bytes.size() - gen() % 200);
    // The checksum is fixed after the damage, so the damage reaches the readers instead of
    // stopping at the header check.
    fix_checksum(bytes);
    write_bytes(path, bytes);
    unlink_qwfile(&f);
    create_empty_file(&f);
    ASSERT_EQ(open_qwfile(&f, path.c_str(), nullptr), 1);
    // Rounds whose header still fails validation are skipped.
    if (valid_qwfile(&f, kId, 0) <= 0) continue;
    const uint32_t dbl = f.header->data_block_length;
    const uint16_t ext = f.header->block_ext_length;
    int total = 0;
    uint32_t length = 0;
    int warning = 0;
    get_data_info(&f, &total, &length, nullptr, &warning);
    // Arrays are sized from the count the lister reported, as a caller would size them.
    if (total > 0 && total < 100000) {
      std::vector<uint32_t> numbers(static_cast<size_t>(total)), lengths(static_cast<size_t>(total));
      std::vector<int16_t> infos(static_cast<size_t>(total));
      std::vector<uint16_t> types(static_cast<size_t>(total));
      get_extended_data_info(&f, &total, &length, numbers.data(), lengths.data(), &warning, infos.data(), types.data());
    }
    // 4 << 20 is 4 MiB.
    if (dbl > (4u << 20)) continue;  // no caller would size a buffer like that
    // Payload and info buffers are sized from the header, as a caller would size them.
    std::vector<uint8_t> buf(dbl), info(ext);
    for (int n = 0; n < 7; ++n) {
      get_data_block(&f, n, 0, nullptr, nullptr, buf.data());
      get_data_block(&f, n, 0, nullptr, nullptr, nullptr);
      get_extended_data_block(&f, n, 0, nullptr, nullptr, buf.data(), info.data());
      // The buffer reader takes an int32_t size, so larger images are skipped.
      if (bytes.size() <= static_cast<size_t>(INT32_MAX))
        get_data_block_from_buffer(bytes.data(), static_cast<int32_t>(bytes.size()), f.header, n, 0, nullptr, nullptr,
                                   buf.data());
    }
    // Whatever the damage, each round leaves the file closed.
    EXPECT_EQ(state_file(&f), kClosed);
  }
}

}  // namespace
