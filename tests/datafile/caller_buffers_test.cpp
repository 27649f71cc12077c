// Every function of the data file library that fills or reads a caller's
// buffer, and the length it uses against that buffer. The table has one row
// for every function the library's headers declare with a pointer or array
// parameter (found by reading the headers, so a function added later without
// a row fails here): the length is one this object told its caller earlier
// (checked while another process changes the file in between), one the call
// itself is given, a fixed record size, or no buffer of the caller's is
// filled or read at all. Buffers are heap blocks of exactly the length the
// caller has, so the sanitizer build sees every byte past them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "datafile/blocks.h"
#include "datafile/curve_pack.h"
#include "datafile/file.h"
#include "datafile/qw_file.h"
#include "datafile/qw_zip.h"
#include "datafile/records.h"
#include "datafile/runtime_file.h"
#include "datafile/zip_kit.h"
#include "tests/datafile/declared_functions.h"
#include "tests/datafile/shared_files.h"
#include "tests/datafile/test_files.h"
#include "tests/support/hang_guard.h"

using namespace datafile;
using namespace datafile_test;

namespace {

// ---- the functions the headers declare with a pointer ---------------------------

// Every name declared or defined as a function (or constructor) with a pointer
// or array parameter in the headers of `dir`.
std::set<std::string> pointer_functions(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& [name, params] : declared_functions(dir))
    for (const std::string& p : params)
      if (p.find_first_of("*[") != std::string::npos) names.insert(name);
  return names;
}

// ---- the rows -----------------------------------------------------------------

enum class Bound {
  kTold,   // the length this object told its caller (or the caller gave it) earlier
  kGiven,  // a length or terminator the call itself is given
  kFixed,  // a record of fixed size
  kNone,   // no buffer of the caller's is filled or read
};

using Check = std::function<void(const std::string& dir)>;

struct Row {
  const char* name;
  Bound bound;
  const char* how;
  Check check;  // runs the function with buffers of exactly the length it may use
};

constexpr uint32_t kTold = 64;  // the data_block_length the caller is told
constexpr uint32_t kLonger = 4096;
constexpr uint16_t kToldExtension = 12;  // of bin identifier 0x3000
constexpr uint16_t kLongerExtension = 60;

// Samples of a slow curve: they compress well.
Bytes slow_curve(uint32_t no, uint32_t length) {
  Bytes b(length);
  for (uint32_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(100 + (i / 96 + no) % 20);
  return b;
}

// A heap block of exactly n bytes (at least one).
std::unique_ptr<uint8_t[]> exactly(size_t n) { return std::make_unique<uint8_t[]>(n == 0 ? 1 : n); }

// Another process appends a long block of kLonger bytes (an archive when
// `archive`), raising data_block_length.
bool long_block_in_child(const std::string& path, uint32_t no, bool archive) {
  return in_child([&] {
    Object o;
    if (!o.open(path)) return 3;
    const Bytes data = archive ? slow_curve(no, kLonger) : payload_of(no, kLonger);
    return put_long_data_block(&o.f, static_cast<int>(no), archive ? 0x1002 : 2, kLonger, 0, data.data()) > 0 ? 0 : 4;
  });
}

// Another process writes the file's identification again (the file has no
// block yet, so its front may change) with extension areas of
// kLongerExtension bytes, and two extended blocks of kTold bytes.
bool rewrite_with_longer_extension(const std::string& path) {
  return in_child([&] {
    Object o;
    if (!o.open(path) || reopen_file(&o.f) < 0) return 3;
    const std::string info = std::string("TITLE : longer areas") + '\0' + '\0';
    const uint8_t meas[4] = {};
    if (put_info(&o.f, kWriterId, 0xF000, info.c_str()) != 0 || put_measure_info(&o.f, meas, 1, 4, kTold) != 4)
      return 4;
    const Bytes area(kLongerExtension, 0xEA);
    for (uint32_t no = 1; no <= 2; ++no)
      if (put_extended_data_block(&o.f, static_cast<int>(no), 2, 0, payload_of(no, kTold).data(), area.data()) <= 0)
        return 5;
    return 0;
  });
}

// A reader that was told data_block_length kTold, with a buffer of exactly
// that, while another process appends a longer block and the reader counts
// the blocks again without asking for the length: the longer block is
// refused (QWFILE_OVERFLOW), the blocks it was told of still read, and once
// it asks again a buffer of the new length takes the longer block.
using BlockRead = std::function<int64_t(_file_class*, int no, uint8_t* buffer)>;
Check longer_block_refused(const char* name, const BlockRead& read, bool archive) {
  return [=](const std::string& dir) {
    const std::string what = std::string(name) + (archive ? ", an archive" : ", a plain block");
    const std::string path = dir + "/read_" + name + (archive ? "_zip" : "") + ".qdf";
    {
      Object w;
      make_data_file(w, path, kTold, "told", 2);
    }
    Object r;
    ASSERT_TRUE(r.open(path)) << what;
    int total = 0;
    uint32_t length = 0;
    ASSERT_EQ(get_data_info(&r.f, &total, &length, nullptr, nullptr), 1) << what;
    ASSERT_EQ(length, kTold) << what;
    const auto buffer = exactly(kTold);
    ASSERT_TRUE(long_block_in_child(path, 3, archive)) << what;
    ASSERT_EQ(get_data_info(&r.f, &total, nullptr, nullptr, nullptr), 1) << what;
    ASSERT_EQ(total, 3) << what;
    EXPECT_EQ(read(&r.f, 3, buffer.get()), -1) << what;
    EXPECT_EQ(error_file(&r.f), QWFILE_OVERFLOW) << what;
    EXPECT_GT(read(&r.f, 2, buffer.get()), 0) << what;
    const Bytes second = payload_of(2, kTold);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), buffer.get())) << what;

    ASSERT_EQ(get_data_info(&r.f, &total, &length, nullptr, nullptr), 1) << what;
    ASSERT_EQ(length, kLonger) << what;
    const auto longer = exactly(kLonger);
    EXPECT_GT(read(&r.f, 3, longer.get()), 0) << what;
    const Bytes third = archive ? slow_curve(3, kLonger) : payload_of(3, kLonger);
    EXPECT_TRUE(std::equal(third.begin(), third.end(), longer.get())) << what;
  };
}

