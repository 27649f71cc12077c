// File scrambler.
#pragma once

namespace util {

// Writes dname as a copy of sname with every byte XORed with a fixed
// pseudo-random key stream; scrambling the copy again gives the source bytes.
// This is obfuscation, not encryption: anyone with this function reads the
// file. Returns 0 after the whole file was copied, -1 when a file cannot be
// opened (also when both names lead to the same file), or a negative result
// when a read or write fails (a partly written destination stays on disk).
int scramble_file(const char* sname, const char* dname);

}  // namespace util
