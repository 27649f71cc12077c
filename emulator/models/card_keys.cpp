#include "emulator/models/card_keys.h"

namespace emu {
namespace {

// Bounds that keep every product with a count of accesses far from overflow.
constexpr int64_t kMaxMicroseconds = 3'600'000'000;

}  // namespace

bool read_write_cycle(const KeyInput& in, int64_t* ns, std::string* why) {
  int64_t us = 0;
  if (!read_number(in, &us, why)) return false;
  if (us < 0 || us > kMaxMicroseconds) {
    *why = std::string(in.key) + " out of range";
    return false;
  }
  *ns = us * 1000;
  return true;
}

std::string key_path(const KeyInput& in) {
  if (!in.value.empty() && in.value[0] == '/') return std::string(in.value);
  if (in.base_dir.empty()) return std::string(in.value);
  return in.base_dir + "/" + std::string(in.value);
}

}  // namespace emu