// The extension area: a reader told kToldExtension bytes, after another
// process wrote the file's front again with longer areas and a listing loaded
// that header into the record.
void longer_extension_refused_to_reader(const std::string& dir) {
  const std::string path = dir + "/read_extension.qdf";
  {
    Object w;
    make_data_file(w, path, kTold, "told", 0);
  }
  Object r;
  ASSERT_TRUE(r.open(path));
  ASSERT_EQ(r.f.header->block_ext_length, kToldExtension);
  ASSERT_TRUE(rewrite_with_longer_extension(path));
  int total = 0;
  ASSERT_EQ(get_data_info(&r.f, &total, nullptr, nullptr, nullptr), 1);
  const auto payload = exactly(kTold);
  const auto area = exactly(kToldExtension);
  EXPECT_EQ(get_extended_data_block(&r.f, 1, 0, nullptr, nullptr, payload.get(), area.get()), -1);
  EXPECT_EQ(error_file(&r.f), QWFILE_OVERFLOW);
  // Without the area the payload reads; asked again (a validator), the area
  // reads too.
  EXPECT_GT(get_extended_data_block(&r.f, 1, 0, nullptr, nullptr, payload.get(), nullptr), 0);
  ASSERT_GT(valid_qwfile(&r.f, kWriterId, 0), 0);
  const auto longer = exactly(kLongerExtension);
  EXPECT_GT(get_extended_data_block(&r.f, 1, 0, nullptr, nullptr, payload.get(), longer.get()), 0);
  EXPECT_EQ(longer[kLongerExtension - 1], 0xEA);
}

// A writer whose caller saw data_block_length kTold (it gave it to
// put_measure_info) and holds a buffer of exactly that, after another process
// raised the length with a long block before the object wrote a block: the
// header on disk asks for more, so nothing is written (QWFILE_OVERFLOW) and
// the record stays as it was; once the caller asks again, a buffer of the new
// length goes in.
using BlockWrite = std::function<int64_t(_file_class*, int no, const uint8_t* buffer)>;
Check longer_payload_refused(const char* name, const BlockWrite& write) {
  return [=](const std::string& dir) {
    const std::string path = dir + "/write_" + name + ".qdf";
    Object w;
    make_data_file(w, path, kTold, "told", 0);
    close_file(&w.f);
    const Bytes own = payload_of(2, kTold);
    const auto buffer = exactly(kTold);
    std::memcpy(buffer.get(), own.data(), kTold);
    ASSERT_TRUE(long_block_in_child(path, 1, false)) << name;
    const Bytes before = read_bytes(path);
    const _qwfile_header record = *w.f.header;
    EXPECT_EQ(write(&w.f, 2, buffer.get()), 0) << name;
    EXPECT_EQ(error_file(&w.f), QWFILE_OVERFLOW) << name;
    EXPECT_EQ(read_bytes(path), before) << name << ": the file changed";
    EXPECT_EQ(std::memcmp(w.f.header, &record, sizeof record), 0) << name << ": the record changed";

    int total = 0;
    uint32_t length = 0;
    ASSERT_EQ(get_data_info(&w.f, &total, &length, nullptr, nullptr), 1) << name;
    ASSERT_EQ(length, kLonger) << name;
    const Bytes longer = payload_of(2, kLonger);
    const auto big = exactly(kLonger);
    std::memcpy(big.get(), longer.data(), kLonger);
    EXPECT_GT(write(&w.f, 2, big.get()), 0) << name;
    expect_blocks(path, {{1, kLonger}, {2, kLonger}}, name);
  };
}

