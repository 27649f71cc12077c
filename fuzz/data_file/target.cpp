// Data files through every reader of the data file library: the first input
// byte chooses the file's extension and whether the header's checksum is
// completed (so the sections behind a good header are reached); the rest is
// the file. Each reader gets the buffer sizes a caller would give it: the
// length the file reports, exactly, on the heap.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

struct Object {
  _file_class* f = static_cast<_file_class*>(std::malloc(sizeof(_file_class)));
  Object() {
    if (f == nullptr) std::abort();
    create_empty_file(f);
  }
  ~Object() { delete_file(f); }
};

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

void read_lines(const std::string& path) {
  Object o;
  if (open_file(o.f, path.c_str()) < 0) return;
  for (int size : {1, 2, 17, 300}) {
    auto line = std::make_unique<char[]>(static_cast<size_t>(size));
    rewind_file(o.f);
    for (int n = 0; n < 4096 && read_file_c(o.f, line.get(), size) != -1; ++n) {
    }
  }
  rewind_file(o.f);
  auto block = std::make_unique<char[]>(97);
  for (int n = 0; n < 4096 && read_compressed(o.f, block.get(), 97) > 0; ++n) {
  }
  tell_file(o.f);
  size_file(o.f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 256 * 1024) return -1;
  static const char* const kNames[] = {"data.qdf", "setup.set", "setup.CFG", "other.dat"};
  const uint8_t mode = data[0];
  const std::string path = mrz_fuzz::scratch_file(kNames[mode & 3]);
  std::vector<uint8_t> bytes(data + 1, data + size);
  if ((mode & 4) != 0 && bytes.size() >= kHeaderSize) prepare_hdr_chksum(bytes.data());
  mrz_fuzz::write_whole_file(path, bytes.data(), bytes.size());

  {
    Object o;
    if (open_qwfile(o.f, path.c_str(), nullptr) == 1) {
      uint16_t bin_id = 0;
      valid_qwfile(o.f, kDllDataFileId, 0);
      valid_qwfile(o.f, kDllDataFileId, 0x123);
      valid_qwfile_ext(o.f, kDllDataFileId, &bin_id);
      for (const char* kw : {kInfoSection, kSetupSection, kBodySection, kBinSetupSection, "*OTHER"}) {
        read_section(o.f, kw, kDllDataFileId);
      }
      read_section(o.f, kInfoSection, nullptr);
      read_measure_info(o.f);
      valid_kep_file(o.f, kDllDataFileId);
      read_section(o.f, kSetupSection, nullptr);
    }
  }
  read_lines(path);
  util::check_qw_file_type(path.c_str());
  read_strings(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return 0;
}
