// Lines of an initialisation file that the reading rules take otherwise than
// they seem to mean. The rules stay (files in use rely on them); MRZ_init
// tells the user of each such line instead.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace mrz {

// A section MRZ_init reads and the keys it reads there (upper case).
struct InitFileSection {
  const char* name;
  const char* const* keys;
  std::size_t key_count;
};

struct InitFileReading {
  const char* path;  // as the caller named the file
  const InitFileSection* sections;
  std::size_t section_count;
  // The key of the first section that chooses the mode, whether its value
  // chose it (no other mode was forced), and the mode in force afterwards.
  const char* mode_key;
  bool mode_key_decides;
  short mode;
};

// The notes on the open file, in the order of its lines, each as
// "path:line: text", one per line of the file at most per kind:
// - a section line taken for a wanted section only because its text contains
//   the wanted name ([OLD_MRZ_BASE] for MRZ_BASE, [MRZ_MODULE10] for
//   MRZ_MODULE1);
// - a line of a section read whose key is a wanted key with TABs behind it
//   (the TAB belongs to the key, so the wanted key is not found there);
// - when the mode key decides: its value when it is not 0 or 120 written as a
//   whole number (decimal, or hexadecimal as the reader takes it; a ';'
//   ends it), or a line of the key that gives no value (no '=', or the value
//   on the next line) when no line does.
// The file position is left anywhere.
std::vector<std::string> init_file_notes(std::FILE* file, const InitFileReading& r);

// The reading MRZ_init makes of the file `path` (defined with MRZ_init, whose
// sections and keys they are): the base section with the mode key first,
// then the four module sections with the keys read there.
InitFileReading mrz_init_file_reading(const char* path, bool mode_key_decides, short mode);

}  // namespace mrz
