#include "support/config_file.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/fault/fault.h"
#include "platform/fs/fs.h"
#include "platform/runtime/numtext.h"
#include "platform/runtime/strings.h"
#include "platform/runtime/textfile.h"

namespace util {
namespace {

constexpr char kCtrlZ = '\x1a';

bool is_blank(char c) { return c == ' ' || c == '\t' || c == kCtrlZ; }

// White space that ends a value token (the C library's set, as a line holds
// no line ends).
bool is_token_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

bool is_line_end(char c) { return c == '\n' || c == '\r' || c == kCtrlZ; }

bool seek_to(std::FILE* file, long pos) { return std::fseek(file, pos, SEEK_SET) == 0; }

// The key of a key line: from the first non-blank character up to a space,
// '=' or the end of the line (a TAB belongs to the key).
std::string_view key_of(const char* p) {
  std::size_t n = 0;
  while (p[n] != '\0' && p[n] != ' ' && p[n] != '=') ++n;
  return {p, n};
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && platform::StrNICmp(a.data(), b.data(), a.size()) == 0;
}

// The first value token behind the first '=' of line: its start and length.
// False when the line has no '=' or nothing but blanks behind it.
bool value_token(const char* line, const char** start, std::size_t* len) {
  const char* eq = std::strchr(line, '=');
  if (eq == nullptr) return false;
  const char* p = eq + 1;
  while (is_token_space(*p)) ++p;
  if (*p == '\0') return false;
  const char* e = p;
  while (*e != '\0' && !is_token_space(*e)) ++e;
  *start = p;
  *len = static_cast<std::size_t>(e - p);
  return true;
}

// The extent of a string value: from its first character to the first ';' or
// the end, trailing spaces (not TABs) cut.
std::size_t string_value_length(const char* start) {
  std::size_t n = 0;
  while (start[n] != '\0' && start[n] != ';') ++n;
  while (n > 0 && start[n - 1] == ' ') --n;
  return n;
}

bool has_hex_mark(std::string_view token) { return token.find_first_of("xXhH") != std::string_view::npos; }

// A double narrowed to float with the IEEE result (infinity beyond the float
// range) without the undefined conversion of an out-of-range value.
float narrow_to_float(double d) {
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
    // Values below FLT_MAX + half an ulp still round to FLT_MAX.
    const double limit = 0x1.ffffffp127;
    const float big = std::fabs(d) < limit ? FLT_MAX : HUGE_VALF;
    return d < 0 ? -big : big;
  }
  return static_cast<float>(d);
}

// Stores the token (and for 'S' the text from the token on) by the letter.
void store_value(const char* token, std::size_t len, _ParVal* val, ParType type) {
  const std::string text(token, len);
  switch (type) {
    case kParTypeB:
    case kParTypeInt:
    case kParTypeUnsigned:
    case kParTypeLong: {
      int32_t v = 0;
      if (has_hex_mark(text)) {
        uint32_t u = 0;
        if (!platform::ScanHex32(text.c_str(), &u)) return;  // destination unchanged
        v = static_cast<int32_t>(u);
      } else {
        v = platform::TextToInt32(text.c_str());
      }
      if (type == kParTypeLong) {
        val->l = v;
      } else {
        val->i = v;
      }
      return;
    }
    case kParTypeChar:
      val->c = platform::ToUpperAscii(text[0]);
      return;
    case kParTypeDouble:
      val->d = platform::TextToDouble(text.c_str());
      return;
    case kParTypeFloat:
      val->f = narrow_to_float(platform::TextToDouble(text.c_str()));
      return;
    case kParTypeString: {
      const std::size_t n = string_value_length(token);
      std::memcpy(val->s, token, n);
      val->s[n] = '\0';
      return;
    }
    default:
      return;
  }
}

// The value text the writer puts behind "key = "; false when the value cannot
// be written as one line that reads back the same.
bool format_value(const _ParVal* v, ParType type, std::string* out) {
  switch (type) {
    case kParTypeB:
    case kParTypeInt:
      *out = platform::FormatInt32(v->i);
      break;
    case kParTypeUnsigned:
      *out = platform::FormatUInt32(static_cast<uint32_t>(v->i));
      break;
    case kParTypeLong:
      *out = platform::FormatInt32(v->l);
      break;
    case kParTypeChar:
      *out = v->c == '\0' ? std::string() : std::string(1, v->c);
      break;
    case kParTypeDouble:
      *out = platform::FormatDouble(v->d, 16);
      break;
    case kParTypeFloat:
      *out = platform::FormatDouble(static_cast<double>(v->f), 16);
      break;
    case kParTypeString:
      out->assign(v->s, strnlen(v->s, sizeof v->s));
      // The reader gives back the text from its first non-blank character to
      // the first ';', trailing spaces cut, and nothing for an empty value: a
      // value it would not give back as it stands is refused.
      if (out->empty() || is_token_space(out->front()) || out->back() == ' ' || out->find(';') != std::string::npos) {
        return false;
      }
      break;
    case kParTypeHex:
      *out = platform::FormatHex32(static_cast<uint32_t>(v->i));
      break;
    default:
      out->clear();
      break;
  }
  if (out->size() >= static_cast<std::size_t>(kParValueTextSize)) return false;
  for (const char c : *out) {
    if (is_line_end(c)) return false;
  }
  return true;
}

// Searches the key's old line in the section at start_pos as get_parameter
// does and gives the text behind its old value (blanks and a trailing
// comment), or nothing. Leaves sfile behind the last line read.
std::string old_comment(std::FILE* sfile, int32_t start_pos, std::string_view key, ParType type) {
  if (!seek_to(sfile, start_pos)) return {};
  char line[kParBufferSize] = {};
  while (read_string(sfile, line, kParLineSize) > 0) {
    const char* p = remove_leading_spaces(line);
    if (*p == ';') continue;
    if (*p == '[') return {};
    if (!equal_ignoring_case(key_of(p), key)) continue;
    if (std::strchr(p, '=') == nullptr) continue;
    const char* token = nullptr;
    std::size_t len = 0;
    if (!value_token(p, &token, &len)) return {};
    // A string value runs to the ';', so only what follows it is comment.
    const char* tail = token + (type == kParTypeString ? string_value_length(token) : len);
    for (const char* q = tail; *q != '\0'; ++q) {
      if (*q != ' ' && *q != '\t') return std::string(tail);
    }
    return {};
  }
  return {};
}

}  // namespace

