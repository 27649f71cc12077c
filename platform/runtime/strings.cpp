/*
 * ASCII-only comparison, bounded copy and in-place case changes; a null pointer makes each one
 * return early.
 */
#include "platform/runtime/strings.h"

namespace platform {

int StrNICmp(const char* s1, const char* s2, std::size_t n) {
  // Identical pointers, two nulls among them, compare equal.
  if (s1 == s2 || n == 0) return 0;
  if (s1 == nullptr) return -1;
  if (s2 == nullptr) return 1;
  for (std::size_t i = 0; i < n; ++i) {
    const auto a = static_cast<unsigned char>(ToUpperAscii(s1[i]));
    const auto b = static_cast<unsigned char>(ToUpperAscii(s2[i]));
    if (a != b) return a < b ? -1 : 1;
    // a equals b here, so both strings ended together.
    if (a == 0) return 0;
  }
  return 0;
}

void StringCopyMax(char* dest, const char* src, std::size_t dest_size) {
  if (dest == nullptr || dest_size == 0) return;
  std::size_t i = 0;
  if (src != nullptr) {
    // Stops one byte short for the NUL: dest_size 4 and "hello" give "hel".
    for (; i + 1 < dest_size && src[i] != '\0'; ++i) dest[i] = src[i];
  }
  dest[i] = '\0';
}

void StringUpperCase(char* s) {
  if (s == nullptr) return;
  for (; *s != '\0'; ++s) *s = ToUpperAscii(*s);
}

void StringLowerCase(char* s) {
  if (s == nullptr) return;
  for (; *s != '\0'; ++s) *s = ToLowerAscii(*s);
}

}  // namespace platform
