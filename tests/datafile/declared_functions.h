// The functions the data file library's headers declare, read from the
// headers themselves, so that a table test of every function of a kind fails
// for a function added later without its row.
#pragma once

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace datafile_test {

// The text of a header without comments and with empty literals.
inline std::string code_of(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  const std::string t = all.str();
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t.compare(i, 2, "//") == 0) {
      while (i < t.size() && t[i] != '\n') ++i;
      out += '\n';
    } else if (t.compare(i, 2, "/*") == 0) {
      const size_t end = t.find("*/", i + 2);
      i = end == std::string::npos ? t.size() : end + 1;
      out += ' ';
    } else if (t[i] == '"' || t[i] == '\'') {
      const char quote = t[i];
      for (++i; i < t.size() && t[i] != quote; ++i)
        if (t[i] == '\\') ++i;
      out += quote;
      out += quote;
    } else {
      out += t[i];
    }
  }
  return out;
}

// Index behind the parenthesis that closes the one before `open`.
inline size_t behind_parenthesis(const std::string& t, size_t open) {
  int depth = 1;
  size_t i = open;
  for (; i < t.size() && depth > 0; ++i) {
    if (t[i] == '(') ++depth;
    if (t[i] == ')') --depth;
  }
  return i;
}

// Every name declared or defined as a function (or constructor) in the
// headers of `dir`, with the parameter text of each of its declarations.
inline std::map<std::string, std::vector<std::string>> declared_functions(const std::string& dir) {
  static const std::set<std::string> not_functions = {
      "if",      "for",      "while",         "switch",        "return",   "sizeof",
      "alignof", "decltype", "static_assert", "__attribute__", "format",   "void",
      "int",     "char",     "bool",          "alignas",       "noexcept", "defined",
  };
  std::map<std::string, std::vector<std::string>> functions;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".h") continue;
    const std::string t = code_of(entry.path().string());
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] != '(') continue;
      size_t e = i;
      while (e > 0 && std::isspace(static_cast<unsigned char>(t[e - 1]))) --e;
      size_t b = e;
      while (b > 0 && (std::isalnum(static_cast<unsigned char>(t[b - 1])) || t[b - 1] == '_')) --b;
      if (b == e || std::isdigit(static_cast<unsigned char>(t[b]))) continue;
      const std::string name = t.substr(b, e - b);
      if (not_functions.count(name) != 0) continue;
      const size_t close = behind_parenthesis(t, i + 1);
      const std::string params = t.substr(i + 1, close - i - 2);
      size_t k = close;
      for (;;) {
        while (k < t.size() && std::isspace(static_cast<unsigned char>(t[k]))) ++k;
        bool skipped = false;
        for (const char* word : {"const", "noexcept", "override"}) {
          const size_t n = std::strlen(word);
          if (t.compare(k, n, word) == 0 && !std::isalnum(static_cast<unsigned char>(t[k + n]))) {
            k += n;
            skipped = true;
          }
        }
        if (t.compare(k, 13, "__attribute__") == 0) {
          k = behind_parenthesis(t, t.find('(', k) + 1);
          skipped = true;
        }
        if (!skipped) break;
      }
      const bool declared = k < t.size() && (t[k] == ';' || t[k] == '{' || t[k] == ':' || t[k] == '=');
      if (declared) functions[name].push_back(params);
    }
  }
  return functions;
}

}  // namespace datafile_test
