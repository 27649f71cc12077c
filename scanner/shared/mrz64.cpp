// The shared library mrz64: the scanner control library's C interface,
// linked whole from the static library `scanner`. Its export list is
// scanner/exports.list.
#include "mrz400.h"
