// Names for the cases of a parameterised suite, so that a failing case names
// itself in the test's name (and CTest's): its row number in the table, then
// the row as PrintTo shows it, cut down to the letters, digits and
// underscores a test name may hold ("4_minus1_5" for the row -1.5 at index 4).
#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace testing_support {

// `text` as a part of a test name: letters and digits kept, a minus sign
// before a digit written "minus", every other run of characters one '_',
// at most 48 characters.
inline std::string case_name(std::string_view text) {
  constexpr std::size_t kMaxLength = 48;
  std::string name;
  for (std::size_t i = 0; i < text.size() && name.size() < kMaxLength; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isalnum(c) != 0) {
      name += static_cast<char>(c);
    } else if (c == '-' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) != 0) {
      if (!name.empty() && name.back() != '_') name += '_';
      name += "minus";
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

// Name generator for INSTANTIATE_TEST_SUITE_P: the row number, then the row
// as printed (the row number alone when nothing of it is printable).
struct ByRow {
  template <class T>
  std::string operator()(const ::testing::TestParamInfo<T>& info) const {
    const std::string text = case_name(::testing::PrintToString(info.param));
    return std::to_string(info.index) + (text.empty() ? "" : "_" + text);
  }
};

}  // namespace testing_support