// The extended writer's area after another process wrote the file's front
// again with longer areas and a listing loaded that header into the writer's
// record.
void longer_extension_refused_to_writer(const std::string& dir) {
  const std::string path = dir + "/write_extension.qdf";
  Object w;
  make_data_file(w, path, kTold, "told", 0);
  ASSERT_TRUE(rewrite_with_longer_extension(path));
  int total = 0;
  ASSERT_EQ(get_data_info(&w.f, &total, nullptr, nullptr, nullptr), 1);
  const auto payload = exactly(kTold);
  const auto area = exactly(kToldExtension);
  const Bytes before = read_bytes(path);
  EXPECT_EQ(put_extended_data_block(&w.f, 9, 2, 0, payload.get(), area.get()), 0);
  EXPECT_EQ(error_file(&w.f), QWFILE_OVERFLOW);
  EXPECT_EQ(read_bytes(path), before);
}

// The object's own long block raises the length it writes extended blocks of:
// its caller gave that length. Fixed-size blocks stay refused (the caller's
// fixed-size buffers hold the old length).
void own_raise_taken(const std::string& dir) {
  const std::string path = dir + "/own_raise.qdf";
  Object w;
  make_data_file(w, path, kTold, "own", 1);
  const auto longer = exactly(kLonger);
  std::memset(longer.get(), 0x33, kLonger);
  ASSERT_GT(put_long_data_block(&w.f, 2, 2, kLonger, 0, longer.get()), 0);
  EXPECT_GT(put_extended_data_block(&w.f, 3, 2, 0, longer.get(), nullptr), 0);
  const auto fixed = exactly(kTold);
  EXPECT_EQ(put_data_block(&w.f, 4, 2, 0, fixed.get()), 0);
  EXPECT_EQ(error_file(&w.f), QWFILE_OVERFLOW);
  const auto back = exactly(kLonger);
  EXPECT_GT(get_extended_data_block(&w.f, 3, 0, nullptr, nullptr, back.get(), nullptr), 0);
  EXPECT_EQ(std::memcmp(back.get(), longer.get(), kLonger), 0);
}

// A listing with arrays of exactly the count it gave, after another process
// appended blocks: it fills that count.
using Listing3 = std::function<int(_file_class*, int* total, size_t n, std::vector<std::unique_ptr<uint8_t[]>>&)>;
Check listing_keeps_its_count(const char* name, const Listing3& list) {
  return [=](const std::string& dir) {
    const std::string path = dir + "/list_" + name + ".qdf";
    {
      Object w;
      make_data_file(w, path, kTold, "listed", 3);
    }
    Object r;
    ASSERT_TRUE(r.open(path)) << name;
    int total = 0;
    ASSERT_EQ(get_data_info(&r.f, &total, nullptr, nullptr, nullptr), 1) << name;
    ASSERT_EQ(total, 3) << name;
    ASSERT_TRUE(append_in_child(path, 4, 6, kTold)) << name;
    std::vector<std::unique_ptr<uint8_t[]>> arrays;
    EXPECT_EQ(list(&r.f, &total, 3, arrays), 1) << name;
    EXPECT_EQ(total, 3) << name;
    uint32_t first = 0;
    std::memcpy(&first, arrays[0].get(), sizeof first);
    EXPECT_EQ(first, 1u) << name;
  };
}

Listing3 arrays_of(const std::vector<size_t>& entry_sizes,
                   const std::function<int(_file_class*, int*, std::vector<std::unique_ptr<uint8_t[]>>&)>& call) {
  return [=](_file_class* f, int* total, size_t n, std::vector<std::unique_ptr<uint8_t[]>>& arrays) {
    for (size_t size : entry_sizes) arrays.push_back(exactly(n * size));
    return call(f, total, arrays);
  };
}

// A section or the area read into a buffer of exactly the size the last query
// gave, after another process made it longer and a listing loaded the new
// header into the record: nothing lands past the buffer.
using SectionRead = std::function<int32_t(_file_class*, char* buffer)>;
Check section_keeps_its_size(const char* name, const SectionRead& read, const std::function<int(_file_class*)>& grow) {
  return [=](const std::string& dir) {
    const std::string path = dir + "/section_" + name + ".qdf";
    {
      Object w;
      make_data_file(w, path, kTold, "sized", 0);
    }
    Object r;
    ASSERT_TRUE(r.open(path)) << name;
    const int32_t size = read(&r.f, nullptr);
    ASSERT_GT(size, 0) << name;
    ASSERT_TRUE(in_child([&] {
      Object o;
      if (!o.open(path) || reopen_file(&o.f) < 0) return 3;
      return grow(&o.f);
    })) << name;
    int total = 0;
    ASSERT_EQ(get_data_info(&r.f, &total, nullptr, nullptr, nullptr), 1) << name;
    const auto buffer = exactly(static_cast<size_t>(size));
    const int32_t got = read(&r.f, reinterpret_cast<char*>(buffer.get()));
    EXPECT_LE(got, size + 1) << name;
    const int32_t grown = read(&r.f, nullptr);
    EXPECT_GT(grown, size) << name;
    const auto whole = exactly(static_cast<size_t>(grown));
    EXPECT_GT(read(&r.f, reinterpret_cast<char*>(whole.get())), 0) << name;
  };
}

