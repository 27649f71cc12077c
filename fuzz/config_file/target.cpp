// The configuration-file reader over arbitrary file bytes. The first two
// input bytes choose the work (which parameter set, key and type letter, where
// a second lookup starts, the line size of the line reader, whether the
// identification check and the comment-keeping rewrite run); the rest is the
// file. Streams are memory streams, so one input costs no file system calls
// except for the identification check, which opens the file by name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/scratch.h"
#include "support/config_file.h"

namespace {

const char* const kModuleKeys[] = {"ACTIVE",        "FRAME_SIZE", "LASERS_ACTIVE", "MULTIPLEX",   "LIMIT_SCAN",
                                   "FRAME_COUNTER", "SCAN_POLAR", "SCAN_TYPE",     "LINE_TIME",   "SCAN_RATE",
                                   "ZOOM_FACTOR",   "OFFSET_X",   "OFFSET_Y",      "PARK_OFFS_X", "PARK_OFFS_Y",
                                   "PARK_CENTER",   "L1_POWER",   "L2_POWER",      "TQN_CTRL",    "SCAN_TRIGGER",
                                   "RECT_ZOOM_X",   "RECT_ZOOM_Y"};
const char* const kBaseKeys[] = {"SIMULATION"};
const char kTypes[] = {'B', 'I', 'U', 'L', 'C', 'D', 'F', 'S', 'X', 'Q'};

struct Sets {
  util::_ParSet base{0, "MRZ_BASE", nullptr};
  util::_ParSet module{0, "MRZ_MODULE1", nullptr};
  Sets() {
    if (util::create_parset(&base, 1, kBaseKeys) != 0 ||
        util::create_parset(&module, static_cast<int>(std::size(kModuleKeys)), kModuleKeys) != 0)
      std::abort();
  }
};

struct Stream {
  std::FILE* f;
  explicit Stream(std::FILE* file) : f(file) {
    if (f == nullptr) std::abort();
  }
  ~Stream() { std::fclose(f); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 64 * 1024) return -1;
  static Sets sets;
  static std::FILE* sink = std::fopen("/dev/null", "wb");
  if (sink == nullptr) std::abort();
  const uint8_t a = data[0], b = data[1];
  const uint8_t* file = data + 2;
  const size_t file_size = size - 2;

  if (a & 0x80) {
    static const std::string path = mrz_fuzz::scratch_file("mrz400.ini");
    mrz_fuzz::write_whole_file(path, file, file_size);
    util::check_if_valid(path.c_str(), "MRZ400");
  }

  // A private copy: the reader may not write through its stream, and the
  // sanitizer sees any read past the file's bytes.
  auto bytes = std::make_unique<char[]>(file_size);
  std::memcpy(bytes.get(), file, file_size);
  Stream in(fmemopen(bytes.get(), file_size, "rb"));

  util::_ParSet* set = (a & 0x40) ? &sets.base : &sets.module;
  const int pid = (a & 0x1F) % (set->count + 2) - 1;  // one outside the set on each side
  const char type = kTypes[b % std::size(kTypes)];
  const int32_t pos = util::get_section_pos(in.f, set);
  util::_ParVal val;
  std::memset(&val, 0, sizeof val);
  util::get_parameter(in.f, set, pos, pid, &val, type);
  if (type == 'S' && std::memchr(val.s, '\0', sizeof val.s) == nullptr) std::abort();
  const auto other_start = static_cast<int32_t>(b * 7 % (file_size + 2));
  util::get_parameter(in.f, set, other_start, pid, &val, type);

  if (a & 0x20) {
    // Rewrite the key with its old comment, then copy what follows.
    util::_ParVal v;
    std::memset(&v, 0, sizeof v);
    v.i = 42;
    char dest[util::kParBufferSize];
    util::WriteModifiedParToFile(in.f, set, pos, pid < 0 ? 0 : pid % set->count, &v, type, dest, sink, 1);
  } else {
    // The line reader at a size it accepts or refuses, into exactly the size
    // + 1 bytes a caller provides.
    const int line_size = b % (util::kParBufferSize + 2);
    const auto line = std::make_unique<char[]>(static_cast<size_t>(line_size) + 1);
    std::rewind(in.f);
    for (int n = 0; n < 4096 && util::read_string(in.f, line.get(), line_size) > 0; ++n) {
    }
  }
  return 0;
}
