// The notes MRZ_init gives on an initialisation file's lines, over arbitrary
// file bytes, with the sections and keys MRZ_init reads. The first input byte
// chooses whether the mode key decides and which mode is in force; the rest
// is the file, read from a memory stream as MRZ_init reads its open file.
//
// What MRZ_init prints must hold whatever the file holds: each note names the
// path and a line the file has, in the order of the lines, one per line and
// kind (a section line taken for two wanted sections is named for each), the
// file's own bytes shown as printable text; and a second look at the same
// stream, whose position the first left anywhere, says the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "scanner/init_file_notes.h"

namespace {

constexpr const char* kPath = "C:\\QW\\mrz400.ini";
constexpr short kModes[] = {0, 120, 5, -1};

struct Stream {
  std::FILE* f;
  explicit Stream(std::FILE* file) : f(file) {
    if (f == nullptr) std::abort();
  }
  ~Stream() { std::fclose(f); }
};

// The lines the reader can make of the bytes: one behind each LF, Ctrl-Z and
// CR (a CR LF ends one line), and the last.
int line_bound(const uint8_t* b, size_t n) {
  int lines = 1;
  for (size_t i = 0; i < n; ++i) {
    if (b[i] == '\n' || b[i] == 0x1A || (b[i] == '\r' && (i + 1 == n || b[i + 1] != '\n'))) ++lines;
  }
  return lines;
}

enum class Kind { kSection, kTabKey, kModeValue };

struct Note {
  int line;
  Kind kind;
  std::string text;
};

// Checks one note; its line, kind and text.
Note check_note(const std::string& note, const char* mode_key, int lines) {
  const std::string head = std::string(kPath) + ":";
  if (note.compare(0, head.size(), head) != 0) std::abort();
  size_t at = head.size();
  int line = 0;
  while (at < note.size() && note[at] >= '0' && note[at] <= '9' && line <= lines) line = line * 10 + (note[at++] - '0');
  if (line < 1 || line > lines || note.compare(at, 2, ": ") != 0) std::abort();
  const std::string text = note.substr(at + 2);
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) std::abort();
  }
  if (text.rfind("section [", 0) == 0) return {line, Kind::kSection, text};
  if (text.rfind("'", 0) == 0) return {line, Kind::kTabKey, text};
  if (text.rfind(std::string(mode_key) + " ", 0) == 0) return {line, Kind::kModeValue, text};
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return -1;
  const uint8_t work = data[0];
  const uint8_t* file = data + 1;
  const size_t file_size = size - 1;
  const bool mode_key_decides = (work & 1) != 0;
  const short mode = kModes[(work >> 1) & 3];
  const mrz::InitFileReading reading = mrz::mrz_init_file_reading(kPath, mode_key_decides, mode);

  // A private copy: the sanitizer sees any read past the file's bytes.
  auto bytes = std::make_unique<char[]>(file_size + 1);
  std::memcpy(bytes.get(), file, file_size);
  Stream in(fmemopen(bytes.get(), file_size, "rb"));

  const std::vector<std::string> notes = mrz::init_file_notes(in.f, reading);
  const int lines = line_bound(file, file_size);
  std::set<std::tuple<int, Kind, std::string>> seen;
  int last_line = 0, mode_notes = 0;
  for (const std::string& text : notes) {
    const Note note = check_note(text, reading.mode_key, lines);
    const std::string which = note.kind == Kind::kSection ? note.text : std::string();
    if (note.line < last_line || !seen.insert({note.line, note.kind, which}).second) std::abort();
    last_line = note.line;
    if (note.kind == Kind::kModeValue && (!mode_key_decides || ++mode_notes > 1)) std::abort();
  }
  if (mrz::init_file_notes(in.f, reading) != notes) std::abort();
  return 0;
}
