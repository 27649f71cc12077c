#include "scanner/write_enable.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace mrz {

namespace {

// The setting as it may be shown: printable characters only, and not too
// many of them.
std::string shown(const char* setting) {
  std::string s;
  for (const char* p = setting; *p != '\0' && s.size() < 40; ++p) s += (*p >= 0x20 && *p < 0x7F) ? *p : '?';
  return s;
}

}  // namespace

uint16_t write_enable_word_from(const char* setting, std::string* complaint) {
  if (complaint != nullptr) complaint->clear();
  if (setting == nullptr || *setting == '\0') return kDefaultWriteEnableWord;
  const char* b = setting;
  const char* e = setting + std::strlen(setting);
  int base = 10;
  if (e - b > 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) {
    b += 2;
    base = 16;
  }
  unsigned v = 0;
  const auto r = std::from_chars(b, e, v, base);
  // 0 is what an uninitialised argument carries: it must not open the
  // interlock.
  if (r.ec != std::errc{} || r.ptr != e || v == 0 || v > 0xFFFF) {
    if (complaint != nullptr) {
      char word[8];
      std::snprintf(word, sizeof word, "0x%04X", static_cast<unsigned>(kDefaultWriteEnableWord));
      *complaint = std::string(kWriteEnableVariable) + "=\"" + shown(setting) +
                   "\" is not a write-enable word from 1 to 65535 (decimal, or hexadecimal with 0x); " + word +
                   " is used";
    }
    return kDefaultWriteEnableWord;
  }
  return static_cast<uint16_t>(v);
}

namespace {

// The setting as read at the first use in this process.
bool g_read = false;
uint16_t g_word = kDefaultWriteEnableWord;

}  // namespace

uint16_t mrz_write_enable_word() {
  if (!g_read) {
    std::string complaint;
    g_word = write_enable_word_from(std::getenv(kWriteEnableVariable), &complaint);
    g_read = true;
    if (!complaint.empty()) std::fprintf(stderr, "%s\n", complaint.c_str());
  }
  return g_word;
}

void forget_write_enable_word() {
  g_read = false;
  g_word = kDefaultWriteEnableWord;
}

}  // namespace mrz
