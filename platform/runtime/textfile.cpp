/*
 * Writes a C string to a caller's stream and flushes it, reporting any failure as kFileWriteError.
 */
#include "platform/runtime/textfile.h"

#include <cstring>

namespace platform {

int WriteStringToFile(std::FILE* file, const char* text) {
  if (file == nullptr || text == nullptr) return kFileWriteError;
  const std::size_t n = std::strlen(text);
  // Empty text skips fwrite but still flushes.
  if (n > 0 && std::fwrite(text, 1, n, file) != n) return kFileWriteError;
  if (std::fflush(file) != 0) return kFileWriteError;
  return 0;
}

}  // namespace platform
