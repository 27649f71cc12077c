// Writing text to a stream the caller opened.
#pragma once

#include <cstdio>

namespace platform {

// Result of WriteStringToFile when nothing or only part of the text could be
// written (or the stream or text is null).
inline constexpr int kFileWriteError = -3;

// Writes the whole of text to file, without a line end of its own, and flushes
// the stream so a failure shows here. 0 on success, kFileWriteError otherwise.
int WriteStringToFile(std::FILE* file, const char* text);

}  // namespace platform
