// Reader (and one writer) of the system's ini-style settings files.
//
// A file holds an identification line, section lines ("[NAME]"), key lines
// ("KEY = value") and comment lines (';' first). Lines end in LF, CR LF, CR or
// Ctrl-Z; a line holds at most 299 characters, the last line included. The
// reader knows no particular section or key: the caller describes what it
// wants by a parameter set (a section name and a list of upper-case key
// names) and asks for one key at a time with a type letter that says how the
// value text is converted.
//
// Files are opened by the caller in binary mode ("rb") and stay the caller's;
// only check_if_valid opens and closes a file of its own. Numbers are read and
// written with a decimal point whatever the process locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace util {

// The line size every reader passes to read_string: a line holds at most
// kParLineSize - 1 characters.
inline constexpr int kParLineSize = 300;
// The largest size read_string accepts; also the room WriteModifiedParToFile
// needs in dest_str.
inline constexpr int kParBufferSize = 304;
// Room of a key name in a parameter set: at most 19 characters and the NUL.
inline constexpr int kParNameSize = 20;
// WriteModifiedParToFile handles value texts of at most 23 characters.
inline constexpr int kParValueTextSize = 24;

// Type letters (upper case only): what get_parameter stores and what
// WriteModifiedParToFile writes.
//   'B', 'I', 'U'  int: hexadecimal when the token holds x, X, h or H, else
//                  signed decimal (saturating at the 32-bit range, so a 'U'
//                  value above 2147483647 reads back as 2147483647); written
//                  as a signed ('B', 'I') or unsigned ('U') 32-bit decimal
//   'L'            long (32 bits): as 'I'; written signed
//   'C'            char: the token's first character in upper case
//   'D'            double; written with 16 significant digits
//   'F'            float; written as the float widened to double, 16 digits
//   'S'            string: from the token to the first ';' or the line's end,
//                  trailing spaces cut
//   'X'            read: nothing; written as "0x" and the int in hexadecimal
// Any other letter stores nothing (the key still counts as found) and writes
// no value.
using ParType = char;
inline constexpr ParType kParTypeB = 'B';
inline constexpr ParType kParTypeInt = 'I';
inline constexpr ParType kParTypeUnsigned = 'U';
inline constexpr ParType kParTypeLong = 'L';
inline constexpr ParType kParTypeChar = 'C';
inline constexpr ParType kParTypeDouble = 'D';
inline constexpr ParType kParTypeFloat = 'F';
inline constexpr ParType kParTypeString = 'S';
inline constexpr ParType kParTypeHex = 'X';

// One wanted key of a parameter set.
struct _ParEntry {
  int index;                // position in the set, 0 .. count-1
  char name[kParNameSize];  // upper-case key name
};

// A parameter set: a section name and the keys to look for in it.
struct _ParSet {
  int count;           // number of entries (create_parset)
  const char* name;    // section name without brackets, upper case; set by
                       // the caller and never copied
  _ParEntry* entries;  // count entries from create_parset; the caller frees
                       // them with free()
};

// One value read or written.
union _ParVal {
  char c;                // 'C'
  int i;                 // 'B', 'I', 'U', 'X'
  int32_t l;             // 'L'
  float f;               // 'F'
  double d;              // 'D'
  char s[kParLineSize];  // 'S'
};

// Reads one line of at most size - 1 characters (1 <= size <= kParBufferSize)
// into s, which must hold size + 1 bytes, and leaves the stream behind the
// line end. Returns the number of characters + 1 (1 for an empty line), 0
// when nothing is left (or the stream is null or cannot seek), -4 when the
// next size bytes hold no line end and the file goes on after them (or size
// is out of range).
int read_string(std::FILE* file, char* s, int size);

// The first character of s that is not a space, TAB or Ctrl-Z; s unchanged.
char* remove_leading_spaces(char* s);

// Checks that the first non-empty line of the file, in upper case, contains
// identifier (given in upper case). 0 valid; -1 cannot open (also anything
// but a regular file: a FIFO, a device, a directory) or seek; -2
// identification missing (an empty file, a line of blanks, or nothing more
// readable); -4 the line is too long.
int check_if_valid(const char* fname, const char* identifier);

// The file position just behind the first section line ('[' first) whose text
// from the '[' on, in upper case, contains set->name; -1 when cfile or the set
// is null, no section matches, or a line is too long.
int32_t get_section_pos(std::FILE* cfile, _ParSet* set);

// Looks up entry pid of set in the section that starts at start_pos and
// stores its value in *val by the type letter. 1 found (also when the letter
// stores nothing or a number could not be read); 0 not found before the end
// of the file or the next section, cfile, set or val null, pid outside
// 0 .. count-1, or start_pos negative; -4 a line too long.
int get_parameter(std::FILE* cfile, _ParSet* set, int32_t start_pos, int pid, _ParVal* val, ParType type);

// The rules by which get_parameter reads a key line (the line without its
// leading blanks): the key runs from the first character up to a space, '='
// or the end of the line, so a TAB belongs to the key; the value is the first
// token behind the first '=', ended by a space, TAB, VT or FF. par_line_value
// is false when the line has no '=' or nothing but blanks behind it (the key
// then counts as not found on this line).
std::string_view par_line_key(const char* line);
bool par_line_value(const char* line, const char** start, std::size_t* len);

// Gives parset no entries, entry i holding index i and the name
// parset_name[i] (at most 19 characters). 0 on success. -1 when the array
// cannot be allocated or an argument is unusable (no negative, a name null or
// too long); then count is 0 and entries null.
int create_parset(_ParSet* parset, int no, const char* const* parset_name);

// Builds the line "key = value" for entry pid (key in lower case, value
// formatted by the type letter) in dest_str (kParBufferSize bytes) and writes
// it with a line end to dfile.
//
// With with_comments non-zero and start_pos 0 or more, the key's old line in
// the section of sfile at start_pos lends its trailing comment (the text
// behind the old value) to the new line; then the comment lines that follow in
// sfile are copied to dfile. With start_pos negative the copy starts at
// sfile's current position.
//
// Results: 0 written (with_comments zero); -1 refused (set, entries, newVal or
// dest_str null, pid outside 0 .. count-1, key of 20 characters or more, value
// text of 24 characters or more or holding a line end, an 'S' value that would
// not read back as it stands (empty, holding a ';', beginning with a blank or
// ending in a space), or a line that would exceed 299 characters), nothing
// written; a write error of
// platform::WriteStringToFile as it is. With with_comments non-zero the copy
// ends with -4 at the end of sfile or at a line too long, or with the
// read_string result (length + 1) of the first line that is not a comment:
// that line has been read from sfile but not written. The set is not changed.
int WriteModifiedParToFile(std::FILE* sfile, _ParSet* set, int32_t start_pos, int pid, _ParVal* newVal, ParType type,
                           char* dest_str, std::FILE* dfile, int with_comments);

}  // namespace util
