// String pieces of the run time: case-insensitive comparison, bounded copy and
// in-place case changes. Case changes touch ASCII letters only, whatever the
// process locale, so a key read from a file compares the same on every host.
#pragma once

#include <cstddef>

namespace platform {

// ASCII-only case mapping of one character; every other byte is unchanged.
constexpr char ToUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares at most n characters of s1 and s2 without regard to ASCII case;
// stops at the first NUL. Negative, 0 or positive like strncmp, ordering the
// first differing characters after upper-casing as unsigned char. A null
// pointer orders before any string.
int StrNICmp(const char* s1, const char* s2, std::size_t n);

// Copies src into dest, a buffer of dest_size bytes: at most dest_size - 1
// characters and always a terminating NUL (nothing when dest_size is 0).
// Null pointers copy nothing.
void StringCopyMax(char* dest, const char* src, std::size_t dest_size);

// Change the ASCII letters of s in place; null is ignored.
void StringUpperCase(char* s);
void StringLowerCase(char* s);

}  // namespace platform
