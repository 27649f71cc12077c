// Data files through every reader of the data file library. Two work bytes
// (below) choose the file's name, whether the header's checksum is completed
// (so the sections behind a good header are reached) and which readers run;
// the rest is the file. Each reader gets the buffer a caller would give it:
// the length the file reports, exactly, on the heap.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/file_object.h"
#include "common/scratch.h"
#include "datafile/file.h"
#include "datafile/file_type.h"
#include "datafile/qw_file.h"
#include "datafile/records.h"

namespace {

using namespace datafile;

// Sections are at most 64 KiB; anything the file reports beyond that is not
// allocated (the readers must refuse it by themselves).
constexpr int32_t kMaxAlloc = 0x20000;

using Object = mrz_fuzz::FileObject;

void read_strings(const char* p, size_t size) {
  int offs = 0;
  if (char** list = qw_strconvert_n(p, size, &offs)) {
    for (char** it = list; *it != nullptr; ++it) {
      std::string s = *it;
      qw_strcompress(s.data());
    }
    qw_strfree(list);
  }
}

void read_section(_file_class* f, const char* keyword, const char* identifier) {
  get(f, keyword, identifier, search_only());
  const int32_t len = get(f, keyword, identifier, nullptr);
  if (len <= 0 || len > kMaxAlloc) return;
  const auto size = static_cast<size_t>(len);
  auto buf = std::make_unique<char[]>(size);
  const int32_t got = get_n(f, keyword, identifier, buf.get(), size);
  if (got < 0 || got > len + 1) std::abort();
  read_strings(buf.get(), size);
  // The short form, which trusts the format's length.
  get(f, keyword, identifier, buf.get());
  // Too little room.
  if (size > 1) get_n(f, keyword, identifier, buf.get(), size / 2);
}

void read_measure_info(_file_class* f) {
  int16_t blocks = 0, length = 0;
  const int32_t n = get_measure_info(f, nullptr, &blocks, &length);
  if (n <= 0 || n > kMaxAlloc) return;
  auto buf = std::make_unique<uint8_t[]>(static_cast<size_t>(n));
  get_measure_info_n(f, buf.get(), static_cast<size_t>(n), &blocks, &length);
  get_measure_info_n(f, buf.get(), static_cast<size_t>(n) - 1, &blocks, &length);
}

void read_lines(const std::string& path, int size) {
  Object o;
  if (open_file(o.f, path.c_str()) < 0) return;
  auto line = std::make_unique<char[]>(static_cast<size_t>(size));
  for (int n = 0; n < 4096; ++n) {
    const int64_t before = tell_file(o.f);
    if (read_file_c(o.f, line.get(), size) == -1 || tell_file(o.f) == before) break;
  }
  rewind_file(o.f);
  auto block = std::make_unique<char[]>(97);
  for (int n = 0; n < 4096 && read_compressed(o.f, block.get(), 97) > 0; ++n) {
  }
  size_file(o.f);
}

}  // namespace

// The first input byte: bits 0-1 the file name (.qdf, .set, .CFG, other),
// bit 2 completes the header's checksum, bits 3-7 choose the readers: the
// identification checks, the identification section, the setup sections,
// the measurement information and the line readers, and the file-type check.
// The second byte is a line size.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 256 * 1024) return -1;
  static const char* const kNames[] = {"data.qdf", "setup.set", "setup.CFG", "other.dat"};
  const uint8_t mode = data[0];
  const int line_size = 2 + data[1] % 300;
  const std::string path = mrz_fuzz::scratch_file(kNames[mode & 3]);
  std::vector<uint8_t> bytes(data + 2, data + size);
  if ((mode & 4) != 0 && bytes.size() >= kHeaderSize) prepare_hdr_chksum(bytes.data());
  mrz_fuzz::write_whole_file(path, bytes.data(), bytes.size());

  if (mode & 0x78) {
    Object o;
    if (open_qwfile(o.f, path.c_str(), nullptr) == 1) {
      if (mode & 0x08) {
        uint16_t bin_id = 0;
        valid_qwfile(o.f, kDllDataFileId, 0x123);
        valid_qwfile_ext(o.f, kDllDataFileId, &bin_id);
        valid_kep_file(o.f, kDllDataFileId);
      }
      if (mode & 0x10) {
        read_section(o.f, kInfoSection, kDllDataFileId);
        read_section(o.f, kInfoSection, nullptr);
      }
      if (mode & 0x20) {
        for (const char* kw : {kSetupSection, kBodySection, kBinSetupSection, "*OTHER"}) read_section(o.f, kw, nullptr);
      }
      if (mode & 0x40) read_measure_info(o.f);
    }
  }
  if (mode & 0x40) read_lines(path, line_size);
  if (mode & 0x80) util::check_qw_file_type(path.c_str());
  read_strings(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return 0;
}
