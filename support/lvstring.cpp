/*
 * Copies text both ways between LabVIEW string handles, which hold a byte count and the bytes, and
 * NUL-terminated character strings.
 */
#include "support/lvstring.h"

#include <cstring>

#include "platform/runtime/strings.h"

namespace util {

void CopyLVStringToCString(char* cstr, LVStr** str_hndl, int max_len) {
  if (max_len < 1) return;
  const LVStr* s = *str_hndl;
  // A negative count reads as empty, and a count of max_len or more is cut to max_len - 1: with
  // max_len 8 and a count of 12, seven bytes and the NUL are written.
  std::size_t n = s->cnt < 0 ? 0 : static_cast<std::size_t>(s->cnt);
  if (n >= static_cast<std::size_t>(max_len)) n = static_cast<std::size_t>(max_len) - 1;
  // At most n bytes, ending early at a NUL inside the LabVIEW string.
  platform::StringCopyMax(cstr, reinterpret_cast<const char*>(s->str), n + 1);
}

int CopyCStringToLVString(LVStr** str_hndl, const char* cstr) {
  const std::size_t len = std::strlen(cstr);
  // The handle is resized only when its count differs from the text length or is negative. A
  // handle already of the right size is reused as it stands.
  if (static_cast<std::size_t>((*str_hndl)->cnt) != len || (*str_hndl)->cnt < 0) {
    if (platform::MgErr err = platform::NumericArrayResize(platform::kLvTypeUnsignedByte, 1, &str_hndl, len))
      return err;
  }
  (*str_hndl)->cnt = static_cast<int32_t>(len);
  if (len) std::memcpy((*str_hndl)->str, cstr, len);
  return 0;
}

}  // namespace util
