// Reading the values of a bus description's keys: shared by the description
// parser and the models' own keys (card_model.h).
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "emulator/models/card_model.h"

namespace emu {

// A number, decimal or 0x hexadecimal, that fills the whole text.
template <class T>
bool parse_number(std::string_view s, T* out) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return false;
  *out = v;
  return true;
}

// The key's value as a number; else the reason in *why.
template <class T>
bool read_number(const KeyInput& in, T* out, std::string* why) {
  if (parse_number(in.value, out)) return true;
  *why = "bad number \"" + std::string(in.value) + "\" for " + std::string(in.key);
  return false;
}

// Calls f on each comma-separated item of a list (empty items skipped) until
// f returns false.
template <class F>
bool each_item(std::string_view list, F f) {
  size_t at = 0;
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view item = list.substr(at, comma - at);
    if (!item.empty() && !f(item)) return false;
    at = comma + 1;
  }
  return true;
}

// A write-cycle time in microseconds (at most an hour), kept in nanoseconds.
bool read_write_cycle(const KeyInput& in, int64_t* ns, std::string* why);

// The file the key's value names: a relative name is taken from the
// description's directory.
std::string key_path(const KeyInput& in);

}  // namespace emu