int grow_info(_file_class* f) {
  const std::string items = std::string("TITLE : a longer title than before") + '\0' + "AUTHOR : someone" + '\0' +
                            "COMPANY : somewhere" + '\0' + '\0';
  return put_info(f, kWriterId, 0x3000, items.c_str()) == 0 ? 0 : 4;
}
int grow_body(_file_class* f) {
  const std::string body = std::string("GAIN = 2") + '\0' + "OFFSET = 100" + '\0' + "MODE = fast" + '\0' + '\0';
  if (seek_file(f, f->header->setup_offset, rt::kFromStart) < 0) return 5;
  return put_body(f, body.c_str()) == 0 ? 0 : 4;
}
int grow_area(_file_class* f) { return put_measure_info(f, std::string(64, 'm').data(), 16, 4, kTold) == 64 ? 0 : 4; }

// A binary setup section, made longer by another process: its reader refuses
// a buffer of the old size (QWFILE_OVERFLOW).
void binary_setup_keeps_its_size(const std::string& dir) {
  const std::string path = dir + "/section_bin.qdf";
  {
    Object w;
    make_data_file(w, path, kTold, "binary", 0);
    ASSERT_GE(reopen_file(&w.f), 0);
    ASSERT_EQ(seek_file(&w.f, w.f.header->setup_offset, rt::kFromStart), w.f.header->setup_offset);
    ASSERT_EQ(put_bin_body(&w.f, (std::string("\x0F\0\0\0", 4) + "binary setup...").c_str()), 0);
  }
  Object r;
  ASSERT_TRUE(r.open(path));
  const int32_t size = get_bin_body(&r.f, nullptr);
  ASSERT_EQ(size, 28);
  ASSERT_TRUE(in_child([&] {
    Object o;
    if (!o.open(path) || reopen_file(&o.f) < 0) return 3;
    if (seek_file(&o.f, o.f.header->setup_offset, rt::kFromStart) < 0) return 5;
    const std::string longer = std::string("\x30\0\0\0", 4) + std::string(0x30, 'b');
    return put_bin_body(&o.f, longer.c_str()) == 0 ? 0 : 4;
  }));
  int total = 0;
  ASSERT_EQ(get_data_info(&r.f, &total, nullptr, nullptr, nullptr), 1);
  const auto buffer = exactly(static_cast<size_t>(size));
  EXPECT_EQ(get_bin_body(&r.f, reinterpret_cast<char*>(buffer.get())), 0);
  EXPECT_EQ(error_file(&r.f), QWFILE_OVERFLOW);
}

// ---- lengths given in the call -------------------------------------------------

// A file of two blocks of kTold bytes, read by a fresh object.
std::string two_blocks(const std::string& dir, const char* name) {
  const std::string path = dir + "/" + name + ".qdf";
  Object w;
  make_data_file(w, path, kTold, name, 2);
  return path;
}

void file_transfers(const std::string& dir) {
  const std::string path = two_blocks(dir, "transfers");
  _file_class f{};
  create_empty_file(&f);
  ASSERT_GE(open_file(&f, path.c_str()), 0);
  const auto buffer = exactly(100);
  EXPECT_EQ(read_file(&f, buffer.get(), 100), 100);
  EXPECT_EQ(seek_file(&f, kHeaderSize, rt::kFromStart), int64_t{kHeaderSize});
  EXPECT_GT(read_file_c(&f, reinterpret_cast<char*>(buffer.get()), 100), 0);
  EXPECT_GE(read_compressed(&f, reinterpret_cast<char*>(buffer.get()), 100), 0);
  EXPECT_EQ(rt::CVI_ReadFile(f.handle, buffer.get(), 100), 100);
  EXPECT_EQ(end_file(&f), size_of(path));
  EXPECT_EQ(write_file(&f, buffer.get(), 100), 100);
  EXPECT_EQ(rt::CVI_WriteFile(f.handle, buffer.get(), 100), 100);
  const std::string text = "a line\n";
  EXPECT_EQ(write_file_c(&f, text.c_str()), 8);
  EXPECT_EQ(writef(&f, "%s", text.c_str()), 8);
  const auto name = exactly(4);
  EXPECT_EQ(get_filename_n(&f, reinterpret_cast<char*>(name.get()), 4), -1);  // "/transfers" needs 11
  const auto whole = exactly(kPathCapacity);
  EXPECT_EQ(get_filename(&f, reinterpret_cast<char*>(whole.get())), 0);
  close_and_free(&f);
}

