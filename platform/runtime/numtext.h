// Number text of the run time, independent of the process locale.
//
// Settings files are written with a decimal point on every host: a process
// that switched to a decimal-comma locale still reads "0.0032" as 0.0032 and
// writes 0.1 as "0.1". The parsers follow the C library's rules for atoi,
// atof and scanf("%x") in the "C" locale (leading white space, a partial parse
// up to the first character that does not fit, 0 for text that is not a
// number), with defined results where the C library leaves them open.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Decimal integer as atoi/atol read it: white space (space, TAB, LF, VT, FF,
// CR) skipped, an optional sign, then decimal digits up to the first other
// character. 0 when no digit follows, or for a null pointer. Values outside
// the 32-bit range saturate.
int32_t TextToInt32(const char* text);

// Floating-point number as atof reads it in the "C" locale: white space
// skipped, then the longest prefix that is a decimal or hexadecimal number,
// an infinity or a NaN. 0 for text that is not a number or a null pointer;
// out of range gives +-HUGE_VAL or a (signed) zero, correctly rounded.
double TextToDouble(const char* text);

// Hexadecimal integer as scanf("%x") reads it: white space skipped, an
// optional sign, an optional 0x or 0X, then hexadecimal digits up to the first
// other character; a '-' negates modulo 2^32. Values beyond 32 bits saturate at
// 0xFFFFFFFF. Returns false and leaves *value unchanged when no digit can be
// read (or a pointer is null).
bool ScanHex32(const char* text, uint32_t* value);

// printf-style formatting in the "C" locale.
std::string FormatDouble(double value, int significant_digits);  // "%.<n>g"
std::string FormatInt32(int32_t value);                          // "%ld" of a 32-bit long
std::string FormatUInt32(uint32_t value);                        // "%lu" of a 32-bit long
std::string FormatHex32(uint32_t value);                         // "0x%lx" of a 32-bit long

}  // namespace platform
