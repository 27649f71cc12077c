// Our layer in place of the LabVIEW support for external code: LabVIEW's
// counted strings and the resize of their handles.
//
// LabVIEW hands strings to external code as handles (LVStr **): a pointer to
// the pointer to the record. The record memory belongs to the handle's owner
// and is resized only through NumericArrayResize, which may move it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// LabVIEW counted string: a 32-bit byte count followed by the bytes, no NUL.
// The same definition is in the scanner library's public header.
#ifndef MRZ_LVSTR_DEFINED
#define MRZ_LVSTR_DEFINED
extern "C" {
typedef struct LVStr {
  int32_t cnt;
  unsigned char str[1];
} LVStr;
}
#endif

namespace platform {

// LabVIEW's error type: 0 success.
using MgErr = int32_t;
constexpr MgErr kMgNoErr = 0;
constexpr MgErr kMgArgErr = 1;   // a type code, dimension count or handle not supported
constexpr MgErr kMgFullErr = 2;  // not enough memory

// Type code of unsigned bytes (the elements of a string).
constexpr int32_t kLvTypeUnsignedByte = 5;

// Resizes the array behind handle to new_length elements of type_code in
// num_dims dimensions. Supported: unsigned bytes in one dimension, which is
// what a string is. The bytes kept are preserved; the count is the caller's
// to set. On failure the handle is unchanged. A resize fails with kMgFullErr
// while the fault point kLabViewResize is armed (platform/fault/fault.h).
MgErr NumericArrayResize(int32_t type_code, int32_t num_dims, LVStr*** handle, std::size_t new_length);

// Handles as LabVIEW would pass them, for tests and for callers that need
// one: a new handle holding text, and its release.
LVStr** NewLVString(std::string_view text);
void DisposeLVString(LVStr** handle);

// Owner of a handle made by NewLVString.
struct LVStringDeleter {
  void operator()(LVStr** handle) const { DisposeLVString(handle); }
};
using LVStringOwner = std::unique_ptr<LVStr*, LVStringDeleter>;
inline LVStringOwner MakeLVString(std::string_view text) { return LVStringOwner(NewLVString(text)); }

// The bytes of a handle's string.
std::string_view LVStringView(LVStr** handle);

namespace lv {

// Number of resizes attempted since the last reset (for tests; the fault
// point kLabViewResize makes them fail).
int resize_calls();
void reset_resize_calls();

}  // namespace lv

}  // namespace platform