void sections_with_capacity(const std::string& dir) {
  const std::string path = two_blocks(dir, "capacity");
  Object r;
  ASSERT_TRUE(r.open(path));
  const auto small = exactly(4);
  EXPECT_GE(get_n(&r.f, kSetupSection, nullptr, reinterpret_cast<char*>(small.get()), 4), 0);
  EXPECT_EQ(get_measure_info_n(&r.f, small.get(), 3, nullptr, nullptr), 0);
  EXPECT_EQ(error_file(&r.f), QWFILE_OVERFLOW);
  EXPECT_EQ(get_measure_info_n(&r.f, small.get(), 4, nullptr, nullptr), 4);
}

void images(const std::string&) {
  _qwfile_header hdr{};
  hdr.first_block_offset = 42;
  hdr.data_block_length = kTold;
  Bytes image(42 + 22 + kTold + 22 + kLonger);
  const Bytes a = payload_of(1, kTold), b = payload_of(2, kLonger);
  ASSERT_EQ(put_data_block_to_buffer(image.data() + 42, &hdr, 42, 1, 2, 0, a.data()), 42 + 22 + int32_t{kTold});
  ASSERT_GT(
      put_long_data_block_to_buffer(image.data() + 42 + 22 + kTold, &hdr, 42 + 22 + kTold, 2, 2, kLonger, 0, b.data()),
      0);
  const auto buffer = exactly(hdr.data_block_length);
  EXPECT_GT(get_data_block_from_buffer(image.data(), static_cast<int32_t>(image.size()), &hdr, 2, 0, nullptr, nullptr,
                                       buffer.get()),
            0);
  // A caller's record that says less refuses the longer block.
  _qwfile_header told = hdr;
  told.data_block_length = kTold;
  EXPECT_EQ(get_data_block_from_buffer(image.data(), static_cast<int32_t>(image.size()), &told, 2, 0, nullptr, nullptr,
                                       buffer.get()),
            -1);
}

void archives(const std::string& dir) {
  const Bytes data = slow_curve(1, kLonger);
  std::vector<uint8_t> archive;
  ASSERT_EQ(qwzip::compress_block(data.data(), kLonger, archive), zipkit::kZipOk);
  const auto out = exactly(kLonger - 1);
  bool aborted = false;
  EXPECT_NE(qwzip::uncompress_block(archive.data(), archive.size(), out.get(), kLonger - 1, &aborted), zipkit::kZipOk);
  EXPECT_NE(zipkit::extract_first_entry(archive.data(), archive.size(), out.get(), kLonger - 1, nullptr).status,
            zipkit::kZipOk);
  std::vector<uint8_t> again;
  EXPECT_EQ(zipkit::create_archive(data.data(), kLonger, kLonger, again, nullptr), zipkit::kZipOk);
  const auto text = exactly(8);
  EXPECT_EQ(zipkit::ZipFormatMessage(zipkit::kZipNoEntry, reinterpret_cast<char*>(text.get()), 8), 7u);
  EXPECT_EQ(text[7], 0);
  const std::string path = two_blocks(dir, "archive_at_end");
  _file_class f{};
  create_empty_file(&f);
  ASSERT_GE(open_file(&f, path.c_str()), 0);
  ASSERT_GT(end_file(&f), 0);
  const auto source = exactly(kLonger);
  std::memcpy(source.get(), data.data(), kLonger);
  EXPECT_EQ(compress_buf_and_write_to_file(&f, source.get(), kLonger), 0u);
  close_and_free(&f);
}

void curves(const std::string&) {
  const auto samples = std::make_unique<uint16_t[]>(50);
  for (int i = 0; i < 50; ++i) samples[static_cast<size_t>(i)] = static_cast<uint16_t>(1000 + i);
  const auto packed = exactly(100);
  EXPECT_LT(compress_curve(samples.get(), packed.get(), 100), 100);
}

void strings(const std::string&) {
  const char run[] = {'a', '\0', 'b', '\0', '\0'};
  int offs = 0;
  char** list = qw_strconvert_n(run, sizeof run, &offs);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(offs, 4);
  qw_strfree(list);
  EXPECT_EQ(qw_strconvert_n(run, 3, &offs), nullptr);  // not closed within 3 bytes
  char text[] = "  a   b ; comment";
  EXPECT_EQ(qw_strcompress(text), 3);
}

