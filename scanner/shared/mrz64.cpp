// The shared libraries mrz64, mrz32x64 and mrz32: the scanner control
// library's C interface, linked whole from the static library of their
// kernel-address width. Their export list is scanner/exports.list.
#include "mrz400.h"
