#include "support/scramble.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

namespace util {

namespace {

// The key stream's own generator (a Park-Miller minimal standard generator
// with a fixed seed), so scrambling neither depends on nor disturbs the
// process-wide pseudo-random sequence.
class KeyStream {
 public:
  uint8_t next() {
    state_ = static_cast<uint32_t>((static_cast<uint64_t>(state_) * 48271u) % 2147483647u);
    return static_cast<uint8_t>(state_ & 0xFF);
  }

 private:
  uint32_t state_ = 0x5157u;  // fixed seed: files scrambled by one build unscramble with another
};

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

bool same_file(const char* a, const char* b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

int scramble_file(const char* sname, const char* dname) {
  File src(std::fopen(sname, "rb"), std::fclose);
  if (!src) {
    std::printf("\n Can't open file %s", sname);
    return -1;
  }
  // Opening the destination for writing would truncate the source first.
  if (same_file(sname, dname)) {
    std::printf("\n Can't open file %s", dname);
    return -1;
  }
  File dst(std::fopen(dname, "wb"), std::fclose);
  if (!dst) {
    std::printf("\n Can't open file %s", dname);
    return -1;
  }
  KeyStream key;
  int result = 0;
  for (;;) {
    const int c = std::fgetc(src.get());
    if (c == EOF) {
      result = std::ferror(src.get()) ? -1 : 0;
      break;
    }
    if (std::fputc(c ^ key.next(), dst.get()) == EOF) {
      std::printf("\n Error during writing to the file ");
      result = -1;
      break;
    }
  }
  if (std::fclose(dst.release()) != 0 && result == 0) {
    // Buffered bytes that could not be written are a failed write too.
    std::printf("\n Error during writing to the file ");
    result = -1;
  }
  return result;
}

}  // namespace util