void records(const std::string&) {
  _qwfile_header h{};
  h.valid_marker = kValidMarker;
  const auto image = exactly(kHeaderSize);
  encode_header(h, image.get());
  prepare_hdr_chksum(image.get());
  EXPECT_TRUE(header_image_valid(image.get()));
  EXPECT_EQ(header_word_sum(image.get()), kChecksumTarget);
  const auto block = exactly(kBlockHeaderSize);
  encode_block_header(_data_block_header{}, block.get());
  const uint32_t block_no = decode_block_header(block.get()).block_no;  // a copy: the record is packed
  EXPECT_EQ(block_no, 0u);
  const auto para = exactly(kBinParaHeaderSize);
  encode_bin_para_header(_bin_para_header{}, para.get());
  const int32_t value1 = decode_bin_para_header(para.get()).value1;
  EXPECT_EQ(value1, 0);
  const auto word = exactly(4);
  store_u32(word.get(), 0x01020304);
  store_u16(word.get(), 0x0506);
  EXPECT_EQ(load_u32(word.get()), 0x01020506u);
  EXPECT_EQ(load_u16(word.get()), 0x0506);
  EXPECT_EQ(load_i32(word.get()), 0x01020506);
  EXPECT_EQ(load_i16(word.get()), 0x0506);
  const uint16_t marker = decode_header(image.get()).valid_marker;
  EXPECT_EQ(marker, kValidMarker);
}

