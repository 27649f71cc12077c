#include "scanner/init_file_notes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "platform/runtime/strings.h"
#include "support/config_file.h"

namespace mrz {

namespace {

// One line as the reader reads it, and the file position behind it.
struct Line {
  std::string text;
  long end = 0;
};

std::vector<Line> read_lines(std::FILE* file) {
  std::vector<Line> lines;
  if (std::fseek(file, 0, SEEK_SET) != 0) return lines;
  char buf[util::kParBufferSize + 1] = {};
  while (util::read_string(file, buf, util::kParLineSize) > 0) lines.push_back({buf, std::ftell(file)});
  return lines;
}

// The line without its leading blanks, as the reader looks at it; a suffix
// of the line's text, so its data() ends with a NUL.
std::string_view content(const Line& l) {
  std::string copy = l.text;
  const char* p = util::remove_leading_spaces(copy.data());
  return std::string_view(l.text).substr(static_cast<std::size_t>(p - copy.data()));
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (platform::ToUpperAscii(a[i]) != platform::ToUpperAscii(b[i])) return false;
  }
  return true;
}

// Text of the file as it may be shown: a TAB as \t, other control and
// non-ASCII bytes as \xNN.
std::string shown(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u >= 0x7F) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// A section line (its content starting at '['): the bracketed text with its
// brackets, and the name inside without surrounding blanks.
std::string_view bracketed(std::string_view c) {
  const std::size_t close = c.find(']');
  return close == std::string_view::npos ? c : c.substr(0, close + 1);
}
std::string_view section_name(std::string_view c) {
  std::string_view n = bracketed(c).substr(1);
  if (!n.empty() && n.back() == ']') n.remove_suffix(1);
  while (!n.empty() && (n.front() == ' ' || n.front() == '\t')) n.remove_prefix(1);
  while (!n.empty() && (n.back() == ' ' || n.back() == '\t')) n.remove_suffix(1);
  return n;
}

bool is_section_line(const Line& l) { return !content(l).empty() && content(l).front() == '['; }

// The index of the line behind which the file position pos lies, or -1.
int line_ending_at(const std::vector<Line>& lines, long pos) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].end == pos) return static_cast<int>(i);
  }
  return -1;
}

// The line of the section the reader takes for name (the first section line
// whose text contains it), or -1.
int section_line(std::FILE* file, const std::vector<Line>& lines, const char* name) {
  util::_ParSet set{0, name, nullptr};
  const int32_t pos = util::get_section_pos(file, &set);
  return pos < 0 ? -1 : line_ending_at(lines, pos);
}

// Whether a value token reads as a whole number the way the reader takes
// it: decimal digits, or with a hexadecimal mark hexadecimal digits behind an
// optional 0x (and an optional h behind them); a sign first, and a ';' ends
// the token.
bool whole_number(std::string_view t) {
  t = t.substr(0, t.find(';'));
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  const bool hex = t.find_first_of("xXhH") != std::string_view::npos;
  if (hex) {
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
    if (!t.empty() && (t.back() == 'h' || t.back() == 'H')) t.remove_suffix(1);
  }
  if (t.empty()) return false;
  for (const char c : t) {
    const bool digit = c >= '0' && c <= '9';
    const bool hex_digit = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit && !(hex && hex_digit)) return false;
  }
  return true;
}

std::string mode_name(short mode) {
  if (mode == 0) return "hardware mode";
  if (mode == 120) return "simulation mode";
  return "mode " + std::to_string(mode);
}

class Notes {
 public:
  void add(int index, std::string text) {
    if (index >= 0) notes_.emplace_back(index, std::move(text));
  }
  std::vector<std::string> in_line_order(const char* path) {
    std::stable_sort(notes_.begin(), notes_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (const auto& [index, text] : notes_) out.push_back(std::string(path) + ":" + std::to_string(index + 1) + ": " + text);
    return out;
  }

 private:
  std::vector<std::pair<int, std::string>> notes_;
};

void note_section_taken(const std::vector<Line>& lines, int at, const char* name, Notes& notes) {
  const std::string_view c = content(lines[static_cast<std::size_t>(at)]);
  if (same_ignoring_case(section_name(c), name)) return;
  std::string text = "section " + shown(bracketed(c)) + " is taken for [" + name + "] (its line contains " + name + ")";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_section_line(lines[i]) && same_ignoring_case(section_name(content(lines[i])), name)) {
      text += "; [" + std::string(name) + "] on line " + std::to_string(i + 1) + " is not read";
      break;
    }
  }
  notes.add(at, std::move(text));
}

