// Copies between LabVIEW string handles and NUL-terminated character strings,
// for the LabVIEW entry points of the scanner library.
#pragma once

#include "platform/labview/lvstring.h"

namespace util {

// cstr receives at most max_len - 1 bytes of the LabVIEW string, ending early
// at a NUL byte inside it, and a terminating NUL. A max_len below 1 writes
// nothing.
void CopyLVStringToCString(char* cstr, LVStr** str_hndl, int max_len);

// Puts the text of cstr (without its NUL) into the handle, resizing the
// handle when its byte count differs. Returns 0, or the resize error, in
// which case neither the count nor the bytes were written.
int CopyCStringToLVString(LVStr** str_hndl, const char* cstr);

}  // namespace util