const std::vector<Row>& rows() {
  const auto get_block = [](_file_class* f, int no, uint8_t* b) {
    return get_data_block(f, no, 0, nullptr, nullptr, b);
  };
  const auto get_extended = [](_file_class* f, int no, uint8_t* b) {
    return int64_t{get_extended_data_block(f, no, 0, nullptr, nullptr, b, nullptr)};
  };
  static const std::vector<Row> all = {
      // Lengths told earlier.
      {"get_data_block", Bound::kTold, "data_block_length told (Told::kLength)",
       [=](const std::string& d) {
         longer_block_refused("get_data_block", get_block, false)(d);
         longer_block_refused("get_data_block", get_block, true)(d);
       }},
      {"get_extended_data_block", Bound::kTold,
       "data_block_length and block_ext_length told (Told::kLength, kExtension)",
       [=](const std::string& d) {
         longer_block_refused("get_extended_data_block", get_extended, false)(d);
         longer_extension_refused_to_reader(d);
       }},
      {"put_data_block", Bound::kTold, "data_block_length the caller saw or gave, and the fixed-size length",
       longer_payload_refused(
           "put_data_block",
           [](_file_class* f, int no, const uint8_t* b) { return int64_t{put_data_block(f, no, 2, 0, b)}; })},
      {"put_extended_data_block", Bound::kTold, "data_block_length and block_ext_length the caller saw or gave",
       [](const std::string& d) {
         longer_payload_refused("put_extended_data_block", [](_file_class* f, int no, const uint8_t* b) {
           return int64_t{put_extended_data_block(f, no, 2, 0, b, nullptr)};
         })(d);
         longer_extension_refused_to_writer(d);
         own_raise_taken(d);
       }},
      {"get_data_info", Bound::kTold, "the count of the last listing that gave *total (Told::kBlocks)",
       listing_keeps_its_count("get_data_info", arrays_of({4},
                                                          [](_file_class* f, int* total, auto& a) {
                                                            return get_data_info(
                                                                f, total, nullptr,
                                                                reinterpret_cast<uint32_t*>(a[0].get()), nullptr);
                                                          }))},
      {"get_extended_data_info", Bound::kTold, "the count of the last listing that gave *total (Told::kBlocks)",
       listing_keeps_its_count("get_extended_data_info", arrays_of({4, 4, 2, 2},
                                                                   [](_file_class* f, int* total, auto& a) {
                                                                     return get_extended_data_info(
                                                                         f, total, nullptr,
                                                                         reinterpret_cast<uint32_t*>(a[0].get()),
                                                                         reinterpret_cast<uint32_t*>(a[1].get()),
                                                                         nullptr,
                                                                         reinterpret_cast<int16_t*>(a[2].get()),
                                                                         reinterpret_cast<uint16_t*>(a[3].get()));
                                                                   }))},
      {"get", Bound::kTold, "the section length of the last size query (Told::kInfo, kSetup)",
       section_keeps_its_size(
           "get", [](_file_class* f, char* b) { return get(f, kInfoSection, kWriterId, b); }, grow_info)},
      {"get_info", Bound::kTold, "as get",
       section_keeps_its_size(
           "get_info", [](_file_class* f, char* b) { return get_info(f, b, kWriterId); }, grow_info)},
      {"get_body", Bound::kTold, "as get",
       section_keeps_its_size(
           "get_body", [](_file_class* f, char* b) { return get_body(f, b); }, grow_body)},
      {"get_bin_body", Bound::kTold, "as get; a longer section is refused (QWFILE_OVERFLOW)",
       binary_setup_keeps_its_size},
      {"get_measure_info", Bound::kTold, "the area length of the last size query (Told::kArea)",
       section_keeps_its_size(
           "get_measure_info", [](_file_class* f, char* b) { return get_measure_info(f, b, nullptr, nullptr); },
           grow_area)},
      // Lengths the call is given.
      {"get_n", Bound::kGiven, "capacity", sections_with_capacity},
      {"get_measure_info_n", Bound::kGiven, "capacity", sections_with_capacity},
      {"get_filename", Bound::kGiven, "kPathCapacity bytes", file_transfers},
      {"get_filename_n", Bound::kGiven, "capacity", file_transfers},
      {"read_file", Bound::kGiven, "size", file_transfers},
      {"read_file_c", Bound::kGiven, "size", file_transfers},
      {"read_compressed", Bound::kGiven, "size", file_transfers},
      {"write_file", Bound::kGiven, "size", file_transfers},
      {"write_file_c", Bound::kGiven, "the text's NUL", file_transfers},
      {"writef", Bound::kGiven, "the format and its arguments", file_transfers},
      {"CVI_ReadFile", Bound::kGiven, "count", file_transfers},
      {"CVI_WriteFile", Bound::kGiven, "count", file_transfers},
      {"put_long_data_block", Bound::kGiven, "block_length", own_raise_taken},
      {"compress_buf_and_write_to_file", Bound::kGiven, "block_length", archives},
      {"put_data_block_to_buffer", Bound::kGiven, "the caller's own record (file_hdr), which nothing else changes",
       images},
      {"put_long_data_block_to_buffer", Bound::kGiven, "block_length", images},
      {"get_data_block_from_buffer", Bound::kGiven, "the caller's own record (file_hdr) and buf_size", images},
      {"compress_block", Bound::kGiven, "block_length", archives},
      {"uncompress_block", Bound::kGiven, "capacity", archives},
      {"create_archive", Bound::kGiven, "length, and the area", archives},
      {"extract_first_entry", Bound::kGiven, "capacity", archives},
      {"ZipFormatMessage", Bound::kGiven, "size", archives},
      {"compress_curve", Bound::kGiven, "bytes", curves},
      {"qw_strconvert_n", Bound::kGiven, "size", strings},
      {"qw_strconvert", Bound::kGiven, "the multi-string's closing NUL", strings},
      {"qw_strconvert_ext", Bound::kGiven, "the multi-string's closing NUL", strings},
      {"qw_strcompress", Bound::kGiven, "the text's NUL (in place)", strings},
      {"qw_strfree", Bound::kGiven, "the list's closing NULL", strings},
      {"put", Bound::kGiven, "the multi-string's NULs, the binary part's length word", nullptr},
      {"put_info", Bound::kGiven, "the identifier's and the multi-string's NULs", nullptr},
      {"put_body", Bound::kGiven, "the multi-string's NULs, the binary part's length word", nullptr},
      {"put_bin_body", Bound::kGiven, "the length word in front of the data", nullptr},
      {"put_measure_info", Bound::kGiven, "no_of_meas_blocks x meas_block_length", nullptr},
      {"valid_qwfile", Bound::kGiven, "the identifier's NUL", nullptr},
      {"valid_qwfile_ext", Bound::kGiven, "the identifier's NUL; *bin_identifier", nullptr},
      {"valid_kep_file", Bound::kGiven, "the identifier's NUL", nullptr},
      {"open_qwfile", Bound::kGiven, "the path's and extension's NULs (kPathCapacity)", nullptr},
      {"create_qwfile", Bound::kGiven, "the path's and extension's NULs (kPathCapacity)", nullptr},
      {"create_file_class", Bound::kGiven, "the path's NUL (kPathCapacity)", nullptr},
      {"open_file", Bound::kGiven, "the path's NUL (kPathCapacity)", nullptr},
      {"create_file", Bound::kGiven, "the path's NUL (kPathCapacity)", nullptr},
      {"exist_file", Bound::kGiven, "the path's NUL", nullptr},
      {"check_qw_file_type", Bound::kGiven, "the path's NUL", nullptr},
      {"replace_under_lock", Bound::kGiven, "the path's NUL; *fresh", nullptr},
      {"ReplaceFile", Bound::kGiven, "the path's NUL", nullptr},
      {"CVI_OpenFile", Bound::kGiven, "the path's NUL", nullptr},
      {"GetFileAttrs", Bound::kGiven, "the path's NUL; *read_only", nullptr},
      {"IsRegularFile", Bound::kGiven, "the path's NUL", nullptr},
      {"PathIdentity", Bound::kGiven, "the path's NUL; *id", nullptr},
      // Records of fixed size.
      {"encode_header", Bound::kFixed, "kHeaderSize", records},
      {"decode_header", Bound::kFixed, "kHeaderSize", records},
      {"encode_block_header", Bound::kFixed, "kBlockHeaderSize", records},
      {"decode_block_header", Bound::kFixed, "kBlockHeaderSize", records},
      {"encode_bin_para_header", Bound::kFixed, "kBinParaHeaderSize", records},
      {"decode_bin_para_header", Bound::kFixed, "kBinParaHeaderSize", records},
      {"header_word_sum", Bound::kFixed, "kHeaderSize", records},
      {"header_image_valid", Bound::kFixed, "kHeaderSize", records},
      {"prepare_hdr_chksum", Bound::kFixed, "kHeaderSize", records},
      {"load_u16", Bound::kFixed, "2 bytes", records},
      {"load_u32", Bound::kFixed, "4 bytes", records},
      {"load_i16", Bound::kFixed, "2 bytes", records},
      {"load_i32", Bound::kFixed, "4 bytes", records},
      {"store_u16", Bound::kFixed, "2 bytes", records},
      {"store_u32", Bound::kFixed, "4 bytes", records},
      {"HandleIdentity", Bound::kFixed, "*id", nullptr},
      // No buffer of the caller's.
      {"create_empty_file", Bound::kNone, "the file object", nullptr},
      {"delete_file", Bound::kNone, "the file object", nullptr},
      {"dup_file", Bound::kNone, "the file object", nullptr},
      {"reopen_file", Bound::kNone, "the file object", nullptr},
      {"close_file", Bound::kNone, "the file object", nullptr},
      {"close_and_free", Bound::kNone, "the file object", nullptr},
      {"unlink_file", Bound::kNone, "the file object", nullptr},
      {"unlink_qwfile", Bound::kNone, "the file object", nullptr},
      {"tell_file", Bound::kNone, "the file object", nullptr},
      {"rewind_file", Bound::kNone, "the file object", nullptr},
      {"seek_file", Bound::kNone, "the file object", nullptr},
      {"size_file", Bound::kNone, "the file object", nullptr},
      {"end_file", Bound::kNone, "the file object", nullptr},
      {"error_file", Bound::kNone, "the file object", nullptr},
      {"state_file", Bound::kNone, "the file object", nullptr},
      {"set_io_hooks", Bound::kNone, "a record of hooks", nullptr},
      {"forget_header", Bound::kNone, "the record's address only", nullptr},
      {"forget_record", Bound::kNone, "the record's address only", nullptr},
      {"tell", Bound::kNone, "the record's address only", nullptr},
      {"told", Bound::kNone, "the record's address only", nullptr},
      {"show_header", Bound::kNone, "the object's own record", nullptr},
      {"take_header", Bound::kNone, "the object's own record", nullptr},
      {"store_header", Bound::kNone, "the file object and a record", nullptr},
      {"WriterLock", Bound::kNone, "the file object", nullptr},
      {"begin", Bound::kNone, "WriterLock::begin: *on_disk", nullptr},
      {"refuse", Bound::kNone, "the object's error code only", nullptr},
  };
  return all;
}

