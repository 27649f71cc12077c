// The support library's file-type check: which application of the QW family
// owns a data file (.qdf) or setup file (.set). It stands on the data file
// library, so it is built here, in the support library's namespace.
#pragma once

namespace util {

// The application index 0 .. 19 whose identification the file carries; -1
// when none does or the extension is neither ".qdf" nor ".set" (any case);
// minus the file object's error code when the file cannot be opened.
int check_qw_file_type(const char* filename);

}  // namespace util