int read_string(std::FILE* file, char* s, int size) {
  if (file == nullptr || s == nullptr) return 0;
  if (size < 1 || size > kParBufferSize) return -4;
  const long pos = std::ftell(file);
  if (pos < 0) return 0;
  char buf[kParBufferSize];
  const std::size_t n = std::fread(buf, 1, static_cast<std::size_t>(size), file);
  const bool at_end = n < static_cast<std::size_t>(size) && !std::ferror(file);
  if (n == 0) return 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = buf[i];
    if (c == '\n' || c == kCtrlZ) {
      s[i] = '\0';
      seek_to(file, pos + static_cast<long>(i) + 1);
      return static_cast<int>(i) + 1;
    }
    if (c == '\r') {
      s[i] = '\0';
      // The CR and, when it is one, the LF of a CR LF pair.
      long next = pos + static_cast<long>(i) + 1;
      if (i + 1 < n) {
        if (buf[i + 1] == '\n') ++next;
      } else if (!at_end) {
        seek_to(file, next);
        if (std::fgetc(file) == '\n') ++next;
      }
      seek_to(file, next);
      return static_cast<int>(i) + 1;
    }
    s[i] = c;
  }
  s[n] = '\0';
  seek_to(file, pos + static_cast<long>(n));
  return at_end ? static_cast<int>(n) + 1 : -4;
}

char* remove_leading_spaces(char* s) {
  if (s == nullptr) return nullptr;
  while (is_blank(*s)) ++s;
  return s;
}

int check_if_valid(const char* fname, const char* identifier) {
  if (fname == nullptr) return -1;
  // A regular file only: a FIFO or a device would block or never end.
  std::FILE* f = platform::fs::fopen_regular_file(fname);
  if (f == nullptr) return -1;
  if (!seek_to(f, 0)) {
    std::fclose(f);
    return -1;
  }
  char line[kParLineSize + 2] = {};
  int result = -2;
  for (;;) {
    const int r = read_string(f, line, kParLineSize);
    if (r < 0) {
      result = r;
      break;
    }
    if (r == 0) break;  // nothing more to read: no identification
    platform::StringUpperCase(line);
    if (identifier != nullptr && std::strstr(line, identifier) != nullptr) {
      result = 0;
      break;
    }
    if (line[0] != '\0') break;
  }
  std::fclose(f);
  return result;
}

int32_t get_section_pos(std::FILE* cfile, _ParSet* set) {
  if (cfile == nullptr || set == nullptr || set->name == nullptr) return -1;
  if (!seek_to(cfile, 0)) return -1;
  char line[kParLineSize + 2] = {};
  while (read_string(cfile, line, kParLineSize) > 0) {
    char* p = remove_leading_spaces(line);
    if (*p != '[') continue;
    platform::StringUpperCase(p);
    if (std::strstr(p, set->name) != nullptr) {
      const long pos = std::ftell(cfile);
      return (pos < 0 || pos > INT32_MAX) ? -1 : static_cast<int32_t>(pos);
    }
  }
  return -1;
}

