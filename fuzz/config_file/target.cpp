// The configuration-file reader over arbitrary file bytes: the identification
// check, the section search and every key of the initialisation file's
// parameter sets read with every type letter, from the found section and from
// a start position the input chooses; the comment-keeping rewrite of a key
// and the line reader at every line size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/scratch.h"
#include "support/config_file.h"

namespace {

const char* const kModuleKeys[] = {
    "ACTIVE",      "FRAME_SIZE",  "LASERS_ACTIVE", "MULTIPLEX",   "LIMIT_SCAN",   "FRAME_COUNTER",
    "SCAN_POLAR",  "SCAN_TYPE",   "LINE_TIME",     "SCAN_RATE",   "ZOOM_FACTOR",  "OFFSET_X",
    "OFFSET_Y",    "PARK_OFFS_X", "PARK_OFFS_Y",   "PARK_CENTER", "L1_POWER",     "L2_POWER",
    "TQN_CTRL",    "SCAN_TRIGGER"};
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

void read_set(std::FILE* f, util::_ParSet* set, int32_t other_start, std::FILE* sink) {
  const int32_t pos = util::get_section_pos(f, set);
  for (int pid = -1; pid <= set->count; ++pid) {
    for (char type : kTypes) {
      util::_ParVal val;
      std::memset(&val, 0, sizeof val);
      util::get_parameter(f, set, pos, pid, &val, type);
      if (type == 'S' && std::memchr(val.s, '\0', sizeof val.s) == nullptr) std::abort();
    }
    util::_ParVal val;
    std::memset(&val, 0, sizeof val);
    util::get_parameter(f, set, other_start, pid, &val, 'S');
  }
  // Rewrite the first key with its old comment, then copy what follows.
  util::_ParVal val;
  val.i = 42;
  char dest[util::kParBufferSize];
  util::WriteModifiedParToFile(f, set, pos, 0, &val, 'I', dest, sink, 1);
  util::WriteModifiedParToFile(f, set, -1, 0, &val, 'X', dest, sink, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return -1;
  static Sets sets;
  static const std::string path = mrz_fuzz::scratch_file("mrz400.ini");
  static std::FILE* sink = std::fopen("/dev/null", "wb");
  if (sink == nullptr) std::abort();
  mrz_fuzz::write_whole_file(path, data, size);

  util::check_if_valid(path.c_str(), "MRZ400");
  util::check_if_valid(path.c_str(), "");

  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) std::abort();
  int32_t other_start = 0;
  if (size >= 2) other_start = static_cast<int32_t>((data[0] | (data[1] << 8)) % (size + 2));
  read_set(f, &sets.base, other_start, sink);
  read_set(f, &sets.module, other_start, sink);

  // The line reader at every size it accepts, and at two it refuses.
  const int line_size = size == 0 ? 0 : data[size - 1] % (util::kParBufferSize + 2);
  // Exactly the size + 1 bytes a caller provides, on the heap.
  const auto line = std::make_unique<char[]>(static_cast<size_t>(line_size) + 1);
  std::rewind(f);
  for (int n = 0; n < 1000 && util::read_string(f, line.get(), line_size) > 0; ++n) {
  }
  std::fclose(f);
  return 0;
}