// Key lines of the section behind line `at` whose key is a wanted key with
// TABs behind it.
void note_tab_keys(const std::vector<Line>& lines, int at, const InitFileSection& section, std::set<int>& noted,
                   Notes& notes) {
  for (std::size_t i = static_cast<std::size_t>(at) + 1; i < lines.size(); ++i) {
    const std::string_view c = content(lines[i]);
    if (!c.empty() && c.front() == '[') return;
    if (c.empty() || c.front() == ';' || c.find('=') == std::string_view::npos) continue;
    const std::string key(util::par_line_key(c.data()));
    const std::size_t tab = key.find('\t');
    if (tab == 0 || tab == std::string::npos || key.find_first_not_of('\t', tab) != std::string::npos) continue;
    const std::string_view head = std::string_view(key).substr(0, tab);
    for (std::size_t k = 0; k < section.key_count; ++k) {
      if (!same_ignoring_case(head, section.keys[k])) continue;
      if (noted.insert(static_cast<int>(i)).second) {
        notes.add(static_cast<int>(i), "'" + shown(key) + "' is not a key of [" + section.name + "] (a TAB before '='?)");
      }
      break;
    }
  }
}

void note_mode_value(std::FILE* file, const std::vector<Line>& lines, int at, const InitFileReading& r,
                     Notes& notes) {
  util::_ParEntry entry{0, {}};
  std::memcpy(entry.name, r.mode_key, strnlen(r.mode_key, sizeof entry.name - 1));
  util::_ParSet set{1, r.sections[0].name, &entry};
  const int32_t start = static_cast<int32_t>(lines[static_cast<std::size_t>(at)].end);
  util::_ParVal v{};
  const std::string mode = mode_name(r.mode);
  if (util::get_parameter(file, &set, start, 0, &v, util::kParTypeInt) == 1) {
    const int taken = line_ending_at(lines, std::ftell(file));
    if (taken < 0) return;
    const char* token = nullptr;
    std::size_t len = 0;
    if (!util::par_line_value(content(lines[static_cast<std::size_t>(taken)]).data(), &token, &len)) return;
    const std::string_view t(token, len);
    const bool chooses = v.i == 0 || v.i == 120;
    if (chooses && whole_number(t)) return;
    std::string text = std::string(r.mode_key) + " = " + shown(t) + " is neither 0 nor 120: ";
    text += chooses ? "read as " + std::to_string(v.i) + ", " + mode : mode;
    notes.add(taken, std::move(text));
    return;
  }
  // No line gives a value: the first line of the key says why.
  for (std::size_t i = static_cast<std::size_t>(at) + 1; i < lines.size(); ++i) {
    const std::string_view c = content(lines[i]);
    if (!c.empty() && c.front() == '[') return;
    if (c.empty() || c.front() == ';') continue;
    if (!same_ignoring_case(util::par_line_key(c.data()), r.mode_key)) continue;
    notes.add(static_cast<int>(i), std::string(r.mode_key) + " has no value on its line (a value follows '=' on the " +
                                       "key's own line): " + mode);
    return;
  }
}

}  // namespace

std::vector<std::string> init_file_notes(std::FILE* file, const InitFileReading& r) {
  if (file == nullptr || r.sections == nullptr || r.section_count == 0) return {};
  const std::vector<Line> lines = read_lines(file);
  Notes notes;
  std::set<int> tab_lines;
  for (std::size_t s = 0; s < r.section_count; ++s) {
    const InitFileSection& section = r.sections[s];
    const int at = section_line(file, lines, section.name);
    if (at < 0) continue;
    note_section_taken(lines, at, section.name, notes);
    note_tab_keys(lines, at, section, tab_lines, notes);
    if (s == 0 && r.mode_key != nullptr && r.mode_key_decides) note_mode_value(file, lines, at, r, notes);
  }
  return notes.in_line_order(r.path != nullptr ? r.path : "");
}

}  // namespace mrz