// ---- the cases --------------------------------------------------------------------

TEST(CallerBuffers, EveryFunctionDeclaredWithAPointerHasARow) {
  const std::set<std::string> declared = pointer_functions(DATAFILE_HEADERS);
  ASSERT_GT(declared.size(), 50u) << "the headers were not found or not read";
  std::set<std::string> listed;
  for (const Row& r : rows()) {
    EXPECT_TRUE(listed.insert(r.name).second) << r.name << ": two rows";
    EXPECT_EQ(declared.count(r.name), 1u) << r.name << ": a row for a function no header declares with a pointer";
    if (r.bound == Bound::kTold) {
      EXPECT_TRUE(r.check) << r.name << ": a length told earlier needs its check";
    }
  }
  for (const std::string& name : declared)
    EXPECT_EQ(listed.count(name), 1u) << name << ": declared with a pointer parameter, but has no row";
}

TEST(CallerBuffers, ToldLengthsHoldWhileAnotherProcessChangesTheFile) {
  testing_support::HangGuard guard(120);
  ScratchDir dir;
  for (const Row& r : rows()) {
    if (r.bound != Bound::kTold) continue;
    SCOPED_TRACE(r.name);
    r.check(dir.path());
  }
}

TEST(CallerBuffers, GivenAndFixedLengthsAreKept) {
  ScratchDir dir;
  std::set<const void*> done;
  for (const Row& r : rows()) {
    if (r.bound == Bound::kTold || !r.check) continue;
    SCOPED_TRACE(r.name);
    const auto* target = r.check.target<void (*)(const std::string&)>();
    if (target != nullptr && !done.insert(reinterpret_cast<const void*>(*target)).second) continue;
    r.check(dir.path());
  }
}

}  // namespace