int get_parameter(std::FILE* cfile, _ParSet* set, int32_t start_pos, int pid, _ParVal* val, ParType type) {
  if (cfile == nullptr || set == nullptr || set->entries == nullptr || val == nullptr) return 0;
  if (pid < 0 || pid >= set->count || start_pos < 0) return 0;
  if (!seek_to(cfile, start_pos)) return 0;
  const _ParEntry& entry = set->entries[pid];
  const std::string_view wanted(entry.name, strnlen(entry.name, sizeof entry.name));
  char line[kParBufferSize] = {};
  for (;;) {
    const int r = read_string(cfile, line, kParLineSize);
    if (r <= 0) return r;
    const char* p = remove_leading_spaces(line);
    if (*p == ';') continue;
    if (*p == '[') return 0;
    // Exact comparison with the upper-case name, the file's key upper-cased.
    const std::string_view key = key_of(p);
    if (key.size() != wanted.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < key.size() && same; ++k) {
      same = platform::ToUpperAscii(key[k]) == wanted[k];
    }
    if (!same) continue;
    const char* token = nullptr;
    std::size_t len = 0;
    if (!value_token(p, &token, &len)) continue;  // a later line may still hold it
    store_value(token, len, val, type);
    return 1;
  }
}

std::string_view par_line_key(const char* line) { return line == nullptr ? std::string_view() : key_of(line); }

bool par_line_value(const char* line, const char** start, std::size_t* len) {
  if (line == nullptr || start == nullptr || len == nullptr) return false;
  return value_token(line, start, len);
}

int create_parset(_ParSet* parset, int no, const char* const* parset_name) {
  if (parset == nullptr) return -1;
  parset->count = 0;
  parset->entries = nullptr;
  if (no < 0 || (no > 0 && parset_name == nullptr)) return -1;
  if (no == 0) return 0;
  for (int i = 0; i < no; ++i) {
    if (parset_name[i] == nullptr || strnlen(parset_name[i], kParNameSize) >= kParNameSize) {
      return -1;
    }
  }
  auto* entries = platform::fault::fails(platform::fault::Point::kParameterSet)
                      ? nullptr
                      : static_cast<_ParEntry*>(std::malloc(sizeof(_ParEntry) * static_cast<std::size_t>(no)));
  if (entries == nullptr) return -1;
  for (int i = 0; i < no; ++i) {
    entries[i].index = i;
    std::memset(entries[i].name, 0, sizeof entries[i].name);
    std::memcpy(entries[i].name, parset_name[i], std::strlen(parset_name[i]));
  }
  parset->entries = entries;
  parset->count = no;
  return 0;
}

int WriteModifiedParToFile(std::FILE* sfile, _ParSet* set, int32_t start_pos, int pid, _ParVal* newVal, ParType type,
                           char* dest_str, std::FILE* dfile, int with_comments) {
  if (set == nullptr || set->entries == nullptr || newVal == nullptr || dest_str == nullptr) {
    return -1;
  }
  if (pid < 0 || pid >= set->count) return -1;
  const _ParEntry& entry = set->entries[pid];
  const std::size_t name_len = strnlen(entry.name, sizeof entry.name);
  if (name_len >= sizeof entry.name) return -1;
  // The key in lower case, in a copy: the set keeps its upper-case names.
  std::string key(entry.name, name_len);
  for (char& c : key) c = platform::ToLowerAscii(c);

  std::string value;
  if (!format_value(newVal, type, &value)) return -1;
  std::string line = key + " = " + value;
  if (with_comments != 0 && start_pos >= 0 && sfile != nullptr) {
    line += old_comment(sfile, start_pos, key, type);
  }
  if (line.size() >= static_cast<std::size_t>(kParLineSize)) return -1;
  line += '\n';
  std::memcpy(dest_str, line.c_str(), line.size() + 1);
  const int written = platform::WriteStringToFile(dfile, dest_str);
  if (written != 0) return written;
  if (with_comments == 0) return 0;

  // The comment lines that follow, up to the first other line.
  char buf[kParBufferSize] = {};
  for (;;) {
    const int r = read_string(sfile, buf, kParLineSize);
    if (r <= 0) return -4;
    if (*remove_leading_spaces(buf) != ';') return r;
    const std::string comment = std::string(buf) + "\n";
    const int w = platform::WriteStringToFile(dfile, comment.c_str());
    if (w != 0) return w;
  }
}

}  // namespace util
